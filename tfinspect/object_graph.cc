/*
 * Maps checkpoint keys to object-graph paths. GraphTree walks the graph breadth-first from node 0
 * and records, for each reached node, its parent, the child reference that reached it and its path
 * length. variablePaths names each node carrying a VARIABLE_VALUE attribute by its tree path. Each
 * optimizer slot variable is named by the original variable's path, "/.OPTIMIZER_SLOT/", the
 * optimizer's path and the slot name.
 */
#include "tfinspect/object_graph.h"

#include <cstdint>
#include <vector>

#include "tfinspect/error.h"

namespace tfinspect {
namespace {

constexpr char kVariableAttribute[] = "VARIABLE_VALUE";

[[noreturn]] void malformed(const std::string& what) {
  throw Error(ErrorId::kBadCheckpoint, "Malformed object graph: " + what);
}

// The breadth-first tree of the graph: for each reached node its parent and
// the index of the child reference that reached it.
class GraphTree {
 public:
  explicit GraphTree(const Message& graph) : graph_(graph) {
    const int count = repeatedSize(graph, "nodes");
    parent_.assign(count, -1);
    childIndex_.assign(count, -1);
    length_.assign(count, 0);
    if (count == 0) return;
    std::vector<int32_t> queue{0};
    queue.reserve(count);
    // The root is marked kRoot rather than -1 so it counts as reached and is never entered again
    // through a cycle. Each node therefore keeps the first, shortest-by-hops reference to it.
    childIndex_[0] = kRoot;
    for (size_t head = 0; head < queue.size(); ++head) {
      const int32_t node = queue[head];
      const Message& parent = object(node);
      const int children = repeatedSize(parent, "children");
      for (int c = 0; c < children; ++c) {
        const Message& child = repeatedMessage(parent, "children", c);
        const int64_t id = intField(child, "node_id");
        if (id < 0 || id >= count) {
          malformed("node " + std::to_string(node) + " has child " + std::to_string(id) +
                    ", outside its " + std::to_string(count) + " nodes");
        }
        if (childIndex_[id] != -1) continue;  // reached already: shared node or cycle
        parent_[id] = node;
        childIndex_[id] = c;
        // Saturates past the limit, so deep chains cannot overflow it.
        const size_t name = stringField(child, "local_name").size();
        // Children of the root get no leading '/'. Otherwise the length is the parent's length,
        // plus 1 for the separator, plus the name: "model" is 5, so its child "dense" is 5 + 1 + 5
        // = 11.
        const size_t length = (node == 0 ? 0 : length_[node] + 1) + name;
        length_[id] = length > kMaxPathBytes ? kMaxPathBytes + 1 : length;
        queue.push_back(static_cast<int32_t>(id));
      }
    }
  }

  int size() const { return static_cast<int>(parent_.size()); }
  bool reached(int32_t node) const { return childIndex_[node] != -1; }
  const Message& object(int32_t node) const { return repeatedMessage(graph_, "nodes", node); }

  // The node's path; "" for the root.
  std::string path(int32_t node) const {
    // A saturated length means the real path exceeds the limit, so this throws instead of building
    // it.
    if (length_[node] > kMaxPathBytes) {
      malformed("the path of node " + std::to_string(node) + " is longer than " +
                std::to_string(kMaxPathBytes) + " bytes");
    }
    // Fills the path from its end, walking parents up to the root. For "model/dense", "dense" goes
    // at 6, '/' at 5, then "model" at 0. Only reached nodes have a parent chain ending at 0.
    std::string path(length_[node], '\0');
    size_t end = path.size();
    for (int32_t at = node; at != 0; at = parent_[at]) {
      const std::string name =
          stringField(repeatedMessage(object(parent_[at]), "children", childIndex_[at]), "local_name");
      end -= name.size();
      path.replace(end, name.size(), name);
      if (end > 0) path[--end] = '/';
    }
    return path;
  }

 private:
  static constexpr int kRoot = -2;

  const Message& graph_;
  std::vector<int32_t> parent_;
  std::vector<int32_t> childIndex_;  // -1: not reached
  std::vector<size_t> length_;
};

// The checkpoint key of the node's variable value, or "" when it has none.
std::string variableKey(const Message& node) {
  const int attributes = repeatedSize(node, "attributes");
  for (int a = 0; a < attributes; ++a) {
    // The first attribute named VARIABLE_VALUE decides the key; later ones are ignored.
    const Message& attribute = repeatedMessage(node, "attributes", a);
    if (stringField(attribute, "name") == kVariableAttribute) {
      return stringField(attribute, "checkpoint_key");
    }
  }
  return {};
}

void checkNode(const GraphTree& tree, int64_t id, int32_t from, const char* what) {
  // Slot ids are checked before they index the tree, so an out-of-range id throws instead of
  // reading past its vectors.
  if (id < 0 || id >= tree.size()) {
    malformed("node " + std::to_string(from) + " has a slot whose " + what + " is node " +
              std::to_string(id) + ", outside its " + std::to_string(tree.size()) + " nodes");
  }
}

}  // namespace

std::map<std::string, std::string> variablePaths(const Message& graph) {
  const GraphTree tree(graph);
  std::map<std::string, std::string> paths;
  for (int32_t node = 1; node < tree.size(); ++node) {
    if (!tree.reached(node)) continue;
    const std::string key = variableKey(tree.object(node));
    if (!key.empty()) paths.emplace(key, tree.path(node));  // the first node naming a key keeps it
  }
  // Every node is scanned, reached or not, so a bad slot id throws even on an unreached optimizer.
  // A slot is named only when both its optimizer and its original variable were reached.
  for (int32_t node = 0; node < tree.size(); ++node) {
    const Message& optimizer = tree.object(node);
    const int slots = repeatedSize(optimizer, "slot_variables");
    for (int s = 0; s < slots; ++s) {
      const Message& slot = repeatedMessage(optimizer, "slot_variables", s);
      const int64_t original = intField(slot, "original_variable_node_id");
      const int64_t value = intField(slot, "slot_variable_node_id");
      checkNode(tree, original, node, "variable");
      checkNode(tree, value, node, "value");
      const std::string key = variableKey(tree.object(static_cast<int32_t>(value)));
      if (key.empty() || !tree.reached(node) || !tree.reached(static_cast<int32_t>(original))) {
        continue;
      }
      std::string path = tree.path(static_cast<int32_t>(original)) + "/.OPTIMIZER_SLOT/" +
                         tree.path(node) + "/" + stringField(slot, "slot_name");
      if (path.size() > kMaxPathBytes) {
        malformed("the path of slot " + std::to_string(value) + " is longer than " +
                  std::to_string(kMaxPathBytes) + " bytes");
      }
      // Unlike the first pass, this overwrites: a slot's path replaces a path its key got earlier.
      paths[key] = std::move(path);
    }
  }
  return paths;
}

}  // namespace tfinspect

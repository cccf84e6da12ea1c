// Variable paths from a checkpoint's object graph (a TrackableObjectGraph
// message).  The graph is data from a file: children may form cycles, share
// nodes or fan out widely and names may hold any bytes.  The walk is
// breadth-first from the root, visits each node once (a shared node takes
// the first, shortest path found) and keeps one parent link per node, so
// time and memory are linear in the graph's size whatever its shape.
// Stateless; any thread.
#ifndef TFINSPECT_OBJECT_GRAPH_H_
#define TFINSPECT_OBJECT_GRAPH_H_

#include <cstddef>
#include <map>
#include <string>

#include "tfinspect/schema.h"

namespace tfinspect {

// Paths longer than this are refused: no real model comes near, and the
// limit keeps the listing of a hostile graph proportional to its file.
inline constexpr size_t kMaxPathBytes = 1024;

// Checkpoint key -> path for every variable node (a node with a
// "VARIABLE_VALUE" attribute) reachable from node 0, the path joining the
// children's local names with '/'.  An optimizer slot's path is
// "<variable path>/.OPTIMIZER_SLOT/<optimizer path>/<slot name>".  Throws
// Error(kBadCheckpoint) for a child or slot reference outside the graph and
// for a path longer than kMaxPathBytes.
std::map<std::string, std::string> variablePaths(const Message& graph);

}  // namespace tfinspect

#endif  // TFINSPECT_OBJECT_GRAPH_H_

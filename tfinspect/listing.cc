/*
 * Renders a checkpoint's variables either as an aligned text table or as one compact JSON
 * document. Both read variables() in path order, name dtypes through dtypeName, and report each
 * variable's distinct shards in ascending order along with its summed stored bytes.
 */
#include "tfinspect/listing.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "tfinspect/dtypes.h"
#include "tfinspect/json_text.h"

namespace tfinspect {
namespace {

std::vector<int64_t> shardsOf(const Variable& variable) {
  // The set removes duplicates and sorts; slices stored in shards 2, 0 and 2 give {0, 2}.
  std::set<int64_t> shards;
  for (const StoredPart& part : variable.parts) shards.insert(part.shard);
  return {shards.begin(), shards.end()};
}

std::string shardText(const Variable& variable) {
  std::string text;
  for (int64_t shard : shardsOf(variable)) {
    if (!text.empty()) text += ',';
    text += std::to_string(shard);
  }
  return text;
}

// Display width: bytes other than UTF-8 continuation bytes.
size_t width(const std::string& text) {
  // Counts code points. Example: "é", two bytes, counts 1. Cells come from printable and
  // dtypeName, so they hold ASCII or valid UTF-8.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

}  // namespace

std::string variablesTable(const Checkpoint& checkpoint) {
  using Row = std::array<std::string, 6>;
  // The header row takes part in the width pass, so every column is at least as wide as its
  // heading.
  std::vector<Row> rows{{"PATH", "KEY", "DTYPE", "SHAPE", "SHARD", "BYTES"}};
  for (const Variable& v : checkpoint.variables()) {
    rows.push_back({printable(v.path), printable(v.key), dtypeName(v.dtype), jsonIntList(v.shape),
                    shardText(v), std::to_string(v.storedBytes())});
  }
  std::array<size_t, 6> widths{};
  for (const Row& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], width(row[c]));
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Pads every column except the last to its widest cell plus two spaces. Example: with the
      // widest PATH at 10, a 4-wide cell gets 8 spaces.
      if (c + 1 < row.size()) line.append(widths[c] - width(row[c]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string variablesJson(const Checkpoint& checkpoint) {
  std::string out = "{\"checkpoint\":" + jsonString(checkpoint.indexPath()) +
                    ",\"object_graph\":" + (checkpoint.hasObjectGraph() ? "true" : "false") +
                    ",\"variables\":[";
  bool first = true;
  for (const Variable& v : checkpoint.variables()) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":" + jsonString(v.path) + ",\"key\":" + jsonString(v.key) +
           ",\"dtype\":\"" + dtypeName(v.dtype) + "\",\"shape\":" + jsonIntList(v.shape) +
           ",\"shards\":" + jsonIntList(shardsOf(v)) +
           ",\"bytes\":" + std::to_string(v.storedBytes()) +
           ",\"partitioned\":" + (v.partitioned ? "true" : "false") + "}";
  }
  return out + "]}";
}

}  // namespace tfinspect

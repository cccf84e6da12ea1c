// Table files laid out byte by byte, so that a test can put any block
// handle, entry length, restart point or compression type where LevelDB's
// table writer never would.
#ifndef TESTS_CHECKPOINT_CRAFTED_TABLE_H_
#define TESTS_CHECKPOINT_CRAFTED_TABLE_H_

#include <snappy.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graphport/checkpoint/crc32c.h"

namespace graphport::testing::crafted {

inline std::string varint(uint64_t value) {
  std::string bytes;
  for (; value >= 0x80; value >>= 7) bytes += static_cast<char>(value | 0x80);
  return bytes + static_cast<char>(value);
}

inline std::string fixed32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

inline std::string handle(uint64_t offset, uint64_t size) { return varint(offset) + varint(size); }

// An entry that shares no bytes with the key before it.
inline std::string entry(const std::string& key, const std::string& value) {
  return varint(0) + varint(key.size()) + varint(value.size()) + key + value;
}

// Block contents: the entries, then the restart offsets and their count.
inline std::string block(const std::string& entries, const std::vector<uint32_t>& restarts = {0}) {
  std::string bytes = entries;
  for (uint32_t restart : restarts) bytes += fixed32(restart);
  return bytes + fixed32(static_cast<uint32_t>(restarts.size()));
}

// A block as stored: its bytes, then the compression type and the masked
// CRC-32C of both (or of `checksumOver`, when given).
struct StoredBlock {
  std::string bytes;
  char type = 0;
  std::optional<std::string> checksumOver = std::nullopt;
};

inline StoredBlock snappyBlock(const std::string& contents) {
  StoredBlock stored{"", 1};
  snappy::Compress(contents.data(), contents.size(), &stored.bytes);
  return stored;
}

// The last 48 bytes: both handles, zero padding, the magic number.
inline std::string footer(const std::string& metaindexHandle, const std::string& indexHandle) {
  std::string bytes = metaindexHandle + indexHandle;
  bytes.resize(40, '\0');
  return bytes + fixed32(0x8b80fb57) + fixed32(0xdb477524);
}

// Where the footer of `file`, a table, puts the metaindex and index blocks.
struct BlockPlaces {
  uint64_t metaindexOffset = 0;
  uint64_t metaindexSize = 0;
  uint64_t indexOffset = 0;
  uint64_t indexSize = 0;
};

inline BlockPlaces blockPlaces(const std::string& file) {
  size_t at = file.size() - 48;
  auto next = [&] {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<uint8_t>(file.at(at++));
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return value;
    }
  };
  BlockPlaces places;
  places.metaindexOffset = next();
  places.metaindexSize = next();
  places.indexOffset = next();
  places.indexSize = next();
  return places;
}

// The index block naming every data block, under keys "~", "~~", ...
inline StoredBlock indexOf(const std::vector<std::string>& dataHandles) {
  std::string entries;
  for (size_t i = 0; i < dataHandles.size(); ++i) {
    entries += entry(std::string(i + 1, '~'), dataHandles[i]);
  }
  return {block(entries)};
}

// A table file: `dataBlocks` stored uncompressed one after another, the
// index block made from their handles by `index`, an empty metaindex block
// and the footer.
inline std::string tableFile(
    const std::vector<std::string>& dataBlocks,
    const std::function<StoredBlock(const std::vector<std::string>& dataHandles)>& index =
        indexOf) {
  std::string file;
  auto store = [&file](const StoredBlock& stored) {
    const std::string where = handle(file.size(), stored.bytes.size());
    const std::string checksummed = stored.checksumOver.value_or(stored.bytes + stored.type);
    file += stored.bytes + stored.type +
            fixed32(crc32c::mask(crc32c::value(checksummed.data(), checksummed.size())));
    return where;
  };
  std::vector<std::string> dataHandles;
  for (const std::string& contents : dataBlocks) dataHandles.push_back(store({contents}));
  const std::string indexHandle = store(index(dataHandles));
  const std::string metaindexHandle = store({block("")});
  return file + footer(metaindexHandle, indexHandle);
}

}  // namespace graphport::testing::crafted

#endif  // TESTS_CHECKPOINT_CRAFTED_TABLE_H_

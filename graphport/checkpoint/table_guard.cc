#include "graphport/checkpoint/table_guard.h"

#include <leveldb/env.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <snappy.h>

#include <stdexcept>
#include <string>

#include "graphport/checkpoint/crc32c.h"

namespace graphport {
namespace {

// The table format's constants.
constexpr size_t kFooterSize = 48;  // two block handles, padding, magic number
constexpr uint64_t kTableMagicNumber = 0xdb4775248b80fb57ull;
constexpr size_t kBlockTrailerSize = 5;  // compression type byte and checksum
constexpr char kNoCompression = 0;
constexpr char kSnappyCompression = 1;
// No Snappy element yields more than 64 bytes from 3, so no stream
// uncompresses to more than 22 times its size.
constexpr uint64_t kMaxSnappyExpansion = 22;

[[noreturn]] void refuse(const std::string& what) {
  throw std::runtime_error(leveldb::Status::Corruption(what).ToString());
}

// LevelDB's varint: 7 bits a byte, least significant first, at most
// `maxBytes` bytes, bits beyond 64 dropped.  Advances `input`; false when it
// ends first or the varint is longer.
bool getVarint(leveldb::Slice& input, int maxBytes, uint64_t& value) {
  value = 0;
  for (int i = 0; i < maxBytes && !input.empty(); ++i) {
    const uint8_t byte = static_cast<uint8_t>(input[0]);
    input.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) return true;
  }
  return false;
}

// A 32-bit varint, truncated to 32 bits as LevelDB does.
bool getVarint32(leveldb::Slice& input, uint32_t& value) {
  uint64_t wide = 0;
  const bool ok = getVarint(input, 5, wide);
  value = static_cast<uint32_t>(wide);
  return ok;
}

uint32_t fixed32(const char* bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

struct BlockHandle {
  uint64_t offset = 0;
  uint64_t size = 0;

  bool decodeFrom(leveldb::Slice& input) {
    return getVarint(input, 10, offset) && getVarint(input, 10, size);
  }
  // Offset just past the block's trailer; valid once insideFile holds.
  uint64_t end() const { return offset + size + kBlockTrailerSize; }
  bool insideFile(uint64_t fileSize) const {
    return fileSize >= kBlockTrailerSize && size <= fileSize - kBlockTrailerSize &&
           offset <= fileSize - kBlockTrailerSize - size;
  }
};

// `size` bytes at `offset`, which lie inside the file.
std::string readBytes(leveldb::RandomAccessFile& file, uint64_t offset, size_t size,
                      const std::string& what) {
  std::string scratch(size, '\0');
  leveldb::Slice bytes;
  const leveldb::Status status = file.Read(offset, size, &bytes, scratch.data());
  if (!status.ok()) throw std::runtime_error(status.ToString());
  if (bytes.size() != size) refuse("truncated " + what + " read");
  // Files mapped into memory answer with their own bytes, not the scratch.
  if (bytes.data() != scratch.data()) scratch.assign(bytes.data(), bytes.size());
  return scratch;
}

// A Snappy block's contents, uncompressed once its claimed length is one
// the compressed bytes can produce.
std::string uncompressSnappy(const leveldb::Slice& compressed, const std::string& what) {
  size_t length = 0;
  if (!snappy::GetUncompressedLength(compressed.data(), compressed.size(), &length)) {
    refuse(what + " has no valid Snappy length");
  }
  if (length / kMaxSnappyExpansion > compressed.size()) {
    refuse(what + " claims " + std::to_string(length) + " uncompressed bytes, more than its " +
           std::to_string(compressed.size()) + " compressed bytes can hold");
  }
  std::string contents(length, '\0');
  if (!snappy::RawUncompress(compressed.data(), compressed.size(), contents.data())) {
    refuse(what + " has corrupted Snappy contents");
  }
  return contents;
}

// The block at `handle`, which lies inside the file, as stored: its bytes
// and trailer.  With `checksums` kVerify, refused unless the trailer's
// checksum is that of the bytes and the type byte.
std::string readStoredBlock(leveldb::RandomAccessFile& file, const BlockHandle& handle,
                            const std::string& what, BlockChecksums checksums) {
  std::string block = readBytes(file, handle.offset, handle.size + kBlockTrailerSize, what);
  if (checksums == BlockChecksums::kVerify &&
      crc32c::unmask(fixed32(block.data() + handle.size + 1)) !=
          crc32c::value(block.data(), handle.size + 1)) {
    refuse(what + " checksum mismatch");
  }
  return block;
}

// The uncompressed contents of the block at `handle`, which lies inside the
// file.
std::string readBlock(leveldb::RandomAccessFile& file, const BlockHandle& handle,
                      const std::string& what, BlockChecksums checksums) {
  std::string block = readStoredBlock(file, handle, what, checksums);
  const char type = block[handle.size];
  block.resize(handle.size);
  switch (type) {
    case kNoCompression:
      return block;
    case kSnappyCompression:
      return uncompressSnappy(block, what);
    default:
      refuse(what + " has unknown compression type " +
             std::to_string(static_cast<uint8_t>(type)));
  }
}

// Walks the entries of a block as LevelDB's block iterator parses them:
// entries of varint32 shared key length, varint32 unshared key length,
// varint32 value length, unshared key bytes and value, followed by the
// uint32 restart offsets and their uint32 count.  Refuses the block unless
// the restart count fits, every entry lies inside the entry region, and the
// restart offsets, in ascending order as every writer stores them, each
// start an entry (or end the region), so that no parse LevelDB starts at a
// restart point runs past the block.  Calls `onValue` with each value.
template <class OnValue>
void walkBlock(const std::string& block, const std::string& what, OnValue onValue) {
  if (block.size() < sizeof(uint32_t)) refuse(what + " is too short for its restart count");
  const uint32_t numRestarts = fixed32(block.data() + block.size() - sizeof(uint32_t));
  if (numRestarts > (block.size() - sizeof(uint32_t)) / sizeof(uint32_t)) {
    refuse(what + " has a bad restart count (" + std::to_string(numRestarts) + ")");
  }
  const size_t entriesSize = block.size() - sizeof(uint32_t) * (1 + size_t{numRestarts});
  const char* restarts = block.data() + entriesSize;

  // Passes the restart points at `offset`; refuses one that lies before it.
  uint32_t nextRestart = 0;
  auto passRestartsAt = [&](size_t offset) {
    for (; nextRestart < numRestarts; ++nextRestart) {
      const uint32_t restart = fixed32(restarts + sizeof(uint32_t) * nextRestart);
      if (restart > offset) return;
      if (restart < offset) {
        refuse(what + " has a restart point (" + std::to_string(restart) +
               ") out of order or inside an entry");
      }
    }
  };

  leveldb::Slice entries(block.data(), entriesSize);
  while (!entries.empty()) {
    passRestartsAt(entriesSize - entries.size());
    uint32_t shared = 0;
    uint32_t unshared = 0;
    uint32_t valueLength = 0;
    if (!getVarint32(entries, shared) || !getVarint32(entries, unshared) ||
        !getVarint32(entries, valueLength)) {
      refuse(what + " ends inside an entry header");
    }
    if (uint64_t{unshared} + valueLength > entries.size()) {
      refuse(what + " has an entry running past its end");
    }
    onValue(leveldb::Slice(entries.data() + unshared, valueLength));
    entries.remove_prefix(unshared + valueLength);
  }
  passRestartsAt(entriesSize);
  if (nextRestart < numRestarts) {
    refuse(what + " has a restart point (" +
           std::to_string(fixed32(restarts + sizeof(uint32_t) * nextRestart)) +
           ") beyond its entries");
  }
}

}  // namespace

void checkTableBlocks(leveldb::RandomAccessFile& file, uint64_t fileSize,
                      BlockChecksums checksums) {
  if (fileSize < kFooterSize) return;
  const std::string footer = readBytes(file, fileSize - kFooterSize, kFooterSize, "footer");
  const uint64_t magic = fixed32(footer.data() + kFooterSize - 8) |
                         uint64_t{fixed32(footer.data() + kFooterSize - 4)} << 32;
  if (magic != kTableMagicNumber) return;
  leveldb::Slice handles(footer);
  BlockHandle metaindexHandle;
  BlockHandle indexHandle;
  if (!metaindexHandle.decodeFrom(handles) || !indexHandle.decodeFrom(handles)) {
    refuse("bad block handle in the footer");
  }
  if (!indexHandle.insideFile(fileSize)) refuse("index block handle beyond the end of the file");
  // LevelDB reads the metaindex block only with a filter policy, which the
  // reader does not set, so it is not walked; but a damaged one still marks
  // a damaged file.
  if (checksums == BlockChecksums::kVerify) {
    if (!metaindexHandle.insideFile(fileSize)) {
      refuse("metaindex block handle beyond the end of the file");
    }
    readStoredBlock(file, metaindexHandle, "metaindex block", checksums);
  }

  // Data blocks are written one after another, so each starts at or after
  // the end of the one before; that also keeps this check linear.
  uint64_t dataEnd = 0;
  walkBlock(readBlock(file, indexHandle, "index block", checksums), "index block",
            [&](leveldb::Slice value) {
              BlockHandle handle;
              if (!handle.decodeFrom(value)) refuse("index block entry is no block handle");
              if (!handle.insideFile(fileSize)) {
                refuse("data block handle beyond the end of the file");
              }
              if (handle.offset < dataEnd) {
                refuse("data block handles overlap or are out of order");
              }
              dataEnd = handle.end();
              walkBlock(readBlock(file, handle, "data block", checksums), "data block",
                        [](leveldb::Slice) {});
            });
}

}  // namespace graphport

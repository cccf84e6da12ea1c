// checkTableBlocks: vets a LevelDB table file before leveldb::Table reads it.
//
// LevelDB trusts the blocks of a table file: it allocates the size a block
// handle names before reading the block, allocates the uncompressed length a
// Snappy block claims, and bounds a block entry by the 32-bit sum of its key
// and value lengths, which can wrap.  A hostile index file can thus make it
// allocate gigabytes or read far past a block.  checkTableBlocks reads every
// block a Table opened with default Options may read (the footer, the index
// block and the data blocks the index names) and refuses the file unless
// each lies inside it, uncompresses to a length its compressed bytes can
// produce, and holds entries and restart points that lie inside the block.
// When asked to, it also verifies the checksum that ends every block (the
// masked CRC-32C of the stored, possibly compressed, bytes and the
// compression type byte), the metaindex block's included, before it looks
// inside the block.  It reads each block once, so its time and memory are
// linear in the file's size.
//
// Stateless: call it from any thread, on a file that nobody is changing.
#ifndef GRAPHPORT_CHECKPOINT_TABLE_GUARD_H_
#define GRAPHPORT_CHECKPOINT_TABLE_GUARD_H_

#include <cstdint>

namespace leveldb {
class RandomAccessFile;
}

namespace graphport {

enum class BlockChecksums { kVerify, kSkip };

// Checks the table in `file`, whose size is `fileSize` (the size that will
// be passed to leveldb::Table::Open).  Throws std::runtime_error with a
// status text such as "Corruption: index block handle beyond the end of the
// file" or "Corruption: data block checksum mismatch" for the first fault
// found, or with the status of a failed read.  A file too short for a
// footer or without the table magic number passes: it is no table at all,
// and leveldb::Table::Open refuses it in its own words.
void checkTableBlocks(leveldb::RandomAccessFile& file, uint64_t fileSize,
                      BlockChecksums checksums = BlockChecksums::kVerify);

}  // namespace graphport

#endif  // GRAPHPORT_CHECKPOINT_TABLE_GUARD_H_

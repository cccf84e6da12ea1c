// BundleTable: the index table of a TensorFlow tensor bundle (checkpoint),
// opened and vetted without interpreting its values, and the names of its
// data shards (ShardFile reads them).  For readers that decode the index
// values with messages of their own (the generated classes must not share a process
// with a loaded graphport.so).
//
// Construction refuses special files, vets every block with
// checkTableBlocks and opens the table; it completes or throws
// std::runtime_error (see CheckpointReader, which reads its index through
// one).  The table owns the index file, the LevelDB table and one iterator.
//
// Not copyable.  Use from one thread at a time.
#ifndef GRAPHPORT_CHECKPOINT_BUNDLE_TABLE_H_
#define GRAPHPORT_CHECKPOINT_BUNDLE_TABLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace leveldb {
class Iterator;
class RandomAccessFile;
class Table;
}  // namespace leveldb

namespace graphport {

struct BundleTableOptions {
  // Verify the checksum of every block, before LevelDB reads any and again
  // as it reads them.  Turned off only to reach what lies behind them
  // (fuzzing).
  bool verifyChecksums = true;
};

class BundleTable {
 public:
  explicit BundleTable(std::string indexPath, BundleTableOptions options = {});
  BundleTable(const BundleTable&) = delete;
  BundleTable& operator=(const BundleTable&) = delete;
  ~BundleTable();

  // The value under exactly `key`, or none.  Throws when a block cannot be
  // read.
  std::optional<std::string> find(std::string_view key);

  // Calls `visit` with every key and value in key order.  Throws when a
  // block cannot be read.
  void forEach(const std::function<void(std::string_view key, std::string_view value)>& visit);

  const std::string& indexPath() const { return indexPath_; }

 private:
  std::string indexPath_;
  std::unique_ptr<leveldb::RandomAccessFile> indexFile_;
  std::unique_ptr<leveldb::Table> table_;
  std::unique_ptr<leveldb::Iterator> iterator_;
};

// "<prefix>.data-NNNNN-of-NNNNN" for an index at `indexPath`, the prefix
// being the path up to its last '.'.  Throws std::length_error when a number
// is negative or needs more than five digits.
std::string bundleShardPath(const std::string& indexPath, int32_t shard, int32_t numShards);

}  // namespace graphport

#endif  // GRAPHPORT_CHECKPOINT_BUNDLE_TABLE_H_

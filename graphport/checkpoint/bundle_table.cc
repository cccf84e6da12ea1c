#include "graphport/checkpoint/bundle_table.h"

#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/status.h>
#include <leveldb/table.h>

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "graphport/checkpoint/table_guard.h"

namespace graphport {
namespace {

void throwIfNotOk(const leveldb::Status& status) {
  if (!status.ok()) throw std::runtime_error(status.ToString());
}

// Size of a regular file or folder at `path`; 0 when it cannot be examined
// (the open that follows reports why).  FIFOs and devices would block or
// stream forever, so they are refused.
uint64_t vetIndexFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    throw std::runtime_error(path + ": not a regular file");
  }
  return S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
}

}  // namespace

BundleTable::BundleTable(std::string indexPath, BundleTableOptions options)
    : indexPath_(std::move(indexPath)) {
  const uint64_t size = vetIndexFile(indexPath_);
  leveldb::RandomAccessFile* file = nullptr;
  throwIfNotOk(leveldb::Env::Default()->NewRandomAccessFile(indexPath_, &file));
  indexFile_.reset(file);
  // LevelDB trusts the block handles and lengths it reads: check them first.
  checkTableBlocks(*indexFile_, size,
                   options.verifyChecksums ? BlockChecksums::kVerify : BlockChecksums::kSkip);
  // LevelDB verifies the blocks again as it reads them (the index block
  // only under paranoid checks), in case the file changed since.
  leveldb::Options tableOptions;
  tableOptions.paranoid_checks = options.verifyChecksums;
  leveldb::Table* table = nullptr;
  throwIfNotOk(leveldb::Table::Open(tableOptions, indexFile_.get(), size, &table));
  table_.reset(table);
  leveldb::ReadOptions readOptions;
  readOptions.verify_checksums = options.verifyChecksums;
  iterator_.reset(table_->NewIterator(readOptions));
}

BundleTable::~BundleTable() = default;

std::optional<std::string> BundleTable::find(std::string_view key) {
  const leveldb::Slice wanted(key.data(), key.size());
  iterator_->Seek(wanted);
  if (!iterator_->Valid() || iterator_->key() != wanted) {
    throwIfNotOk(iterator_->status());
    return std::nullopt;
  }
  return iterator_->value().ToString();
}

void BundleTable::forEach(
    const std::function<void(std::string_view key, std::string_view value)>& visit) {
  for (iterator_->SeekToFirst(); iterator_->Valid(); iterator_->Next()) {
    const leveldb::Slice key = iterator_->key();
    const leveldb::Slice value = iterator_->value();
    visit(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size()));
  }
  throwIfNotOk(iterator_->status());
}

std::string bundleShardPath(const std::string& indexPath, int32_t shard, int32_t numShards) {
  for (const int32_t number : {shard, numShards}) {
    if (number < 0 || number > 99999) {
      throw std::length_error("Shard number " + std::to_string(number) +
                              (number < 0 ? " is negative" : " needs more than five digits"));
    }
  }
  const size_t dot = indexPath.rfind('.');
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".data-%05d-of-%05d", shard, numShards);
  return (dot == std::string::npos ? std::string() : indexPath.substr(0, dot)) + suffix;
}

}  // namespace graphport

#include "graphport/checkpoint/bundle_table.h"

#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/status.h>
#include <leveldb/table.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

BundleTable::BundleTable(std::string indexPath) : indexPath_(std::move(indexPath)) {
  const uint64_t size = vetIndexFile(indexPath_);
  leveldb::RandomAccessFile* file = nullptr;
  throwIfNotOk(leveldb::Env::Default()->NewRandomAccessFile(indexPath_, &file));
  indexFile_.reset(file);
  // LevelDB trusts the block handles and lengths it reads: check them first.
  checkTableBlocks(*indexFile_, size);
  leveldb::Table* table = nullptr;
  throwIfNotOk(leveldb::Table::Open(leveldb::Options(), indexFile_.get(), size, &table));
  table_.reset(table);
  leveldb::ReadOptions readOptions;
  readOptions.verify_checksums = false;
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
  if (shard < 0 || numShards < 0 || shard > 99999 || numShards > 99999) {
    throw std::length_error("Shard " + std::to_string(shard) + " of " +
                            std::to_string(numShards) + " has no five-digit file name");
  }
  const size_t dot = indexPath.rfind('.');
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".data-%05d-of-%05d", shard, numShards);
  return (dot == std::string::npos ? std::string() : indexPath.substr(0, dot)) + suffix;
}

ShardFile::ShardFile(std::string path) : path_(std::move(path)) {
  struct stat status {};
  if (stat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw std::runtime_error("Data shard " + path_ + " is missing or not a regular file");
  }
  file_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (file_ < 0 || fstat(file_, &status) != 0) {
    if (file_ >= 0) close(file_);
    throw std::runtime_error("Cannot open data shard " + path_);
  }
  size_ = status.st_size;
}

ShardFile::~ShardFile() { close(file_); }

void ShardFile::checkRange(int64_t offset, int64_t size) const {
  if (offset < 0 || size < 0 || offset > size_ || size > size_ - offset) {
    throw std::runtime_error("The " + std::to_string(size) + " bytes at offset " +
                             std::to_string(offset) + " lie outside data shard " + path_ + " (" +
                             std::to_string(size_) + " bytes)");
  }
}

void ShardFile::read(int64_t offset, int64_t size, char* destination) const {
  checkRange(offset, size);
  int64_t done = 0;
  while (done < size) {
    const ssize_t got = pread(file_, destination + done, size - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += got;
  }
  if (done != size) {
    throw std::runtime_error("Short read of " + std::to_string(done) + " of " +
                             std::to_string(size) + " bytes from data shard " + path_);
  }
}

}  // namespace graphport

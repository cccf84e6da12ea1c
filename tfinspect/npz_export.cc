#include "tfinspect/npz_export.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "outputs/output_error.h"
#include "outputs/output_file.h"
#include "tfinspect/error.h"
#include "tfinspect/npy.h"

namespace tfinspect {
namespace {

// std::regex matches by recursion, about one level per character: a name of
// tens of KiB from a damaged or crafted file would overflow the stack.  Real
// names are far shorter; object-graph paths are at most 1024 bytes.
constexpr size_t kMaxMatchedBytes = 4096;

// What both libzip sources below share: libzip's error for the last failed
// command, the caller's slot for the first exception, and the C callback
// that calls `Derived::handle` and turns an exception from it into
// `kErrorCode`.  Derived classes befriend it.
template <class Derived, int kErrorCode>
class ZipSource {
 public:
  static zip_int64_t callback(void* self, void* data, zip_uint64_t length,
                              zip_source_cmd_t command) {
    auto* source = static_cast<Derived*>(self);
    try {
      return source->handle(data, length, command);
    } catch (...) {
      if (!source->failure_) source->failure_ = std::current_exception();
      zip_error_set(&source->error_, kErrorCode, 0);
      return -1;
    }
  }

 protected:
  explicit ZipSource(std::exception_ptr& failure) : failure_(failure) { zip_error_init(&error_); }
  ZipSource(const ZipSource&) = delete;
  ZipSource& operator=(const ZipSource&) = delete;
  ~ZipSource() { zip_error_fini(&error_); }

  std::exception_ptr& failure_;
  zip_error_t error_;
};

// One archive entry as a libzip source: the .npy header, then the variable
// streamed from its shard.  libzip opens and reads each entry while it
// writes the archive (in zip_close), so the stream exists only between its
// open and close.  The first error is kept in `failure` for the caller.
class NpyEntry : public ZipSource<NpyEntry, ZIP_ER_READ> {
 public:
  static constexpr size_t kBufferBytes = size_t{256} << 10;

  NpyEntry(Checkpoint& checkpoint, const Variable& variable, const OutputFormat& format,
           std::exception_ptr& failure)
      : ZipSource(failure),
        checkpoint_(checkpoint),
        variable_(variable),
        format_(format),
        header_(npyHeader(format.descr, variable.shape)) {}

  int64_t size() const {
    return static_cast<int64_t>(header_.size()) +
           variable_.elementCount() * static_cast<int64_t>(format_.width);
  }

 private:
  friend class ZipSource;

  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        stream_ = std::make_unique<TensorStream>(checkpoint_, variable_, format_);
        // The header goes first, then the stream through a buffer of a few
        // MiB: libzip asks for a few KiB at a time, far too few for one
        // read each.
        buffer_ = header_;
        position_ = 0;
        delivered_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        char* out = static_cast<char*>(data);
        size_t done = 0;
        while (done < length) {
          if (position_ == buffer_.size()) {
            buffer_.resize(kBufferBytes);
            buffer_.resize(stream_->read(buffer_.data(), buffer_.size()));
            position_ = 0;
            if (buffer_.empty()) {
              if (delivered_ + static_cast<int64_t>(done) < size()) {
                throw Error(ErrorId::kBadCheckpoint,
                            variable_.path + " ended before the size its entry gives");
              }
              break;
            }
          }
          const size_t part = std::min<size_t>(length - done, buffer_.size() - position_);
          std::memcpy(out + done, buffer_.data() + position_, part);
          position_ += part;
          done += part;
        }
        delivered_ += static_cast<int64_t>(done);
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_CLOSE:
        stream_.reset();
        buffer_ = std::string();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = static_cast<zip_uint64_t>(size());
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  Checkpoint& checkpoint_;
  const Variable& variable_;
  OutputFormat format_;
  std::string header_;
  std::unique_ptr<TensorStream> stream_;
  std::string buffer_;  // what libzip reads next, from position_ on
  size_t position_ = 0;
  int64_t delivered_ = 0;  // bytes handed to libzip since the open
};

// The archive's file as a libzip source that libzip writes through: an
// OutputFile (written under a temporary name renamed into place on commit,
// removed otherwise) behind a buffer of a few MiB, as libzip writes a few KiB at a
// time.  The file is always new (stat says it does not exist), so libzip
// never reads it.  The first error is kept in `failure`.
class ArchiveFile : public ZipSource<ArchiveFile, ZIP_ER_WRITE> {
 public:
  static constexpr size_t kBufferBytes = size_t{256} << 10;
  static constexpr int64_t kPageBytes = 4096;

  ArchiveFile(std::string path, std::exception_ptr& failure)
      : ZipSource(failure), path_(std::move(path)) {}

 private:
  friend class ZipSource;

  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_STAT:  // what libzip takes for a missing file
        zip_error_set(&error_, ZIP_ER_READ, ENOENT);
        return -1;
      case ZIP_SOURCE_BEGIN_WRITE:
        out_ = std::make_unique<velmar::outputs::OutputFile>(path_);
        // libzip rewrites each entry's header once its data is written, at
        // offsets counted from 0: an output that cannot seek (a pipe, FIFO
        // or terminal) fails here, before any byte reaches it.
        out_->seek(0);
        buffer_.clear();
        bufferStart_ = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        buffer_.append(static_cast<const char*>(data), length);
        if (buffer_.size() >= kBufferBytes) flushAligned();
        return static_cast<zip_int64_t>(length);
      case ZIP_SOURCE_TELL_WRITE:
        return bufferStart_ + static_cast<zip_int64_t>(buffer_.size());
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error_);
        if (seek == nullptr) return -1;
        const zip_int64_t here = bufferStart_ + static_cast<zip_int64_t>(buffer_.size());
        const zip_int64_t target = seek->whence == SEEK_SET   ? seek->offset
                                   : seek->whence == SEEK_CUR ? here + seek->offset
                                                              : -1;  // the end is not tracked
        if (target < 0) {
          zip_error_set(&error_, ZIP_ER_INVAL, 0);
          return -1;
        }
        flush();
        out_->seek(target);
        bufferStart_ = target;
        return 0;
      }
      case ZIP_SOURCE_COMMIT_WRITE:
        flush();
        out_->commit();
        out_.reset();
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
        out_.reset();  // removes the temporary file
        return 0;
      case ZIP_SOURCE_REMOVE:
        return 0;  // nothing was ever written
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
            ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
      default:  // reading: the archive is always new
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  void flush() {
    out_->write(buffer_.data(), buffer_.size());
    bufferStart_ += static_cast<int64_t>(buffer_.size());
    buffer_.clear();
  }

  // Writes the buffer up to the last page boundary of the file in it; the
  // kernel copies whole pages into the page cache much faster than pages
  // that a write starts or ends inside.
  void flushAligned() {
    const int64_t end = bufferStart_ + static_cast<int64_t>(buffer_.size());
    const size_t whole = static_cast<size_t>(end / kPageBytes * kPageBytes - bufferStart_);
    out_->write(buffer_.data(), whole);
    bufferStart_ += static_cast<int64_t>(whole);
    buffer_.erase(0, whole);
  }

  std::string path_;
  std::unique_ptr<velmar::outputs::OutputFile> out_;
  std::string buffer_;     // bytes from bufferStart_ on, not yet written
  int64_t bufferStart_ = 0;
};

// Owns an archive until it is closed; discards it (writing nothing) otherwise.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

[[noreturn]] void writeFailed(const std::string& path, const std::string& why) {
  throw Error(ErrorId::kWriteFailed, "Cannot write " + path + ": " + why);
}

// libzip removes an archive left without entries; numpy writes an empty one.
void writeEmptyArchive(const std::string& path) {
  static constexpr char kEndOfCentralDirectory[22] = {'P', 'K', 5, 6};
  velmar::outputs::OutputFile out(path);
  out.write(kEndOfCentralDirectory, sizeof kEndOfCentralDirectory);
  out.commit();
}

// A libzip source calling `Source::callback` on `self`, which it then owns.
template <class Source>
zip_source_t* functionSource(std::unique_ptr<Source> self, const std::string& path) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&Source::callback, self.get(), &error);
  if (source == nullptr) {
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    writeFailed(path, why);
  }
  self.release();
  return source;
}

}  // namespace

bool safeEntryName(const std::string& path) {
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

ExportSummary exportNpz(Checkpoint& checkpoint, const std::string& path,
                        const ExportOptions& options) try {
  ExportSummary summary;
  std::exception_ptr failure;
  zip_source_t* fileSource = functionSource(std::make_unique<ArchiveFile>(path, failure), path);
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_t, ArchiveCloser> archive(
      zip_open_from_source(fileSource, ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(fileSource);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    writeFailed(path, why);
  }
  zip_error_fini(&error);
  for (const Variable& variable : checkpoint.variables()) {
    if (options.exclude && std::max(variable.path.size(), variable.key.size()) > kMaxMatchedBytes) {
      throw Error(ErrorId::kBadCheckpoint,
                  "A variable's key of " + std::to_string(variable.key.size()) +
                      " bytes is too long to match --exclude against (at most " +
                      std::to_string(kMaxMatchedBytes) + ")");
    }
    if (options.exclude && (std::regex_search(variable.path, *options.exclude) ||
                            std::regex_search(variable.key, *options.exclude))) {
      summary.excluded.push_back(variable.path);
      continue;
    }
    if (!isNumeric(variable)) {
      summary.notNumeric.push_back(variable.path);
      continue;
    }
    if (!safeEntryName(variable.path)) {
      summary.unsafeNames.push_back(variable.path);
      continue;
    }
    auto entry = std::make_unique<NpyEntry>(
        checkpoint, variable, outputFormat(checkpoint, variable, options.output), failure);
    summary.bytes += entry->size();
    zip_source_t* source = functionSource(std::move(entry), path);
    const std::string name = variable.path + ".npy";
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      writeFailed(path, zip_strerror(archive.get()));
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
      writeFailed(path, zip_strerror(archive.get()));
    }
    summary.written.push_back(variable.path);
  }
  if (summary.written.empty()) {
    writeEmptyArchive(path);
    return summary;
  }
  if (zip_close(archive.get()) != 0) {
    if (failure) std::rethrow_exception(failure);
    writeFailed(path, zip_strerror(archive.get()));
  }
  archive.release();  // closed
  return summary;
} catch (const velmar::outputs::OutputError& e) {
  throw outputFailure(e);
}

}  // namespace tfinspect

#include "tfinspect/npz_export.h"

#include <zip.h>

#include <cstring>
#include <exception>
#include <memory>

#include "tfinspect/error.h"
#include "tfinspect/npy.h"
#include "tfinspect/output_file.h"

namespace tfinspect {
namespace {

// One archive entry as a libzip source: the .npy header, then the variable
// streamed from its shard.  libzip opens and reads each entry while it
// writes the archive (in zip_close), so the stream exists only between its
// open and close.  The first error is kept in `failure` for the caller.
class NpyEntry {
 public:
  NpyEntry(Checkpoint& checkpoint, const Variable& variable, const OutputFormat& format,
           std::exception_ptr& failure)
      : checkpoint_(checkpoint),
        variable_(variable),
        format_(format),
        header_(npyHeader(format.descr, variable.shape)),
        failure_(failure) {
    zip_error_init(&error_);
  }
  ~NpyEntry() { zip_error_fini(&error_); }

  int64_t size() const {
    return static_cast<int64_t>(header_.size()) +
           variable_.elementCount() * static_cast<int64_t>(format_.width);
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* entry = static_cast<NpyEntry*>(self);
    try {
      return entry->handle(data, length, command);
    } catch (...) {
      if (!entry->failure_) entry->failure_ = std::current_exception();
      zip_error_set(&entry->error_, ZIP_ER_READ, 0);
      return -1;
    }
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        stream_ = std::make_unique<TensorStream>(checkpoint_, variable_, format_);
        position_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        char* out = static_cast<char*>(data);
        size_t done = 0;
        if (position_ < header_.size()) {
          done = std::min<size_t>(length, header_.size() - position_);
          std::memcpy(out, header_.data() + position_, done);
          position_ += done;
        }
        while (done < length) {
          const size_t got = stream_->read(out + done, length - done);
          if (got == 0) break;
          done += got;
        }
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_CLOSE:
        stream_.reset();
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
  std::exception_ptr& failure_;
  std::unique_ptr<TensorStream> stream_;
  size_t position_ = 0;
  zip_error_t error_;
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
  OutputFile out(path);
  out.write(kEndOfCentralDirectory, sizeof kEndOfCentralDirectory);
  out.commit();
}

}  // namespace

ExportSummary exportNpz(Checkpoint& checkpoint, const std::string& path,
                        const ExportOptions& options) {
  ExportSummary summary;
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    writeFailed(path, why);
  }
  std::exception_ptr failure;
  for (const Variable& variable : checkpoint.variables()) {
    if (options.exclude && (std::regex_search(variable.path, *options.exclude) ||
                            std::regex_search(variable.key, *options.exclude))) {
      summary.excluded.push_back(variable.path);
      continue;
    }
    if (!isNumeric(variable)) {
      summary.notNumeric.push_back(variable.path);
      continue;
    }
    auto* entry = new NpyEntry(checkpoint, variable, outputFormat(checkpoint, variable, options.output),
                               failure);
    summary.bytes += entry->size();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&NpyEntry::callback, entry, &error);
    if (source == nullptr) {
      delete entry;
      writeFailed(path, zip_error_strerror(&error));
    }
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
}

}  // namespace tfinspect

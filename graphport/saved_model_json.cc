#include "graphport/saved_model_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <google/protobuf/arena.h>

#include "graphport/json_printer.h"
#include "graphport/message_ids.h"
#include "tensorflow/core/protobuf/saved_model.pb.h"

namespace graphport {
namespace {

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// Whether the open file is a regular file.  FIFOs, sockets and devices
// would block or stream without end; folders do not read.
bool isRegularFile(const FileDescriptor& file) {
  struct stat status {};
  return file.get() >= 0 && fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

std::string savedModelJson(const std::string& path) {
  // A model holds millions of small objects: one arena makes allocating and
  // releasing them cheap.
  google::protobuf::Arena arena;
  auto& model = *google::protobuf::Arena::CreateMessage<tensorflow::SavedModel>(&arena);
  {
    // Non-blocking, so that opening a FIFO returns at once; the file is
    // then refused unless it is a regular one, for which the flag has no
    // effect.
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!isRegularFile(file) || !model.ParseFromFileDescriptor(file.get())) {
      qaErrMsgId(vorn_cnn_kerasimporter::keras_importer::SavedModelInvalid());
    }
  }
  try {
    return printJson(model);
  } catch (const JsonPrintError& error) {
    // Never hand out partial text as success.
    throw std::runtime_error(std::string("The SavedModel cannot be written as JSON: ") +
                             error.what());
  }
}

}  // namespace graphport

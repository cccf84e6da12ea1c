#include "tfinspect/locate.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tfinspect/error.h"

namespace tfinspect {
namespace {

namespace fs = std::filesystem;

// How much of a checkpoint state file is read.
constexpr size_t kMaxStateFileBytes = size_t{1} << 20;

bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Whether `path` is a regular file (followed through links); throws
// kNotFound naming it when something else is there, so that a file the
// user can see is not reported as missing.
bool isFileOrRefuse(const fs::path& path) {
  if (isFile(path)) return true;
  std::error_code error;
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return false;
  throw Error(ErrorId::kNotFound, path.string() +
                                      " is not a regular file (a folder, FIFO, device or broken "
                                      "link)");
}

// The quoted text at `text[at]` (which is '"') with C escapes undone;
// `at` ends past the closing quote.  Empty when the quote is not closed.
std::string unquote(const std::string& text, size_t& at) {
  std::string value;
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      ++at;
      return value;
    }
    if (c == '\\' && at + 1 < text.size()) {
      c = text[++at];
      if (c >= '0' && c <= '7') {  // up to three octal digits
        int code = 0;
        for (int digits = 0; digits < 3 && at < text.size() && text[at] >= '0' && text[at] <= '7';
             ++digits, ++at) {
          code = code * 8 + (text[at] - '0');
        }
        --at;
        c = static_cast<char>(code);
      } else if (c == 'n') {
        c = '\n';
      } else if (c == 't') {
        c = '\t';
      }
    }
    value += c;
  }
  return {};
}

}  // namespace

std::string latestCheckpointPrefix(const std::string& stateText) {
  static constexpr char kField[] = "model_checkpoint_path";
  std::istringstream lines(stateText);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, sizeof kField - 1, kField) != 0) continue;
    size_t at = line.find('"', start);
    if (at != std::string::npos) return unquote(line, at);
  }
  return {};
}

std::string locateCheckpointIndex(const std::string& path) {
  const fs::path given(path);
  if (isFolder(given)) {
    const fs::path savedModelIndex = given / "variables" / "variables.index";
    if (isFileOrRefuse(savedModelIndex)) return savedModelIndex.string();
    const fs::path state = given / "checkpoint";
    if (isFile(state)) {
      // TensorFlow writes the field first, in a file of a few hundred bytes;
      // a large file of another kind that happens to bear the name is not
      // read whole.
      std::string text(kMaxStateFileBytes, '\0');
      std::ifstream in(state, std::ios::binary);
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(in.gcount()));
      const std::string prefix = latestCheckpointPrefix(text);
      if (prefix.empty()) {
        throw Error(ErrorId::kNotFound,
                    state.string() + " names no checkpoint (no model_checkpoint_path)");
      }
      const fs::path full = fs::path(prefix).is_absolute() ? fs::path(prefix) : given / prefix;
      const std::string index = full.string() + ".index";
      if (!isFileOrRefuse(index)) {
        throw Error(ErrorId::kNotFound,
                    state.string() + " names checkpoint " + full.string() + ", but " + index +
                        " is missing");
      }
      return index;
    }
    throw Error(ErrorId::kNotFound, path +
                                        " is a folder with neither variables/variables.index "
                                        "(a SavedModel) nor a checkpoint state file");
  }
  if (given.extension() == ".index" && isFileOrRefuse(given)) return path;
  if (isFileOrRefuse(path + ".index")) return path + ".index";
  throw Error(ErrorId::kNotFound, "No checkpoint at " + path +
                                      " (neither an .index file, a prefix with one, nor a "
                                      "checkpoint or SavedModel folder)");
}

std::string locateSavedModel(const std::string& path) {
  const fs::path given(path);
  if (isFolder(given)) {
    const fs::path model = given / "saved_model.pb";
    if (isFileOrRefuse(model)) return model.string();
    throw Error(ErrorId::kNotFound, path + " is a folder without saved_model.pb");
  }
  if (isFileOrRefuse(given)) return path;
  throw Error(ErrorId::kNotFound, "No SavedModel at " + path);
}

}  // namespace tfinspect

// velmar-run: calls a module on arrays given on the command line and prints
// or writes its results.
//
//   velmar-run [--modules DIR] [--nargout N] [-o PATH]... MODULE [ARG]...
//   velmar-run --help [MODULE]
//
// ARG: a path ending in .npy is read as an array, s:TEXT becomes a character
// row array (UTF-8 decoded to UTF-16), a number (nan, inf and -0.7 included)
// a 1-by-1 double.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#include "module_help.h"
#include "npy.h"
#include "outputs/output_error.h"
#include "outputs/output_file.h"
#include "velmar/class_traits.h"
#include "velmar/host/text.h"
#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace {

using velmar::host::ArrayPtr;
using velmar::outputs::OutputError;

constexpr char kUsage[] =
    "usage: velmar-run [--modules DIR] [--nargout N] [-o PATH]... MODULE [ARG]...\n"
    "       velmar-run --help [MODULE]";
constexpr size_t kPrintLimit = 100;  // larger arrays print only class and dimensions

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  bool help = false;
  std::string helpModule;  // with help: the module to describe, or empty
  std::string moduleDirs;
  int nargout = 1;
  std::vector<std::string> outputPaths;
  std::string module;
  std::vector<std::string> arguments;
};
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only flags before the module name are read as options: the first other argument is MODULE and
// everything after it goes to the module unchanged, even when it starts with '-'. --modules may
// repeat; commandSearchPath combines the directories, and its HostError becomes a usage error.
Options parseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> dirs;
  int i = 1;
  // Advances i past the flag's value, throwing when the flag is the last argument.
  auto value = [&](const std::string& flag) -> std::string {
    if (i + 1 >= argc) throw UsageError(flag + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--modules") {
      dirs.push_back(value(arg));
    } else if (arg == "--nargout") {
      const std::string count = value(arg);
      auto [end, error] = std::from_chars(count.data(), count.data() + count.size(),
                                          options.nargout);
      // from_chars for int accepts a leading '-' but no '+', so "-1" is parsed and then refused by
      // the sign test; "3x" fails the end test, and a count beyond int sets error.
      if (error != std::errc() || end != count.data() + count.size() || options.nargout < 0) {
        throw UsageError("--nargout takes a count, not '" + count + "'");
      }
    } else if (arg == "-o") {
      options.outputPaths.push_back(value(arg));
    } else if (arg == "-h" || arg == "--help") {
      // --help returns at once without needing a module; at most one word may follow it.
      options.help = true;
      if (i + 1 < argc) options.helpModule = argv[++i];
      if (i + 1 < argc) throw UsageError("--help takes at most one module name");
      return options;
    } else {
      break;
    }
  }
  if (i >= argc) throw UsageError("no module given");
  options.module = argv[i++];
  options.arguments.assign(argv + i, argv + argc);
  // Each -o path takes the next result in order, so more paths than --nargout results is an error:
  // --nargout 1 -o a.npy -o b.npy reports "2 -o paths for 1 result (--nargout 1)".
  if (options.outputPaths.size() > static_cast<size_t>(options.nargout)) {
    throw UsageError(std::to_string(options.outputPaths.size()) + " -o paths for " +
                     std::to_string(options.nargout) + " result" +
                     (options.nargout == 1 ? "" : "s") + " (--nargout " +
                     std::to_string(options.nargout) + ")");
  }
  try {
    options.moduleDirs = velmar::host::Module::commandSearchPath(dirs);
  } catch (const velmar::host::HostError& e) {
    throw UsageError(e.what());
  }
  return options;
}

// Argument `position` (1-based) as an array.
ArrayPtr makeArgument(const std::string& arg, size_t position) {
  // The s: prefix is tested first, so "s:x.npy" becomes text rather than a file read; the .npy
  // suffix is tested next, and only what remains is parsed as a number.
  if (arg.rfind("s:", 0) == 0) {
    try {
      return velmar::host::makeChars(arg.substr(2));
    } catch (const velmar::host::TextError& e) {
      throw UsageError("argument " + std::to_string(position) + " (s:TEXT) is " + e.what());
    }
  }
  if (endsWith(arg, ".npy")) {
    try {
      return velmar::npy::readNpy(arg);
    } catch (const velmar::npy::NpyError& e) {
      throw UsageError(e.what());
    }
  }
  const char* begin = arg.c_str();
  char* end = nullptr;
  const double number = std::strtod(begin, &end);
  // strtod must consume the whole argument: "nan", "inf" and "-0.7" pass, "1.5x" fails. The empty
  // test is needed because strtod consumes nothing from "", which would make end equal begin +
  // size.
  if (arg.empty() || end != begin + arg.size()) {
    throw UsageError("cannot read argument '" + arg + "' (a .npy path, s:TEXT or a number)");
  }
  return velmar::host::makeScalar(number);
}

std::string utf8Text(const qaArray* array) {
  return velmar::host::text(array);
}

// Element `index` of a numeric or logical array as text (shortest form that
// reads back to the same value).
std::string elementText(const qaArray* array, size_t index) {
  const velmar::ClassTraits* traits = velmar::findClass(qaGetClassID(array));
  // An unknown class or a character array prints as "?".
  if (traits == nullptr || traits->kind == velmar::ElementKind::kCharacter) return "?";
  std::string text;
  velmar::visitClass(traits->id, [&](auto element) {
    using Element = typename decltype(element)::type;
    // The char16_t instantiation is compiled out; character arrays never reach it because of the
    // check above.
    if constexpr (!std::is_same_v<Element, char16_t>) {
      const Element value = static_cast<const Element*>(qaGetData(array))[index];
      if (traits->kind == velmar::ElementKind::kLogical) {
        text = value ? "true" : "false";
      } else {
        char buffer[64];
        // to_chars without a format writes the shortest text that reads back to the same value,
        // and integers in decimal; 64 bytes holds any of these.
        text.assign(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
      }
    }
  });
  return text;
}

// Class and dimensions, then (when small) the values as a matrix whose rows
// are the first dimension.
void printArray(std::ostream& out, const qaArray* array) {
  const std::vector<size_t> dims = velmar::host::dimensions(array);
  out << qaGetClassName(array) << " [";
  for (size_t d = 0; d < dims.size(); ++d) out << (d ? "x" : "") << dims[d];
  out << "]\n";
  const size_t count = qaGetNumberOfElements(array);
  if (count == 0 || count > kPrintLimit) return;
  const size_t rows = qaGetM(array);
  const size_t columns = qaGetN(array);
  // Elements are taken in column-major order, r + c * rows: a 2-by-3 array prints elements 0, 2, 4
  // on its first row and 1, 3, 5 on its second.
  for (size_t r = 0; r < rows; ++r) {
    out << " ";
    for (size_t c = 0; c < columns; ++c) out << " " << elementText(array, r + c * rows);
    out << "\n";
  }
}

// Writes `array` to `path`: a character array as UTF-8 text, any other as
// a .npy file.
void writeOutput(const std::string& path, const qaArray* array) {
  // Character results are written as UTF-8 with no trailing newline; all other classes go to
  // writeNpy, which manages its own file.
  if (qaGetClassID(array) == qaCHAR_CLASS) {
    velmar::outputs::OutputFile file(path);
    file.write(utf8Text(array));
    // Without commit the destructor would remove the regular file just written.
    file.commit();
  } else {
    velmar::npy::writeNpy(path, array);
  }
}

// Everything printed must have reached standard output.
void closeStandardOutput() {
  // Flushing first makes a failed buffered write show up in the stream state; fclose then reports
  // a failure of the final write.
  std::cout.flush();
  const bool failed = !std::cout || std::ferror(stdout) != 0;
  if (std::fclose(stdout) != 0 || failed) {
    throw OutputError("standard output", "write", errno);
  }
}

void printHelp(const std::string& module) {
  if (module.empty()) {
    std::cout << kUsage << "\n\n"
              << "MODULE: a module name, looked up in --modules DIR, VELMAR_MODULE_PATH and the\n"
                 "build's modules folder, or a path to a module file.\n"
                 "ARG: PATH.npy (an array), s:TEXT (a character row), or a number.\n"
                 "--nargout N: results requested (default 1); each -o PATH writes the next result\n"
                 "(.npy, or UTF-8 text for character results); the others are printed.\n\n"
                 "velmar-run --help MODULE describes one of:";
    for (const auto& help : velmar::tools::moduleHelp()) std::cout << " " << help.name;
    std::cout << "\n";
    return;
  }
  const velmar::tools::ModuleHelp* help = velmar::tools::findModuleHelp(module);
  if (help == nullptr) throw UsageError("no help for '" + module + "'");
  std::cout << velmar::tools::renderModuleHelp(*help);
}

int run(const Options& options) {
  if (options.help) {
    printHelp(options.helpModule);
    closeStandardOutput();
    return 0;
  }
  // Every argument is converted before the module is located, so a bad argument is a usage error
  // (exit 2) before any module loads.
  std::vector<ArrayPtr> arguments;
  for (size_t k = 0; k < options.arguments.size(); ++k) {
    arguments.push_back(makeArgument(options.arguments[k], k + 1));
  }
  auto module = velmar::host::Module::load(
      velmar::host::Module::locate(options.module, options.moduleDirs));
  const std::vector<ArrayPtr> results =
      module->call(options.nargout, velmar::host::pointers(arguments));
  // Only as many results as the module returned are handled; -o paths beyond that count are never
  // written.
  for (size_t k = 0; k < results.size(); ++k) {
    const qaArray* result = results[k].get();
    if (k < options.outputPaths.size()) {
      writeOutput(options.outputPaths[k], result);
    } else if (qaGetClassID(result) == qaCHAR_CLASS) {
      std::cout << utf8Text(result) << "\n";
    } else {
      // Non-character results are labelled by 0-based position: ans0, ans1, ...
      std::cout << "ans" << k << " = ";
      printArray(std::cout, result);
    }
  }
  closeStandardOutput();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseOptions(argc, argv));
  } catch (const UsageError& e) {
    // An empty UsageError message prints only the usage text.
    if (*e.what() != '\0') std::cerr << "velmar-run: " << e.what() << "\n";
    std::cerr << kUsage << "\n";
    return 2;
  } catch (const velmar::host::HostError& e) {
    std::cerr << "error: " << e.identifier() << ": " << e.what() << "\n";
    return 1;
  } catch (const OutputError& e) {
    std::cerr << "error: velmar-run:writeFailed: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: velmar-run:failed: " << e.what() << "\n";
    return 1;
  }
}

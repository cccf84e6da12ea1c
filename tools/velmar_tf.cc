// velmar-tf: inspects and exports TensorFlow checkpoints and SavedModels
// without TensorFlow.  A thin front over tfinspect; run "velmar-tf help".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "tfinspect/checkpoint.h"
#include "tfinspect/dtypes.h"
#include "tfinspect/error.h"
#include "tfinspect/json_text.h"
#include "tfinspect/listing.h"
#include "tfinspect/npy.h"
#include "tfinspect/npz_export.h"
#include "tfinspect/tensor_stream.h"
#include "tfinspect/saved_model.h"

namespace {

using tfinspect::Error;
using tfinspect::ErrorId;

// Usage text, printed to standard output for help and to standard error after every usage error
// (see main).
constexpr char kUsage[] =
    "usage:\n"
    "  velmar-tf ls CHECKPOINT [--json]\n"
    "  velmar-tf get CHECKPOINT NAME [-o OUT.npy] [--raw]\n"
    "  velmar-tf export CHECKPOINT OUT.npz [--exclude REGEX] [--raw]\n"
    "  velmar-tf signatures SAVEDMODEL [--json]\n"
    "  velmar-tf json SAVEDMODEL [--indent N]\n"
    "CHECKPOINT: an .index file, a checkpoint prefix, a checkpoint folder with a\n"
    "'checkpoint' state file, or a SavedModel folder.  SAVEDMODEL: a SavedModel\n"
    "folder or its saved_model.pb.  NAME: a variable's path (as ls lists it) or key.\n"
    "--raw keeps bfloat16 as its uint16 bit patterns (default: widened to float32).\n";

// The command line: positional arguments and the options that were given.
struct Arguments {
  // Filled from the arguments in the order they appear; options and positional arguments may be
  // mixed, and when an option repeats, its last value wins.
  std::vector<std::string> positional;
  bool json = false;
  bool raw = false;
  std::string output;   // -o
  std::string exclude;  // --exclude
  // Tells an absent --exclude apart from an empty pattern, which exclude alone cannot do.
  bool hasExclude = false;
  // Kept within 0 to 16 by parse.
  int indent = 0;
};

// main reports this as a usage error, prints kUsage after the message and exits with status 2.
[[noreturn]] void usageError(const std::string& what) { throw Error(ErrorId::kUsage, what); }

// Reads argv from index 2 on, since argv[1] is the command. `allowed` lists the options the
// command accepts; any other known option fails, naming the command.
Arguments parse(int argc, char** argv, const std::vector<std::string>& allowed) {
  Arguments args;
  auto allow = [&](const std::string& option) {
    for (const std::string& a : allowed) {
      if (a == option) return;
    }
    // Because argv[1] is named here, parse must only be called with argc >= 2, which run
    // guarantees.
    usageError("option " + option + " does not apply to " + argv[1]);
  };
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like and advances i past it, so "-o --raw" writes
    // to a file called "--raw".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--json") {
      allow(arg);
      args.json = true;
    } else if (arg == "--raw") {
      allow(arg);
      args.raw = true;
    } else if (arg == "-o" || arg == "--output") {
      // --output is checked as "-o", so the allowed list only needs "-o".
      allow("-o");
      args.output = value();
      if (args.output.empty()) usageError("-o needs a file name (or - for standard output)");
    } else if (arg == "--exclude") {
      allow(arg);
      args.exclude = value();
      args.hasExclude = true;
    } else if (arg == "--indent") {
      allow(arg);
      const std::string text = value();
      char* end = nullptr;
      const long indent = std::strtol(text.c_str(), &end, 10);
      // Rejects empty text, any trailing characters ("4x" leaves end at 'x') and values outside
      // 0..16. Values too large for long fail the range check too, because strtol clamps them.
      if (text.empty() || *end != '\0' || indent < 0 || indent > 16) {
        usageError("--indent takes a number from 0 to 16, not " + text);
      }
      args.indent = static_cast<int>(indent);
    } else if (arg.size() > 1 && arg[0] == '-') {
      usageError("unknown option " + arg);
    } else {
      args.positional.push_back(arg);
    }
  }
  return args;
}

// The count must match exactly; what is shown in the message as the expected form.
void expectPositional(const Arguments& args, size_t count, const char* what) {
  if (args.positional.size() != count) usageError(std::string("expected ") + what);
}

// A file name for a variable written without -o: its path with every byte
// other than letters, digits, '.', '-' and '_' replaced by '_'.
std::string defaultNpyName(const std::string& path) {
  std::string name;
  for (char c : path) {
    // The cast to unsigned char keeps isalnum defined for bytes above 127. Example:
    // "dense/kernel:0" becomes "dense_kernel_0.npy".
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    name += keep ? c : '_';
  }
  return name + ".npy";
}

int run(int argc, char** argv) {
  // With no command, prints usage and exits 2; an explicit help request exits 0.
  if (argc < 2 || std::string(argv[1]) == "help" || std::string(argv[1]) == "--help" ||
      std::string(argv[1]) == "-h") {
    std::cout << kUsage;
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  if (command == "ls") {
    const Arguments args = parse(argc, argv, {"--json"});
    expectPositional(args, 1, "ls CHECKPOINT");
    const tfinspect::Checkpoint checkpoint(args.positional[0]);
    std::cout << (args.json ? tfinspect::variablesJson(checkpoint) + "\n"
                            : tfinspect::variablesTable(checkpoint));
  } else if (command == "get") {
    const Arguments args = parse(argc, argv, {"-o", "--raw"});
    expectPositional(args, 2, "get CHECKPOINT NAME");
    tfinspect::Checkpoint checkpoint(args.positional[0]);
    // NAME may be the variable's path or its key. The default output name is always derived from
    // the path.
    const tfinspect::Variable& variable = checkpoint.find(args.positional[1]);
    const std::string out = args.output.empty() ? defaultNpyName(variable.path) : args.output;
    const tfinspect::OutputOptions options{args.raw};
    tfinspect::writeNpy(checkpoint, variable, options, out);
    // "-" sends the array to standard output, so no summary is printed. The summary always goes to
    // standard error so it cannot mix with the data.
    if (out != "-") {
      std::cerr << "wrote " << out << ": " << tfinspect::dtypeName(variable.dtype) << " "
                << tfinspect::jsonIntList(variable.shape) << " as "
                << tfinspect::outputFormat(checkpoint, variable, options).descr << "\n";
    }
  } else if (command == "export") {
    const Arguments args = parse(argc, argv, {"--exclude", "--raw"});
    expectPositional(args, 2, "export CHECKPOINT OUT.npz");
    tfinspect::ExportOptions options;
    options.output.rawBfloat16 = args.raw;
    if (args.hasExclude) {
      // Compiling the pattern before the checkpoint is opened turns a malformed regex into a usage
      // error with exit status 2.
      try {
        options.exclude.emplace(args.exclude);
      } catch (const std::regex_error& e) {
        usageError("--exclude " + args.exclude + " is not a regular expression: " + e.what());
      }
    }
    tfinspect::Checkpoint checkpoint(args.positional[0]);
    const tfinspect::ExportSummary summary =
        tfinspect::exportNpz(checkpoint, args.positional[1], options);
    // Paths that were excluded are only counted. Paths skipped as not numeric or unsafe are
    // listed, each passed through printable.
    std::cerr << "wrote " << args.positional[1] << ": " << summary.written.size()
              << " variables, " << summary.bytes << " bytes";
    if (!summary.excluded.empty()) std::cerr << "; excluded " << summary.excluded.size();
    const auto listSkipped = [](const std::vector<std::string>& paths, const char* why) {
      if (paths.empty()) return;
      std::cerr << "; skipped " << paths.size() << " " << why << ":";
      for (const std::string& path : paths) std::cerr << " " << tfinspect::printable(path);
    };
    listSkipped(summary.notNumeric, "not numeric");
    listSkipped(summary.unsafeNames,
                "whose path is unsafe as an archive entry's name (velmar-tf get reads them)");
    std::cerr << "\n";
  } else if (command == "signatures") {
    const Arguments args = parse(argc, argv, {"--json"});
    expectPositional(args, 1, "signatures SAVEDMODEL");
    const tfinspect::SavedModelSignatures model = tfinspect::readSignatures(args.positional[0]);
    std::cout << (args.json ? tfinspect::signaturesJson(model) + "\n"
                            : tfinspect::signaturesTable(model));
  } else if (command == "json") {
    const Arguments args = parse(argc, argv, {"--indent"});
    expectPositional(args, 1, "json SAVEDMODEL");
    std::cout << tfinspect::savedModelJsonText(args.positional[0], args.indent) << "\n";
  } else {
    usageError("unknown command " + command);
  }
  // The flush and stream check make a failed write to standard output exit 1 instead of reporting
  // success.
  std::cout.flush();
  if (!std::cout) throw Error(ErrorId::kWriteFailed, "Cannot write to standard output");
  return 0;
}

}  // namespace

// Maps exceptions to exit statuses: 2 for usage errors, 1 for other tfinspect errors and any other
// std::exception. Each message goes through printable before it reaches the terminal.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Error& e) {
    std::cerr << "velmar-tf: " << e.identifier() << ": " << tfinspect::printable(e.what()) << "\n";
    if (e.id() == ErrorId::kUsage) std::cerr << kUsage;
    return e.id() == ErrorId::kUsage ? 2 : 1;
  } catch (const std::exception& e) {
    std::cerr << "velmar-tf: " << tfinspect::printable(e.what()) << "\n";
    return 1;
  }
}

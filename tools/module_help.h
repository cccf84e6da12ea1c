// What `velmar-run --help MODULE` prints for each of the six modules: the
// arguments, results and limits of a call, as Markdown that reads well on a
// terminal.  README.md holds the same text (tests/host check that they agree;
// scripts/update_readme_help.sh copies it there).  Constant data built once:
// any thread may read it.
#ifndef VELMAR_TOOLS_MODULE_HELP_H_
#define VELMAR_TOOLS_MODULE_HELP_H_

#include <string>
#include <vector>

namespace velmar::tools {

// A table: a header row, then rows of the same width.
using HelpTable = std::vector<std::vector<std::string>>;

struct ModuleHelp {
  std::string name;
  std::string summary;   // what a call does, one paragraph
  std::string usage;     // the velmar-run command line
  HelpTable arguments;   // position, name, class and shape, meaning
  HelpTable results;
  std::vector<std::string> limits;  // what the module checks and refuses
  std::vector<std::string> notes;   // layout and conventions a caller needs
  std::string example;
};

// The six modules, in README order.
const std::vector<ModuleHelp>& moduleHelp();

// The entry for `name`, or null.
const ModuleHelp* findModuleHelp(const std::string& name);

// The Markdown text of one entry (ends in a newline).
std::string renderModuleHelp(const ModuleHelp& help);

}  // namespace velmar::tools

#endif  // VELMAR_TOOLS_MODULE_HELP_H_

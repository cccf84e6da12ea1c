/*
 * Builds the help entry of each module as a ModuleHelp record and turns one entry into Markdown.
 * One builder per module fills the record's text fields and tables. cubecleanHelp takes most
 * argument rows from the shared cubeclean parameter table, so their names, units and typical
 * values follow that table. pipeHelp serves two modules by deriving every input position from an
 * input count. moduleHelp builds all six entries once and hands out references to them;
 * findModuleHelp looks an entry up there by name, and renderModuleHelp lays its sections out
 * through renderCode and renderTable.
 */
#include "module_help.h"

#include <algorithm>
#include <sstream>

#include "params/cubeclean_params.h"

namespace velmar::tools {
namespace {

// "4" for integral values, "0.5" otherwise.
std::string numberText(double value) {
  // Default stream formatting uses six significant digits with no trailing zeros, so 4.0 prints as
  // "4", 0.5 as "0.5" and 1e-9 as "1e-09".
  std::ostringstream out;
  out << value;
  return out.str();
}

ModuleHelp graphportHelp() {
  ModuleHelp help;
  help.name = "graphport";
  help.summary =
      "Reads TensorFlow files: a SavedModel as JSON text, or the value of one variable of a "
      "checkpoint.";
  help.usage =
      "velmar-run graphport s:saved_model s:PATH\n"
      "velmar-run --nargout 2 -o VALUES.npy -o RANK.npy graphport s:checkpoint s:INDEX NODE";
  // Every row below has as many cells as the header row, which renderTable uses to count and size
  // the columns.
  help.arguments = {
      {"input", "name", "class", "meaning"},
      {"1", "command", "char", "`saved_model` or `checkpoint` (exact, case-sensitive)"},
      {"2", "path", "char (ASCII)",
       "`saved_model`: the SavedModel file itself (`saved_model.pb`); `checkpoint`: the "
       "checkpoint's `.index` file (the data shards are found beside it)"},
      {"3", "node", "double (checkpoint only)",
       "0-based number of a node of the checkpoint's object graph, truncated toward zero"},
  };
  help.results = {
      {"result", "class", "meaning"},
      {"1 (saved_model)", "char", "the whole SavedModel as JSON text"},
      {"1 (checkpoint)", "single or double",
       "the variable's values (single for DT_FLOAT, double for DT_DOUBLE), dimensions reversed"},
      {"2 (checkpoint)", "uint64 scalar", "the variable's rank in TensorFlow"},
  };
  // Each limit is rendered as one bullet item; the quoted messages and identifiers are only text
  // here and nothing in this file checks them.
  help.limits = {
      "input 1 or 2 not a character array, or input 3 not a double array: \"Can't convert the "
      "Array to this TypedArray\"",
      "a command or path with characters outside ASCII, or JSON text that would hold them: "
      "\"Input data can only contain ASCII characters\"",
      "`saved_model`: a file that cannot be read or parsed; `checkpoint`: a node number out of "
      "range, a node that is not a variable, a variable whose entry or bytes are missing or "
      "damaged: `vorn_cnn_kerasimporter:keras_importer:SavedModelInvalid`",
      "`checkpoint`: an index file that cannot be opened or read, or whose bundle header or "
      "object graph is missing or damaged (TF1 checkpoints have no object graph): the reader's "
      "text and no identifier, such as \"Entry not found\" or LevelDB's \"Corruption: ...\"",
      "a variable of another type than float or double: "
      "`vorn_cnn_kerasimporter:keras_importer:UnsupportedVariableDataType`",
      "any other command returns nothing and raises nothing",
  };
  // Notes are rendered as separate paragraphs, each followed by a blank line.
  help.notes = {
      "`checkpoint` always stores two results: call it with `--nargout 2` (with one result "
      "slot it fails with \"ArgumentList index out of range.\" after reading the variable).",
      "Checkpoint values come back with TensorFlow's dimensions reversed: a variable of shape "
      "[3, 4] arrives as a 4 x 3 array whose column i is TensorFlow's row i; a scalar as 1 x 1 "
      "(rank 0), a vector of 5 as 5 x 1 (rank 1).  In numpy `np.load('values.npy').T` gives "
      "TensorFlow's shape back (`.T` reverses every axis).",
  };
  // The example is split at its newlines and indented as a code block, one command per line.
  help.example =
      "velmar-run graphport s:saved_model s:model/saved_model.pb > model.json\n"
      "velmar-run --nargout 2 -o kernel.npy -o rank.npy graphport s:checkpoint "
      "s:model/variables/variables.index 3";
  return help;
}

// Argument rows are taken from params::cubecleanParameters() by position: entries 0-5 give inputs
// 2-7, and entries 6 and 7 give inputs 9 and 10. The table must therefore hold at least eight
// entries in that order. Input 8, sigma, has no table entry and no typical value and is written
// out by hand.
ModuleHelp cubecleanHelp() {
  const std::vector<params::CubecleanParameter>& table = params::cubecleanParameters();
  // Builds one six-cell row that matches the header below: position, name, integer or real, unit,
  // meaning, and the default as text.
  auto row = [](int input, const params::CubecleanParameter& parameter) {
    // An empty unit string falls back to "count" for integral parameters and "factor" for real
    // ones; a parameter that has a unit keeps it either way.
    const std::string unit = *parameter.unit != '\0' ? parameter.unit
                             : parameter.integral     ? "count"
                                                      : "factor";
    return std::vector<std::string>{std::to_string(input), parameter.name,
                                    parameter.integral ? "integer" : "real", unit,
                                    parameter.meaning, numberText(parameter.defaultValue)};
  };
  ModuleHelp help;
  help.name = "cubeclean";
  help.summary =
      "Removes noise from a hyperspectral cube (NGmeet: a spectral subspace whose rank grows "
      "each iteration, and low-rank shrinkage of groups of similar patches), on every core.";
  help.usage =
      "velmar-run -o CLEAN.npy cubeclean CUBE.npy PATCH RADIUS STEP ITERATIONS RANK GROUP "
      "SIGMA WEIGHT SCALE";
  // The cube row leaves unit and typical empty; renderTable pads empty cells like any other cell.
  help.arguments = {{"input", "name", "class", "unit", "meaning", "typical"},
                    {"1", "cube", "double or single, M x N x B", "",
                     "the noisy cube: M rows, N columns, B bands (2-D: one band)", ""}};
  // For i = 0..5 this appends inputs 2..7 from table[0]..table[5].
  for (int i = 0; i < 6; ++i) help.arguments.push_back(row(i + 2, table[i]));
  help.arguments.push_back({"8", "sigma", "real", "cube values",
                            "standard deviation of the noise in the cube, in the cube's own "
                            "units (0.04 for 4 % noise on a cube scaled to [0, 1])",
                            ""});
  help.arguments.push_back(row(9, table[6]));
  help.arguments.push_back(row(10, table[7]));
  help.results = {{"result", "class", "meaning"},
                  {"1", "class of the cube", "the denoised cube, M x N x B; the input is unchanged"}};
  // The rank line's figures follow from RANK + (ITERATIONS-1)*ITERATIONS. With RANK 4 and 3
  // iterations the last rank is 4 + 2*3 = 10, hence 10 bands. With 4 iterations it is 4 + 3*4 =
  // 16.
  help.limits = {
      "10 inputs and one result (`cubeclean:tooFewInputs`, `cubeclean:tooManyOutputs`)",
      "the cube: double or single (`badCubeClass`), real, at most three dimensions "
      "(`badCubeDimensions`), not empty (`emptyCube`), every value finite (`nonFiniteCube`), "
      "fewer than 2^31 elements (`tooLarge`)",
      "every parameter a real, finite, non-empty number; inputs 2-7 are truncated toward zero",
      "1 <= PATCH <= min(M, N); RADIUS >= 0; STEP >= 1; ITERATIONS >= 0 (0 returns the cube "
      "unchanged)",
      "rank schedule: iteration t (0-based) uses rank RANK + t(t+1), so RANK, RANK+2, RANK+6, "
      "RANK+12, ...; RANK >= 1 and the last rank `RANK + (ITERATIONS-1)*ITERATIONS <= "
      "min(B, M*N)` (`badSubspaceRank`).  With RANK 4: 1 iteration needs B >= 4 bands, 2 need "
      "6, 3 need 10, 4 need 16",
      "group sizes: GROUP-10 in iterations 1 and 2, GROUP-20 in 3 and 4, ...; the first must "
      "fit the smallest search window, `(min(RADIUS, M-PATCH)+1) * (min(RADIUS, N-PATCH)+1)` "
      "patches, and the last must be at least 1 (`badGroupSize`)",
      "patch matrices (patches x PATCH^2 x last rank) and window tables within 2^31 values "
      "(`tooLarge`)",
  };
  help.notes = {
      "SIGMA sets every patch's noise level in the first iteration (scaled to the subspace: "
      "`sqrt(rank/B) * SIGMA`).  From the second iteration a patch's level is "
      "`SCALE * sqrt(|SIGMA^2 - m|)`, m the mean square change of that patch so far.",
      "WEIGHT scales the threshold of each group's singular values, `2 * sqrt(n) * WEIGHT * "
      "sigma^2` for n patches: larger values smooth more, 0 keeps every group unchanged.",
      "A cube with few bands needs fewer iterations or a lower rank: the typical settings "
      "(RANK 4, 3 iterations) need at least 10 bands.",
  };
  // The two examples differ only in ITERATIONS (3 and 1), which matches the band counts 10 and 4
  // given by the rank schedule above.
  help.example =
      "velmar-run -o clean.npy cubeclean noisy.npy 4 8 3 3 4 45 0.04 1 1   # B >= 10 bands\n"
      "velmar-run -o clean.npy cubeclean noisy.npy 4 8 3 1 4 45 0.04 1 1   # B >= 4 bands";
  return help;
}

ModuleHelp posfitHelp() {
  ModuleHelp help;
  help.name = "posfit";
  help.summary =
      "Non-negative least squares for one pixel, given as normal equations: the x >= 0 that "
      "minimises `|E*x - y|^2`, from `A = E'*E` and `b = E'*y` (active-set method).";
  help.usage = "velmar-run -o X.npy posfit A.npy B.npy TOL";
  help.arguments = {
      {"input", "name", "class", "meaning"},
      {"1", "A", "double, n x n",
       "`E'*E` for the L x n endmember matrix E (one spectrum per column): symmetric positive "
       "semidefinite"},
      {"2", "b", "double, at least n elements", "`E'*y` for the pixel spectrum y (L values)"},
      {"3", "tol", "number", "a value counts as positive above TOL (such as 1e-9)"},
  };
  help.results = {{"result", "class", "meaning"},
                  {"1", "double, shape of b",
                   "the first n elements hold the abundances x >= 0; any further elements are "
                   "copied from b"}};
  // The bound n <= 46340 keeps n*n below 2^31: 46340^2 = 2147395600, while 46341^2 = 2147488281 is
  // already past it.
  help.limits = {
      "3 inputs and one result (`posfit:wrongInputCount`, `posfit:wrongOutputCount`)",
      "A and b real double (`posfit:notRealDouble`); A square, two dimensions "
      "(`posfit:notSquare`), n <= 46340 (`posfit:tooLarge`); b at least n elements "
      "(`posfit:bTooShort`)",
      "A and the first n elements of b finite, no NaN or infinity (`posfit:nonFinite`)",
      "tol one real number >= 0, not NaN (`posfit:badTol`)",
      "a symmetric A whose passive system turns out indefinite (the problem has no minimum) is "
      "refused (`posfit:indefinite`); a non-symmetric A is solved with the transposed "
      "sub-matrix and never refused",
  };
  help.notes = {
      "The method reads A and b only, so A must be the symmetric positive semidefinite `E'*E` "
      "of a real problem.",
      "The dual `w = b - A*x` is formed with `A*x` rounded to the nearest 1e-5: problems whose "
      "products `A*x` are not well above 1e-5 should be scaled up (scale y, or E and y).",
      "No entry of x is ever negative.  Endmembers whose columns depend on those already in "
      "the passive set (duplicates, more endmembers than bands) are kept out of it, so "
      "singular problems get a minimiser.",
      "At most `4*n` inner passes run.",
  };
  help.example = "velmar-run -o x.npy posfit A.npy b.npy 1e-9";
  return help;
}

ModuleHelp sumfitHelp() {
  ModuleHelp help;
  help.name = "sumfit";
  help.summary =
      "Fully constrained least squares for every pixel, in parallel: abundances that are "
      "non-negative and add up to one.";
  help.usage = "velmar-run -o X.npy sumfit E.npy PIXELS.npy";
  help.arguments = {
      {"input", "name", "class", "meaning"},
      {"1", "E", "double, L x p", "the p endmember spectra of L bands, one per column (L >= p)"},
      {"2", "pixels", "double, L x N", "the N pixel spectra, one per column"},
  };
  help.results = {{"result", "class", "meaning"},
                  {"1", "double, p x N",
                   "column j: the abundances of pixel j (>= 0, summing to 1; 0 for endmembers "
                   "removed)"}};
  help.limits = {
      "2 inputs and one result (`sumfit:wrongInputCount`, `sumfit:wrongOutputCount`)",
      "E and pixels real double (`sumfit:notRealDouble`); E has at least as many rows as "
      "columns (`sumfit:tooFewBands`); pixels has at least L rows (`sumfit:bandMismatch`); L, p "
      "and N below 2^31 (`sumfit:tooLarge`, `sumfit:tooManyPixels`)",
      "E finite (`sumfit:nonFiniteEndmembers`)",
  };
  // The two layouts number pixels differently. For M = 2 rows and N = 3 columns, the pixel at row
  // 1, column 0 is number 1 + 0*2 = 1 column-major, but 1*3 + 0 = 3 in numpy's reshape.
  help.notes = {
      "Pixel layout: an M x N x L cube becomes the L x MN pixel matrix with bands first.  For "
      "a column-major cube (the host's layout) permute it to L x M x N and reshape it to "
      "L x MN (pixel `r + c*M`).  A numpy cube `c` of shape (M, N, L): "
      "`np.save('pixels.npy', c.reshape(-1, L).T)` (pixel `r*N + c`); the abundance maps are "
      "`np.load('X.npy').T.reshape(M, N, p)`.",
      "A pixel holding NaN or Inf (no-data) gets NaN abundances; the other pixels are not "
      "affected.  Every finite pixel gets the optimal abundances at any scale.",
  };
  help.example = "velmar-run -o abundances.npy sumfit E.npy pixels.npy";
  return help;
}

// strictpipe and quickpipe: one entry, with `before` arrays before the four
// scalars and one after them.
ModuleHelp pipeHelp(const std::string& name, int inputCount, const std::string& precision,
                    const std::string& prefix) {
  // The last five inputs are the four scalars and the trailing array, so `before` counts the
  // leading arrays. strictpipe's 25 inputs give arrays 1-20, scalars 21-24 and array 25.
  // quickpipe's 23 give arrays 1-18, scalars 19-22 and array 23.
  const int before = inputCount - 5;
  const std::string last = std::to_string(inputCount);
  ModuleHelp help;
  help.name = name;
  // before + 1 counts the leading arrays plus the trailing one, for example 21 for strictpipe.
  help.summary = "Hands " + std::to_string(before + 1) +
                 " arrays and four numbers to a compiled image pipeline (lib" + name +
                 ".so beside the module) and returns the array it writes.";
  help.usage = "velmar-run -o OUT.npy " + name + " A1.npy ... A" + std::to_string(before) +
               ".npy OFFSET STEP0 STEP1 STEP2 A" + last + ".npy";
  help.arguments = {
      {"input", "name", "class", "meaning"},
      {"1-" + std::to_string(before), "arrays", "one class, 2-D or 3-D",
       "input 1 sets the class and shape of the result; the others match it"},
      {std::to_string(before + 1) + "-" + std::to_string(before + 4),
       "offset, step0, step1, step2", "numbers", "the four scalars, read as doubles"},
      {last, "array", "like input 1", "the array after the scalars"},
  };
  help.results = {{"result", "class", "meaning"},
                  {"1", "class and shape of input 1", "what the pipeline wrote"}};
  help.limits = {
      "at least " + last + " inputs (`" + name + ":notEnoughInputs`)",
      "input 1 at most three dimensions (`" + name + ":tooManyDimensions`); every size and "
      "stride below 2^31 (`" + name + ":arrayTooLarge`)",
      "the library missing (`" + name + ":libraryNotLoaded`), no entry " + prefix +
          "CLASS for the class of input 1 (`" + name + ":noPipeline`), or the pipeline "
          "refusing its buffers, such as an array smaller than input 1 or of another class (`" +
          name + ":pipelineFailed`)",
  };
  help.notes = {
      "The bundled pipeline computes, for every element x = (x0, x1[, x2]) of the result, "
      "the weighted sum of all " + std::to_string(before + 1) + " arrays a1 ... a" +
          std::to_string(before + 1) + " (inputs 1-" + std::to_string(before) + ", then input " +
          last + ") plus a ramp: `sum over k of k * ak(x) + offset + step0*x0 + step1*x1 "
          "[+ step2*x2]`, in " + precision + " precision, converted to the result's class "
          "(integers saturate, fractions truncate toward zero).  It is compiled for double, "
          "single, uint8 and int16 arrays of two or three dimensions.",
  };
  // The example relies on bash brace expansion: for strictpipe, a{1..20}.npy becomes a1.npy
  // through a20.npy, followed by the scalars 0 1 0 0 and a25.npy.
  help.example = "velmar-run -o out.npy " + name + " a{1.." + std::to_string(before) +
                 "}.npy 0 1 0 0 a" + last + ".npy   # bash expands a{1.." +
                 std::to_string(before) + "}";
  return help;
}

// Pads every cell of a column to the column's width.
void renderTable(std::ostream& out, const HelpTable& table) {
  // Columns are counted from the header row, so every row must have at most as many cells as the
  // header. Each width starts at 3, which keeps the separator at five dashes or more, and then
  // grows to the longest cell in its column.
  std::vector<size_t> widths(table.front().size(), 3);
  for (const auto& row : table) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    out << "|";
    for (size_t c = 0; c < cells.size(); ++c) {
      // Each cell gets one space on each side and is padded to its column width. For example,
      // "cube" in a width-6 column is written as "| cube   |".
      out << " " << cells[c] << std::string(widths[c] - cells[c].size(), ' ') << " |";
    }
    out << "\n";
  };
  line(table.front());
  out << "|";
  // The separator gives each column width + 2 dashes to span the padding spaces, which makes the
  // output a Markdown table.
  for (size_t width : widths) out << std::string(width + 2, '-') << "|";
  out << "\n";
  // Data rows follow the separator, so a table with only a header renders as two lines.
  for (size_t r = 1; r < table.size(); ++r) line(table[r]);
}

// Each line of `text` indented by four spaces: a Markdown code block.
void renderCode(std::ostream& out, const std::string& text) {
  // std::getline drops each newline and the loop writes it back. A trailing newline in `text` adds
  // no empty line, and an empty text writes nothing.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) out << "    " << line << "\n";
}

}  // namespace

// The vector is built on the first call as a function-local static, which C++ initialises only
// once even when callers run concurrently. It is never changed afterwards, so references into it
// stay valid for the rest of the program.
const std::vector<ModuleHelp>& moduleHelp() {
  static const std::vector<ModuleHelp> modules = {
      graphportHelp(),
      cubecleanHelp(),
      posfitHelp(),
      sumfitHelp(),
      pipeHelp("strictpipe", 25, "double", "ref_"),
      pipeHelp("quickpipe", 23, "single", "approx_"),
  };
  return modules;
}

// A linear search in README order. It returns a pointer into the static vector, which stays valid,
// or null when no entry has exactly that name (letter case counts).
const ModuleHelp* findModuleHelp(const std::string& name) {
  for (const ModuleHelp& help : moduleHelp()) {
    if (help.name == name) return &help;
  }
  return nullptr;
}

// Sections come in a fixed order: heading, summary, usage block, argument and result tables,
// limits as a bullet list, notes as paragraphs, and the example block.
std::string renderModuleHelp(const ModuleHelp& help) {
  std::ostringstream out;
  out << "### " << help.name << "\n\n" << help.summary << "\n\n";
  renderCode(out, help.usage);
  out << "\nArguments:\n\n";
  renderTable(out, help.arguments);
  out << "\nResults:\n\n";
  renderTable(out, help.results);
  out << "\nLimits and errors:\n\n";
  for (const std::string& limit : help.limits) out << "- " << limit << "\n";
  // Both branches end the limits list with a blank line. With notes, each note also ends in its
  // own blank line, so the example heading stays separated either way.
  if (!help.notes.empty()) {
    out << "\n";
    for (const std::string& note : help.notes) out << note << "\n\n";
  } else {
    out << "\n";
  }
  out << "Example:\n\n";
  renderCode(out, help.example);
  // renderCode ends every line with a newline, so a non-empty example makes the whole text end in
  // one.
  return out.str();
}

}  // namespace velmar::tools

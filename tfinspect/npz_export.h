// Export of a checkpoint's numeric variables into one .npz file: a zip
// archive of stored (uncompressed) .npy entries named "<path>.npy", as
// numpy's savez writes it.  Entries are streamed from the shards while the
// archive is written, so memory stays near one buffer (near the largest
// partitioned variable when there are any).
#ifndef TFINSPECT_NPZ_EXPORT_H_
#define TFINSPECT_NPZ_EXPORT_H_

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tfinspect/checkpoint.h"
#include "tfinspect/tensor_stream.h"

namespace tfinspect {

struct ExportOptions {
  OutputOptions output;
  // Variables whose path or key this matches anywhere are left out.
  std::optional<std::regex> exclude;
};

struct ExportSummary {
  std::vector<std::string> written;      // paths, in archive order
  std::vector<std::string> excluded;     // by the pattern
  std::vector<std::string> notNumeric;   // strings and other types numpy lacks
  std::vector<std::string> unsafeNames;  // paths that would leave the folder an archive is
                                         // extracted into (see safeEntryName)
  int64_t bytes = 0;                     // .npy bytes written
};

// Whether a variable's path may name an archive entry: not empty, no NUL or
// backslash (a separator to some extractors), and no empty, "." or ".."
// component (so no leading "/").  A checkpoint's paths are untrusted
// text; an entry named "../x" or "/x" could be written outside the folder
// by a careless extractor.
bool safeEntryName(const std::string& path);

// Writes the archive at `path`; a failed export leaves no file there (an
// existing one stays as it was).  Throws Error(kWriteFailed) or the error
// reading a variable raised.
ExportSummary exportNpz(Checkpoint& checkpoint, const std::string& path,
                        const ExportOptions& options);

}  // namespace tfinspect

#endif  // TFINSPECT_NPZ_EXPORT_H_

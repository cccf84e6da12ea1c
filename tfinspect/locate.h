// Finding the files behind the paths users give: a checkpoint's index file
// and a SavedModel's saved_model.pb.  Stateless; any thread.
#ifndef TFINSPECT_LOCATE_H_
#define TFINSPECT_LOCATE_H_

#include <string>

namespace tfinspect {

// The index file of the checkpoint at `path`, which may be
// - the index file itself ("model.ckpt-1000.index"),
// - the prefix TensorFlow names checkpoints by (".../variables/variables"),
// - a checkpoint folder whose "checkpoint" state file names the latest
//   checkpoint (model_checkpoint_path, relative to the folder or absolute),
// - a SavedModel folder (its variables/variables.index).
// Throws Error(kNotFound) saying what was looked for.
std::string locateCheckpointIndex(const std::string& path);

// The saved_model.pb of a SavedModel folder, or `path` itself when it is a
// file.  Throws Error(kNotFound).
std::string locateSavedModel(const std::string& path);

// The latest checkpoint prefix named by the text of a "checkpoint" state
// file (its model_checkpoint_path line, with C escapes undone); empty when
// there is none.
std::string latestCheckpointPrefix(const std::string& stateText);

}  // namespace tfinspect

#endif  // TFINSPECT_LOCATE_H_

// The format-specific readers behind SceneReader::open (internal to scene/).
#ifndef VELMAR_SCENE_SCENE_FORMATS_H_
#define VELMAR_SCENE_SCENE_FORMATS_H_

#include <memory>
#include <string>

#include "scene/scene_reader.h"

namespace velmar::scene {

std::unique_ptr<SceneReader> openGdalScene(const std::string& path);
std::unique_ptr<SceneReader> openNpyScene(const std::string& path);

// Adapts a subclass constructor to SceneReader's protected one.
class SceneReaderBase : public SceneReader {
 protected:
  using SceneReader::SceneReader;
};

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_SCENE_FORMATS_H_

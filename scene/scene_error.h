// The error every scene operation raises for bad input or a failed write:
// an identifier ("velmar-scene:<reason>") and a message for the user.
#ifndef VELMAR_SCENE_SCENE_ERROR_H_
#define VELMAR_SCENE_SCENE_ERROR_H_

#include <stdexcept>
#include <string>

namespace velmar::scene {

class SceneError : public std::runtime_error {
 public:
  SceneError(const std::string& reason, const std::string& message)
      : std::runtime_error(message), identifier_("velmar-scene:" + reason) {}
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_SCENE_ERROR_H_

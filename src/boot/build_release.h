#pragma once

// The release steps of a build in progress: what a build started (language
// servers, the skill store and its watching) is given back, newest first,
// when the build fails before a controller takes them over.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tw::control {
class Controller;
}  // namespace tw::control

namespace tw::boot {

class buildRelease {
 public:
  // The steps run unless `controller` holds a controller when this goes.
  explicit buildRelease(const std::shared_ptr<control::Controller>& controller) : controller_(controller) {}
  buildRelease(const buildRelease&) = delete;
  buildRelease& operator=(const buildRelease&) = delete;
  ~buildRelease() {
    if (controller_) return;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

  void Add(std::function<void()> step) {
    if (step) steps_.push_back(std::move(step));
  }

 private:
  const std::shared_ptr<control::Controller>& controller_;
  std::vector<std::function<void()>> steps_;
};

}  // namespace tw::boot

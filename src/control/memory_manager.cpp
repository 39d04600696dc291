// The session's memory in the controller: the memory set the session's
// prompt blocks come from, reloaded after every memory change, and the
// controller as the memory queue of the tools that change it.

#include <mutex>

#include "agent/agent.h"
#include "control/controller.h"
#include "memory/set.h"

namespace tw::control {

namespace {

// The agent's memory queue: the controller, held weakly so that the agent
// keeps no controller alive.
class memoryQueueForwarder final : public memory::Queue {
 public:
  explicit memoryQueueForwarder(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  void QueueMemory(std::string_view note) override {
    if (std::shared_ptr<Controller> c = c_.lock()) c->QueueMemory(note);
  }
  bool ClaimAutoMemoryWrite(std::string_view raw_arguments) override {
    std::shared_ptr<Controller> c = c_.lock();
    return c && c->ClaimAutoMemoryWrite(raw_arguments);
  }

 private:
  std::weak_ptr<Controller> c_;
};

}  // namespace

std::shared_ptr<const memory::Set> memoryManager::current() const {
  std::lock_guard lock(mu_);
  return set_;
}

void memoryManager::install(std::shared_ptr<const memory::Set> set) {
  std::lock_guard write(write_mu_);
  std::lock_guard lock(mu_);
  set_ = std::move(set);
}

void memoryManager::reload() {
  std::lock_guard write(write_mu_);
  std::shared_ptr<const memory::Set> old = current();
  if (!old) return;
  // The same directories, the store found afresh from them.
  std::shared_ptr<const memory::Set> fresh = memory::Load(old->cwd, old->user_dir, std::nullopt, old->docs_dir);
  std::lock_guard lock(mu_);
  set_ = std::move(fresh);
}

void Controller::QueueMemory(std::string_view note) {
  // The next model request shows the change through the reloaded set; the
  // note itself goes in front of the next composed input.
  memory_.queueNote(note);
  memory_.reload();
}

bool Controller::ClaimAutoMemoryWrite(std::string_view args) {
  return memory_.claimAutoWrite(args);
}

std::shared_ptr<const memory::Set> Controller::Memory() const {
  return memory_.current();
}

void Controller::installMemoryQueue() {
  if (executor_) executor_->SetMemoryQueue(std::make_shared<memoryQueueForwarder>(weak_from_this()));
}

}  // namespace tw::control

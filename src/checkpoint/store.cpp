#include "checkpoint/store.h"

#include <mutex>
#include <shared_mutex>

namespace tw::checkpoint {
namespace {

// The default store: the barrier only.
class barrierStore : public Store {
 public:
  void SetSessionID(std::string_view id) override {
    std::lock_guard l(mu_);
    session_id_ = std::string(id);
  }
  Error FreezeSnapshot(const std::function<Error()>& fn) override {
    std::unique_lock barrier(barrier_, std::try_to_lock);
    if (!barrier.owns_lock()) return Error::New("file checkpoints have an active writer or rewind");
    std::lock_guard l(mu_);
    return fn ? fn() : Error();
  }

 private:
  std::shared_mutex barrier_;
  std::mutex mu_;
  std::string session_id_;  // guarded by mu_
};

std::mutex& factoryMu() {
  static std::mutex mu;
  return mu;
}
StoreFactory& factory() {
  static StoreFactory f;
  return f;
}

}  // namespace

void SetStoreFactory(StoreFactory f) {
  std::lock_guard l(factoryMu());
  factory() = std::move(f);
}

std::shared_ptr<Store> New(std::string_view dir, std::string_view workspace_root, const Options& options) {
  StoreFactory f;
  {
    std::lock_guard l(factoryMu());
    f = factory();
  }
  if (f) {
    if (auto s = f(dir, workspace_root, options)) return s;
  }
  return std::make_shared<barrierStore>();
}

}  // namespace tw::checkpoint

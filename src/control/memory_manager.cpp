// The session's memory in the controller: the memory set the session's
// prompt blocks come from, reloaded after every memory change, and the
// controller as the memory queue of the tools that change it.

#include <mutex>
#include <optional>

#include "agent/agent.h"
#include "base/strings.h"
#include "control/controller.h"
#include "memory/memory.h"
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

namespace {

// The store to load a set again with: the set's own when it was given
// explicitly (a team seat's, a namespace's), none when it is the one derived
// from the set's directories, so that it is derived again.
std::optional<memory::Store> reloadStore(const memory::Set& set) {
  if (set.store.dir.empty() && set.store.global_dir.empty()) return std::nullopt;
  const memory::Store derived = memory::StoreFor(set.user_dir, set.cwd);
  if (derived.dir == set.store.dir && derived.global_dir == set.store.global_dir) return std::nullopt;
  return set.store;
}

std::shared_ptr<const memory::Set> loadAgain(const memory::Set& set) {
  return memory::Load(set.cwd, set.user_dir, reloadStore(set), set.docs_dir);
}

}  // namespace

void memoryManager::reload() {
  std::lock_guard write(write_mu_);
  std::shared_ptr<const memory::Set> old = current();
  if (!old) return;
  std::shared_ptr<const memory::Set> fresh = loadAgain(*old);
  std::lock_guard lock(mu_);
  set_ = std::move(fresh);
}

void memoryManager::applyWrite(const memory::Set& written, std::string_view note) {
  // The fresh set is loaded before mu_ is taken: readers never wait for disk.
  std::shared_ptr<const memory::Set> fresh = loadAgain(written);
  std::string n(note);
  std::lock_guard lock(mu_);
  if (!n.empty()) notes_.push_back(std::move(n));
  set_ = std::move(fresh);
}

Result<std::string> memoryManager::quickAdd(std::string_view scope, std::string_view note) {
  std::lock_guard write(write_mu_);
  std::shared_ptr<const memory::Set> set = current();
  if (!set) return std::string();
  const std::string path = set->DocPath(scope);
  if (path.empty()) return Errorf("no target file for memory scope %q", scope);
  TW_TRY(memory::AppendDoc(path, note));
  applyWrite(*set, note);
  return path;
}

Result<std::string> memoryManager::saveDoc(std::string_view path, std::string_view content) {
  std::lock_guard write(write_mu_);
  std::shared_ptr<const memory::Set> set = current();
  if (!set) return std::string();
  TW_ASSIGN_OR_RETURN(std::string written, set->WriteDoc(path, content));
  applyWrite(*set, "Memory file " + std::string(path) + " was just edited. Its current contents:\n" +
                       std::string(TrimSpace(content)));
  return written;
}

Result<std::string> memoryManager::saveMemory(const memory::Memory& m) {
  std::lock_guard write(write_mu_);
  std::shared_ptr<const memory::Set> set = current();
  if (!set) return std::string();
  TW_ASSIGN_OR_RETURN(memory::SaveResult saved, set->store.SaveWithOptions(memory::SaveOptions{}, m));
  applyWrite(*set, "");
  return saved.path;
}

Error memoryManager::forget(std::string_view ref) {
  std::lock_guard write(write_mu_);
  std::shared_ptr<const memory::Set> set = current();
  if (!set) return Error();
  Result<std::string> archived = set->store.Archive(ref);
  if (!archived.ok()) return archived.error();
  applyWrite(*set, "");
  return Error();
}

Result<memory::Memory> memoryManager::restore(std::string_view ref, int revision) {
  std::lock_guard write(write_mu_);
  std::shared_ptr<const memory::Set> set = current();
  if (!set) return Error::New("memory unavailable");
  TW_ASSIGN_OR_RETURN(memory::SaveResult saved, set->store.Restore(ref, revision));
  applyWrite(*set, "");
  return saved.memory;
}

Result<memory::Memory> memoryManager::restoreArchived(std::string_view archive_path) {
  std::lock_guard write(write_mu_);
  std::shared_ptr<const memory::Set> set = current();
  if (!set) return Error::New("memory unavailable");
  TW_ASSIGN_OR_RETURN(memory::SaveResult saved, set->store.RestoreArchived(archive_path));
  applyWrite(*set, "");
  return saved.memory;
}

std::vector<memory::Memory> memoryManager::revisions(std::string_view ref) const {
  std::shared_ptr<const memory::Set> set = current();
  if (!set) return {};
  return set->store.Revisions(ref);
}

memory::RecallResult memoryManager::recall(std::string_view text) {
  std::shared_ptr<const memory::Set> set = current();
  memory::RecallResult r = memory::AutoRecall(set.get(), text);
  setLastRecall(std::make_shared<memory::RecallResult>(r));
  return r;
}

void Controller::QueueMemory(std::string_view note) {
  // A memory tool's own change: the model made it and knows it, so only the
  // set is reloaded (the next request shows it); no note is queued.
  (void)note;
  memory_.reload();
}

bool Controller::ClaimAutoMemoryWrite(std::string_view args) {
  return memory_.claimAutoWrite(args);
}

std::shared_ptr<const memory::Set> Controller::Memory() const {
  return memory_.current();
}

Result<std::string> Controller::QuickAdd(std::string_view scope, std::string_view note) {
  return memory_.quickAdd(scope, note);
}

Result<std::string> Controller::SaveDoc(std::string_view path, std::string_view content) {
  return memory_.saveDoc(path, content);
}

Result<std::string> Controller::SaveMemory(const memory::Memory& m) {
  return memory_.saveMemory(m);
}

Error Controller::ForgetMemory(std::string_view ref) {
  return memory_.forget(ref);
}

std::vector<memory::Memory> Controller::MemoryRevisions(std::string_view ref) const {
  return memory_.revisions(ref);
}

Result<memory::Memory> Controller::RestoreMemory(std::string_view ref, int revision) {
  return memory_.restore(ref, revision);
}

Result<memory::Memory> Controller::RestoreArchivedMemory(std::string_view archive_path) {
  return memory_.restoreArchived(archive_path);
}

void Controller::installMemoryQueue() {
  if (executor_) executor_->SetMemoryQueue(std::make_shared<memoryQueueForwarder>(weak_from_this()));
}

}  // namespace tw::control

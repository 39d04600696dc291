#include "skill/skillwatch/helper_client.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/lock_rank.h"
#include "base/sync.h"
#include "fileutil/unique_fd.h"
#include "proc/command.h"
#include "skill/skillwatch/back_end.h"
#include "skill/skillwatch/frame.h"
#include "skill/skillwatch/helper.h"

extern char** environ;

namespace tw::skill::skillwatch {

namespace {

constexpr auto kReplyTimeout = std::chrono::seconds(5);
constexpr auto kReplayBudget = std::chrono::seconds(5);
constexpr auto kShutdownWait = std::chrono::seconds(1);
constexpr auto kRestartWindow = std::chrono::seconds(30);
constexpr size_t kRestartsPerWindow = 2;

const char* const kHelperStopped = "watch helper stopped";

class execHelper final : public helperProcess {
 public:
  execHelper(proc::Cmd cmd, fileutil::UniqueFd in, fileutil::UniqueFd out)
      : cmd_(std::move(cmd)), in_(std::move(in)), out_(std::move(out)) {}
  void Kill() override { (void)cmd_.process().Signal(SIGKILL); }
  int Stdin() override { return in_.get(); }
  int Stdout() override { return out_.get(); }
  Error Wait() override { return cmd_.process().Wait(); }
  pid_t Pid() const override { return cmd_.process().Pid(); }

 private:
  proc::Cmd cmd_;
  fileutil::UniqueFd in_, out_;
};

// Writes one frame with SIGPIPE held back on this thread, so that a child
// that is gone makes the write fail with EPIPE rather than end the process
// when nothing ignores the signal.
Error writeFrameNoSigpipe(int fd, const frame& f) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  const bool blocked = pthread_sigmask(SIG_BLOCK, &pipeSet, &old) == 0;
  Error err = writeFrame(fd, f);
  if (blocked) {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
      timespec zero{0, 0};
      (void)sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return err;
}

// One started child. `serial` tells the children of one client apart.
struct child {
  uint64_t serial = 0;
  std::unique_ptr<helperProcess> proc;
  Notification ended;  // its reader has seen the end of its output and reaped it
};

// A waiting registration's reply: set once.
struct replySlot {
  uint64_t owner = 0;  // serial of the child the register frame went to
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  Error err;

  void put(Error e) {
    std::lock_guard l(mu);
    if (set) return;
    set = true;
    err = std::move(e);
    cv.notify_all();
  }
  bool waitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return set; });
  }
};

struct activeRegistration {
  uint64_t rootGen = 0;
  std::vector<std::string> dirs;
};

class helperClient final : public Backend {
 public:
  helperClient(BackendHost& svc, HelperStartFunc start) : svc_(svc), start_(std::move(start)) {
    if (!start_) start_ = defaultHelperCommand;
    spawn();
  }
  ~helperClient() override { (void)close(); }

  Error registerDirs(uint64_t id, uint64_t gen, const std::string&, const std::vector<std::string>& dirs) override {
    return registerWith(id, gen, dirs, false);
  }

  void cancel(uint64_t id) override {
    std::shared_ptr<child> c;
    {
      std::lock_guard l(mu_);
      active_.erase(id);
      c = proc_;
    }
    if (c) (void)send(c, frame{kindCancel, id, 0, 0, {}, {}});
  }

  Error close() override {
    std::shared_ptr<child> c;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      c = std::move(proc_);
    }
    if (c) {
      // The shutdown frame goes out on its own thread: a child that does
      // not read could hold the write, and the kill below ends that too.
      std::jthread shutdown([this, c] { (void)send(c, frame{kindShutdown, 0, 0, 0, {}, {}}); });
      if (!c->ended.WaitFor(kShutdownWait)) c->proc->Kill();
      shutdown.join();
      c->ended.Wait();
    }
    joinAll();
    return {};
  }

  uint64_t physicalWatches() override {
    std::lock_guard l(mu_);
    uint64_t n = 0;
    for (const auto& [id, reg] : active_) n += reg.dirs.size();
    return n;
  }

 private:
  template <class F>
  void startTask(F fn) {
    std::vector<std::jthread> done;
    std::lock_guard l(tasksMu_);
    for (uint64_t id : finished_) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      done.push_back(std::move(it->second));
      tasks_.erase(it);
    }
    finished_.clear();
    const uint64_t id = nextTask_++;
    tasks_.emplace(id, std::jthread([this, id, fn = std::move(fn)]() mutable {
                     fn();
                     std::lock_guard l(tasksMu_);
                     finished_.push_back(id);
                   }));
    // These have marked themselves finished; they only return.
    for (auto& t : done) t.join();
  }

  void joinAll() {
    for (;;) {
      std::map<uint64_t, std::jthread> all;
      {
        std::lock_guard l(tasksMu_);
        all.swap(tasks_);
        finished_.clear();
      }
      if (all.empty()) return;
      for (auto& [id, t] : all) t.join();
    }
  }

  // Sends a registration and waits for its reply. A replayed one that was
  // cancelled while it was on its way is taken back from the child.
  Error registerWith(uint64_t id, uint64_t gen, const std::vector<std::string>& dirs, bool replaying) {
    auto slot = std::make_shared<replySlot>();
    std::shared_ptr<child> c;
    {
      std::lock_guard l(mu_);
      if (unusable_ || closed_ || !proc_) return Error::New(kHelperStopped);
      c = proc_;
      slot->owner = c->serial;
      confirm_[id] = slot;
    }
    if (Error err = send(c, frame{kindRegister, id, gen, 0, dirs, {}})) {
      takeSlot(id, slot);
      processDied(c);
      return err;
    }
    if (!slot->waitFor(kReplyTimeout)) {
      takeSlot(id, slot);
      startTask([this] { restart(); });
      return Error::New("helper registration timed out after 5s");
    }
    if (slot->err) return slot->err;
    bool takeBack = false;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      takeBack = replaying && active_.count(id) == 0;
      if (!takeBack) active_[id] = {gen, dirs};
    }
    if (takeBack) (void)send(c, frame{kindCancel, id, 0, 0, {}, {}});
    return {};
  }

  Error send(const std::shared_ptr<child>& c, const frame& f) {
    std::lock_guard l(writeMu_);
    return writeFrameNoSigpipe(c->proc->Stdin(), f);
  }

  // Takes the reply slot of `id` out of the table when it is still `slot`.
  void takeSlot(uint64_t id, const std::shared_ptr<replySlot>& slot) {
    std::lock_guard l(mu_);
    if (auto it = confirm_.find(id); it != confirm_.end() && it->second == slot) confirm_.erase(it);
  }

  // Hands a reply of child `c` to the registration waiting for it; a reply
  // meant for another child's frame (one already replaced) is dropped.
  void resolve(const child& c, uint64_t id, Error err) {
    std::shared_ptr<replySlot> slot;
    {
      std::lock_guard l(mu_);
      auto it = confirm_.find(id);
      if (it == confirm_.end() || it->second->owner != c.serial) return;
      slot = std::move(it->second);
      confirm_.erase(it);
    }
    slot->put(std::move(err));
  }

  void spawn() {
    Result<std::unique_ptr<helperProcess>> started = start_(Background());
    if (!started.ok()) {
      svc_.warnf("skillwatch: helper start failed: " + started.error().Message() + "\n");
      markUnavailable();
      return;
    }
    auto c = std::make_shared<child>();
    c->proc = std::move(*started);
    bool closed;
    {
      std::lock_guard l(mu_);
      c->serial = ++serial_;
      closed = closed_;
      if (!closed) proc_ = c;
    }
    // A client closed meanwhile kills the child; its reader still reaps it.
    if (closed) c->proc->Kill();
    startTask([this, c] { readLoop(c); });
  }

  void readLoop(std::shared_ptr<child> c) {
    for (;;) {
      Result<frame> f = readFrame(c->proc->Stdout());
      if (!f.ok()) break;
      switch (f->Kind) {
        case kindOK:
          resolve(*c, f->ID, Error());
          break;
        case kindEvent:
          svc_.eventArrived(f->ID, f->RootGen, static_cast<Op>(f->Op));
          break;
        case kindError:
          if (f->ID != 0) resolve(*c, f->ID, Error::New(f->Msg));
          break;
        default:
          break;
      }
    }
    // A bad frame leaves the child running: it counts as dead all the same.
    c->proc->Kill();
    (void)c->proc->Wait();
    c->ended.Notify();
    processDied(c);
  }

  // Child `c` is gone: its waiting registrations fail and, when it was the
  // current child, a new one takes its place.
  void processDied(const std::shared_ptr<child>& c) {
    std::vector<std::shared_ptr<replySlot>> slots;
    bool current = false;
    {
      std::lock_guard l(mu_);
      if (proc_ == c) {
        proc_.reset();
        current = true;
      }
      for (auto it = confirm_.begin(); it != confirm_.end();) {
        if (it->second->owner == c->serial) {
          slots.push_back(std::move(it->second));
          it = confirm_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& s : slots) s->put(Error::New(kHelperStopped));
    if (current) restart();
  }

  void restart() {
    std::shared_ptr<child> old;
    {
      std::unique_lock l(mu_);
      if (closed_ || unusable_ || restarting_) return;
      const auto now = std::chrono::steady_clock::now();
      while (!restarts_.empty() && now - restarts_.front() > kRestartWindow) restarts_.pop_front();
      if (restarts_.size() >= kRestartsPerWindow) {
        l.unlock();
        markUnavailable();
        return;
      }
      restarts_.push_back(now);
      restarting_ = true;
      old = std::move(proc_);
    }
    // Its reader sees the end, fails what waited on it and reaps it.
    if (old) old->proc->Kill();
    svc_.helperRestarted();
    spawn();
    replay();
    bool again = false;
    {
      std::lock_guard l(mu_);
      restarting_ = false;
      again = !proc_ && !unusable_ && !closed_;
    }
    // The new child died during the replay.
    if (again) startTask([this] { restart(); });
  }

  void replay() {
    std::map<uint64_t, activeRegistration> regs;
    bool unusable;
    {
      std::lock_guard l(mu_);
      regs = active_;
      unusable = unusable_;
    }
    if (unusable) {
      svc_.helperDied();
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kReplayBudget;
    for (const auto& [id, reg] : regs) {
      if (std::chrono::steady_clock::now() > deadline || registerWith(id, reg.rootGen, reg.dirs, true)) {
        svc_.helperDied();
        return;
      }
    }
  }

  void markUnavailable() {
    {
      std::lock_guard l(mu_);
      if (unusable_) return;
      unusable_ = true;
    }
    svc_.helperDied();
  }

  BackendHost& svc_;
  HelperStartFunc start_;
  Mutex mu_{"skillwatch.helperClient.mu", LockRank::kSkillWatchBackend};
  // Guarded by mu_.
  std::shared_ptr<child> proc_;
  uint64_t serial_ = 0;
  std::map<uint64_t, activeRegistration> active_;
  std::deque<std::chrono::steady_clock::time_point> restarts_;
  bool unusable_ = false;
  bool closed_ = false;
  bool restarting_ = false;
  std::map<uint64_t, std::shared_ptr<replySlot>> confirm_;
  // One whole frame at a time to a child; never held with mu_, nothing is
  // taken under it.
  std::mutex writeMu_;

  // The readers and the restart tasks.
  std::mutex tasksMu_;
  std::map<uint64_t, std::jthread> tasks_;  // guarded by tasksMu_
  std::vector<uint64_t> finished_;          // guarded by tasksMu_
  uint64_t nextTask_ = 1;                   // guarded by tasksMu_
};

}  // namespace

Result<std::unique_ptr<helperProcess>> defaultHelperCommand(const Context& ctx) {
  (void)ctx;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::New("watch helper: the running executable has no path");
  std::string exe(buf, static_cast<size_t>(n));
  if (exe.empty() || exe[0] != '/') return Error::New("watch helper: the running executable has no absolute path");

  proc::Cmd cmd;
  cmd.path = exe;
  cmd.args = {exe};
  // The marker replaces any value it had: a child that read an earlier
  // entry would run as the whole program instead of the helper.
  const std::string prefix = std::string(kHelperEnv) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + "1");
  cmd.env = std::move(env);
  cmd.stderr_to = proc::OutputSpec::Inherit();
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd in, cmd.StdinPipe());
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd out, cmd.StdoutPipe());
  TW_TRY(cmd.Start());
  return std::unique_ptr<helperProcess>(new execHelper(std::move(cmd), std::move(in), std::move(out)));
}

std::unique_ptr<Backend> newHelperClient(BackendHost& svc, HelperStartFunc start) {
  return std::make_unique<helperClient>(svc, std::move(start));
}

}  // namespace tw::skill::skillwatch

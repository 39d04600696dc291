#include "persistentshell/manager.h"

#include "base/crypto.h"
#include "persistentshell/session.h"
#include "shellrun/foreground.h"

namespace tw::persistentshell {

const Error kErrUnavailable = Error::Sentinel("persistent shell unavailable");

namespace {

constexpr Duration kStartupFailureLife = std::chrono::seconds(30);

const ContextKey<std::shared_ptr<Manager>> kManagerKey{"persistentshell.Manager"};

Result FailResult(std::string_view phase, Error err) {
  Result r;
  r.state = shellrun::kStateFailed;
  r.failure_phase = std::string(phase);
  if (const StartupError* startup = As<StartupError>(err)) r.output = startup->output;
  r.err = std::move(err);
  return r;
}

Error ManagerClosed() {
  return Errorf("%w: manager closed", kErrUnavailable);
}

}  // namespace

Error MakeStartupError(std::string output, Error cause) {
  std::string text = "persistent shell startup failed; requested command was not run: " + cause.Message();
  return Error::Typed(StartupError{std::move(output), cause}, std::move(text), {cause});
}

std::string Fingerprint(const Request& req) {
  std::string data;
  for (const std::string& a : req.argv) {
    data += a;
    data += '\0';
  }
  data += '\x01';
  data += req.dir;
  data += '\x01';
  for (const std::string& e : req.env) {
    data += e;
    data += '\0';
  }
  data += '\x01';
  data += sandbox::String(req.shell.kind);
  return Sha256Hex(data);
}

// ---------------------------------------------------------------------------
// Manager

Manager::Manager(Clock& clock) : clock_(clock) {}

Manager::~Manager() {
  std::shared_ptr<Session> live;
  {
    std::lock_guard lock(mu_);
    live = std::move(live_);
  }
  if (live) live->MarkClosed();
}

void Manager::Retain() {
  std::lock_guard lock(mu_);
  if (!sealed_) ++owners_;
}

void Manager::Release() {
  std::shared_ptr<Session> live;
  {
    std::lock_guard lock(mu_);
    if (owners_ > 0) --owners_;
    if (owners_ != 0) return;
    sealed_ = true;
    live = std::move(live_);
  }
  if (live) live->MarkClosed();
}

bool Manager::Sealed() const {
  std::lock_guard lock(mu_);
  return sealed_;
}

void Manager::Rotate() {
  std::shared_ptr<Session> live;
  {
    std::lock_guard lock(mu_);
    if (sealed_) return;
    live = std::move(live_);
    startup_failure_ = Error();
    startup_fingerprint_.clear();
  }
  if (live) live->MarkClosed();
}

std::map<std::string, uint64_t> Manager::Diagnostics() const {
  return {{"started", started_.load()},
          {"startupFailed", startup_failed_.load()},
          {"completionMissing", completion_missing_.load()},
          {"timedOut", timed_out_.load()},
          {"reset", reset_.load()}};
}

std::shared_ptr<Session> Manager::SessionFor(const Request& req, Error* err) {
  std::string fp = Fingerprint(req);
  std::unique_lock lock(mu_);
  if (sealed_ || owners_ <= 0) {
    *err = ManagerClosed();
    return nullptr;
  }
  if (startup_failure_ && startup_fingerprint_ == fp && clock_.Monotonic() - startup_failed_at_ < kStartupFailureLife) {
    *err = startup_failure_;
    return nullptr;
  }
  if (live_ && live_->fingerprint() != fp) {
    std::shared_ptr<Session> old = std::move(live_);
    lock.unlock();
    old->MarkClosed();
    lock.lock();
    if (sealed_ || owners_ <= 0) {
      *err = ManagerClosed();
      return nullptr;
    }
  }
  if (live_ && live_->fingerprint() == fp) return live_;
  lock.unlock();

  tw::Result<std::shared_ptr<Session>> started =
      req.shell.kind == sandbox::ShellKind::kPowerShell ? StartPowerShell(req, fp) : StartPOSIXSession(req, fp);
  if (!started.ok()) {
    if (As<StartupError>(started.error()) != nullptr) {
      lock.lock();
      startup_failure_ = started.error();
      startup_fingerprint_ = fp;
      startup_failed_at_ = clock_.Monotonic();
    }
    *err = started.error();
    return nullptr;
  }
  std::shared_ptr<Session> fresh = *started;
  lock.lock();
  if (sealed_ || owners_ <= 0) {
    lock.unlock();
    fresh->MarkClosed();
    *err = ManagerClosed();
    return nullptr;
  }
  if (live_) {
    std::shared_ptr<Session> existing = live_;
    lock.unlock();
    fresh->MarkClosed();
    return existing;
  }
  live_ = fresh;
  return fresh;
}

void Manager::Drop(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(mu_);
    if (live_ == s) live_ = nullptr;
  }
  s->MarkClosed();
}

Result Manager::Run(const Context& ctx, const Request& req) {
  std::lock_guard run_lock(run_mu_);
  Error err;
  std::shared_ptr<Session> s = SessionFor(req, &err);
  if (!s) {
    ++startup_failed_;
    return FailResult(shellrun::kPhaseLaunch, err);
  }
  Result r = s->powershell ? RunPowerShell(ctx, *s, req) : RunPOSIX(ctx, *s, req);
  if (r.started) ++started_;
  if (r.started && !r.exit_code_known) ++completion_missing_;
  if (r.timed_out) ++timed_out_;
  if (r.shell_died || r.timed_out || r.canceled) {
    ++reset_;
    Drop(s);
    r.reset = true;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Free functions

std::shared_ptr<Manager> New() {
  return std::make_shared<Manager>();
}

std::shared_ptr<Manager> OrNew(std::shared_ptr<Manager> m) {
  return m ? std::move(m) : New();
}

Context WithManager(const Context& ctx, std::shared_ptr<Manager> m) {
  if (!m) return ctx;
  return tw::WithValue(ctx, kManagerKey, std::move(m));
}

std::shared_ptr<Manager> FromContext(const Context& ctx) {
  const std::shared_ptr<Manager>* m = ctx.Value(kManagerKey);
  return m ? *m : nullptr;
}

Result RunOn(Manager* m, const Context& ctx, const Request& req) {
  if (m == nullptr) return FailResult(shellrun::kPhaseLaunch, Errorf("%w: manager is nil", kErrUnavailable));
  return m->Run(ctx, req);
}

std::vector<std::string> InteractiveArgv(const sandbox::Shell& shell) {
  return InteractiveArgvForOS(shell.kind, shell.path, sandbox::SystemName());
}

}  // namespace tw::persistentshell

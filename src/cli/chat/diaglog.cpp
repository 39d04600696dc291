// The diagnostic log file of a chat run: its place under the data home, the
// rotating file, the milestones, pruning of old runs, and handing the
// process-wide structured logger to the file for the life of the chat. Also
// the log of a headless run, made at its first line.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "base/humanize.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/chat/diagnostics.h"
#include "secrets/mask.h"

namespace tw::cli::chat {

namespace {

constexpr auto kKeepLogs = std::chrono::hours(24 * 7);

// The structured logger's lines, masked, into the diagnostic log.
class diagLogSink : public log::Sink {
 public:
  explicit diagLogSink(std::shared_ptr<rotatingDiagnosticLog> file) : file_(std::move(file)) {}
  void Write(const log::Entry&, std::string_view line) override {
    if (!file_) return;
    std::string masked = secrets::Masker().String(line);
    masked += '\n';
    file_->Write(masked);
  }

 private:
  std::shared_ptr<rotatingDiagnosticLog> file_;
};

bool mkdirAll(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !mkdirAll(dir.substr(0, slash))) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ---- the shutdown completion

void tuiShutdownCompletion::complete() {
  uint32_t pending = 0;
  if (!state.compare_exchange_strong(pending, 1)) return;
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

bool tuiShutdownCompletion::claim() {
  uint32_t pending = 0;
  return state.compare_exchange_strong(pending, 2);
}

bool tuiShutdownCompletion::waitDone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done_; });
}

// ---- the rotating file

rotatingDiagnosticLog::rotatingDiagnosticLog(int fd, std::string path, int64_t segment)
    : fd_(fd), path_(std::move(path)), segment_(segment) {}

rotatingDiagnosticLog::~rotatingDiagnosticLog() {
  Close();
}

int64_t rotatingDiagnosticLog::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

size_t rotatingDiagnosticLog::Write(std::string_view chunk) {
  const size_t full = chunk.size();
  std::lock_guard lock(mu_);
  if (fd_ < 0 || chunk.empty()) return full;
  if (static_cast<int64_t>(chunk.size()) > segment_) chunk = chunk.substr(chunk.size() - static_cast<size_t>(segment_));
  if (written_ > 0 && written_ + static_cast<int64_t>(chunk.size()) > segment_) {
    rotateLocked();
    if (fd_ < 0) return full;
  }
  if (!writeAll(fd_, chunk)) {
    ::close(fd_);
    fd_ = -1;
    return full;
  }
  written_ += static_cast<int64_t>(chunk.size());
  return full;
}

void rotatingDiagnosticLog::rotateLocked() {
  ::fsync(fd_);
  ::close(fd_);
  fd_ = -1;
  std::string rotated = path_;
  if (HasSuffix(rotated, ".log")) rotated.resize(rotated.size() - 4);
  rotated += ".prev.log";
  if (::rename(path_.c_str(), rotated.c_str()) != 0) return;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  fd_ = fd;
  written_ = 0;
}

Error rotatingDiagnosticLog::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Error();
  if (::fsync(fd_) != 0) return ErrnoError("fsync", path_, errno);
  return Error();
}

// No flush at close: a process that ends normally leaves its writes to the
// kernel, and the log is diagnostics, not data (the watchdog's heartbeat
// flushes it while the chat runs).
void rotatingDiagnosticLog::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

// ---- start, milestones, close

std::string diagDuration(Duration d) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return FormatDuration(std::chrono::duration_cast<Duration>(ms));
}

void pruneTUIDiagnosticLogs(const std::string& dir, WallTime now) {
  pruneDiagnosticLogs(dir, "cli-tui-", now);
}

void pruneDiagnosticLogs(const std::string& dir, std::string_view prefix, WallTime now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const WallTime cutoff = now - kKeepLogs;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!HasPrefix(name, prefix) || !HasSuffix(name, ".log")) continue;
    const std::string p = dir + "/" + std::string(name);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const WallTime mtime = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < cutoff) ::unlink(p.c_str());
  }
  ::closedir(d);
}

tuiDiagnostics::tuiDiagnostics() = default;

tuiDiagnostics::~tuiDiagnostics() {
  Close();
}

std::shared_ptr<rotatingDiagnosticLog> openDiagnosticLog(std::string_view home, std::string_view prefix, WallTime now) {
  const std::string root(TrimSpace(home));
  if (root.empty()) return nullptr;
  const std::string dir = root + "/logs";
  if (!mkdirAll(dir)) return nullptr;
  ::chmod(dir.c_str(), 0700);
  pruneDiagnosticLogs(dir, prefix, now);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string p = dir + "/" + std::string(prefix) + std::to_string(rd()) + ".log";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_shared<rotatingDiagnosticLog>(fd, p);
    if (errno != EEXIST) break;
  }
  return nullptr;
}

std::shared_ptr<tuiDiagnostics> tuiDiagnostics::start(std::string_view home, const std::function<WallTime()>& now) {
  std::shared_ptr<tuiDiagnostics> d(new tuiDiagnostics());
  if (now) d->nowFn = now;
  const WallTime t = d->nowFn ? d->nowFn() : RealClock().Now();
  d->file_ = openDiagnosticLog(home, "cli-tui-", t);
  if (d->file_) d->path_ = d->file_->path();
  d->logger_ = std::make_shared<diagLogSink>(d->file_);
  d->previous_ = log::SetSink(d->logger_);
  log::SetLevel(log::Level::kInfo);
  {
    std::lock_guard lock(d->mu_);
    d->lastHeartbeat_ = t;
    d->lastHeartbeatSource_ = "diagnostics_started";
  }
  d->Milestone("diagnostics_started");
  return d;
}

void tuiDiagnostics::writeLine(std::string_view line) {
  if (!file_) return;
  std::string masked = secrets::Masker().String(line);
  masked += '\n';
  file_->Write(masked);
}

void tuiDiagnostics::sync() {
  if (file_) (void)file_->Sync();
}

// A milestone is written, not flushed: the start-up path passes several
// before the first request, and the watchdog's heartbeat flushes the log
// once a second (a hang or a kill keeps what was written either way).
void tuiDiagnostics::Milestone(std::string_view name) {
  const WallTime t = nowFn ? nowFn() : RealClock().Now();
  writeLine("milestone=" + std::string(TrimSpace(name)) + " t=" + FormatRFC3339Nano(t));
}

void tuiDiagnostics::StopWatchdog() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mu_);
      phase_ = phaseClosed;
      cancelFn_ = nullptr;
      escalation_.cancelDeadline.reset();
      logfLocked(Sprintf("watchdog_state phase=%s gen=%d source=closed", watchdogPhaseText(phase_), generation_));
    }
    {
      std::lock_guard lock(ticker_mu_);
      stopped_ = true;
      if (ticker_) ticker_->Stop();
    }
    if (watcher_.joinable()) watcher_.join();
  });
}

void tuiDiagnostics::Close() {
  StopWatchdog();
  std::call_once(close_once_, [this] {
    if (logger_) {
      std::shared_ptr<log::Sink> current = log::SetSink(previous_);
      if (current != logger_) log::SetSink(current);  // someone else took over meanwhile
    }
    if (file_) file_->Close();
  });
}

// ---- the log of a headless run

// The lines, masked, into a file made at the first of them.
class runLogCapture::sink : public log::Sink {
 public:
  explicit sink(std::string home) : home_(std::move(home)) {}
  void Write(const log::Entry&, std::string_view line) override {
    std::string masked = secrets::Masker().String(line);
    masked += '\n';
    std::shared_ptr<rotatingDiagnosticLog> file;
    {
      std::lock_guard lock(mu_);
      if (!tried_) {
        tried_ = true;
        file_ = openDiagnosticLog(home_, "run-", RealClock().Now());
      }
      file = file_;
    }
    if (file) file->Write(masked);
  }
  std::string path() const {
    std::lock_guard lock(mu_);
    return file_ ? file_->path() : "";
  }

 private:
  const std::string home_;
  mutable std::mutex mu_;
  bool tried_ = false;                           // guarded by mu_
  std::shared_ptr<rotatingDiagnosticLog> file_;  // guarded by mu_
};

runLogCapture::runLogCapture(std::string_view home) : sink_(std::make_shared<sink>(std::string(home))) {
  previous_ = log::SetSink(sink_);
}

runLogCapture::~runLogCapture() {
  // Another part may have put a sink of its own in place meanwhile.
  std::shared_ptr<log::Sink> current = log::SetSink(previous_);
  if (current != sink_) log::SetSink(std::move(current));
}

std::string runLogCapture::path() const {
  return sink_->path();
}

}  // namespace tw::cli::chat

#include "browser/cdp/launch.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <thread>

#include "base/environment.h"
#include "base/humanize.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "proc/group.h"

namespace tw::browser::cdp {

namespace {

constexpr size_t kStderrLimit = 8192;
constexpr Duration kPortPoll = std::chrono::milliseconds(50);
constexpr Duration kDefaultLaunchTimeout = std::chrono::seconds(30);
constexpr std::string_view kActivePortFile = "DevToolsActivePort";

// The names looked up on the search path, in order.
const std::vector<std::string>& chromeCandidates() {
  static const auto* names =
      new std::vector<std::string>{"google-chrome",    "google-chrome-stable", "chromium",
                                   "chromium-browser", "microsoft-edge",       "microsoft-edge-stable"};
  return *names;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// Whether path (resolved) lies in one of roots (resolved).
bool inside(const std::string& path, const std::vector<std::string>& roots) {
  const std::string real = realPath(path);
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    const std::string r = realPath(root);
    if (real == r || HasPrefix(real, r == "/" ? r : r + "/")) return true;
  }
  return false;
}

// The last non-empty line of text, trimmed.
std::string lastLine(std::string_view text) {
  std::vector<std::string> lines = Split(TrimSpace(text), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!TrimSpace(*it).empty()) return std::string(TrimSpace(*it));
  }
  return "";
}

Result<std::pair<std::string, bool>> userDataDir(std::string_view configured) {
  const std::string dir(TrimSpace(configured));
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("cdp: user data dir %s: %w", dir, Error::New(ec.message()));
    ::chmod(dir.c_str(), 0700);
    return std::pair<std::string, bool>{dir, false};
  }
  std::string pattern = JoinPath(std::filesystem::temp_directory_path().string(), "tarnwick-chrome-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Errorf("cdp: temporary user data dir: %w", ErrnoError("mkdtemp", pattern, errno));
  }
  return std::pair<std::string, bool>{pattern, true};
}

}  // namespace

struct Launched::captured {
  std::mutex mu;
  std::string text;  // guarded by mu; at most kStderrLimit bytes
};

Result<std::string> chromePath(std::string_view configured, const std::vector<std::string>& confined) {
  const std::string given(TrimSpace(configured));
  if (!given.empty()) {
    struct stat st;
    if (::stat(given.c_str(), &st) != 0)
      return Errorf("cdp: chrome_path %s: %w", given, ErrnoError("stat", given, errno));
    return given;
  }
  std::vector<std::string> refused;
  for (const char* name : {"TARNWICK_CHROME", "CHROME_PATH"}) {
    const std::string value(TrimSpace(env::Get(name)));
    if (value.empty() || !exists(value)) continue;
    return value;
  }
  // Every absolute directory of the search path, in order, for every
  // candidate: a program the task's own commands could have put there is
  // not run outside their sandbox, and the search goes on past it.
  const std::vector<std::string> dirs = Split(env::Get("PATH"), ":");
  for (const std::string& candidate : chromeCandidates()) {
    for (const std::string& dir : dirs) {
      if (dir.empty() || dir[0] != '/') continue;
      const std::string found = JoinPath(dir, candidate);
      struct stat st;
      if (::stat(found.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || ::access(found.c_str(), X_OK) != 0) continue;
      if (inside(found, confined)) {
        refused.push_back(found);
        continue;
      }
      return found;
    }
  }
  if (!refused.empty()) {
    return Errorf(
        "cdp: %s lies in a directory this task can write, so it is not launched; set browser.chrome_path "
        "to a browser outside it",
        refused.front());
  }
  return Error::New("cdp: no Chrome, Chromium, or Edge binary found; set browser.chrome_path or TARNWICK_CHROME");
}

std::vector<std::string> chromeArgs(const Options& options, std::string_view profile_dir) {
  std::vector<std::string> args = {"--remote-debugging-port=0",
                                   "--user-data-dir=" + std::string(profile_dir),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-backgrounding-occluded-windows",
                                   "--disable-renderer-backgrounding",
                                   "--disable-features=Translate,MediaRouter",
                                   "--password-store=basic",
                                   "--window-size=1280,900",
                                   "--use-mock-keychain"};
  if (options.headless) {
    args.emplace_back("--headless=new");
    args.emplace_back("--hide-scrollbars");
  }
  args.insert(args.end(), options.chrome_args.begin(), options.chrome_args.end());
  args.emplace_back("about:blank");
  return args;
}

Result<std::string> readActivePort(const Context& ctx, std::string_view dir, Duration limit) {
  if (limit <= Duration(0)) limit = kDefaultLaunchTimeout;
  const std::string file = JoinPath(dir, kActivePortFile);
  const MonoTime deadline = RealClock().Monotonic() + limit;
  for (;;) {
    if (Result<std::string> text = ReadWholeFile(file, 0, 64 * 1024); text.ok()) {
      std::vector<std::string> lines = Split(TrimSpace(*text), "\n");
      if (lines.size() >= 2 && !TrimSpace(lines[0]).empty()) {
        return "ws://127.0.0.1:" + std::string(TrimSpace(lines[0])) + std::string(TrimSpace(lines[1]));
      }
    }
    if (RealClock().Monotonic() >= deadline) {
      return Errorf("cdp: browser did not write %s within %s", kActivePortFile, FormatDuration(limit));
    }
    if (Error err = SleepFor(ctx, kPortPoll)) return err;
  }
}

Launched::~Launched() {
  Stop();
}

void Launched::Stop() {
  std::call_once(once_, [this] {
    if (cmd_.started()) {
      proc::KillTree(cmd_);
      (void)cmd_.Wait();
    }
    if (drain_.joinable()) drain_.join();
    if (owned_ && !dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  });
}

std::string Launched::Stderr() const {
  if (!stderr_) return "";
  std::lock_guard lock(stderr_->mu);
  return stderr_->text;
}

Result<std::pair<std::unique_ptr<Launched>, std::string>> launchChrome(const Context& ctx, const Options& options) {
  std::vector<std::string> confined = options.upload_roots;
  TW_ASSIGN_OR_RETURN(std::string path, chromePath(options.chrome_path, confined));
  TW_ASSIGN_OR_RETURN(auto profile, userDataDir(options.user_data_dir));
  auto launched = std::unique_ptr<Launched>(new Launched());
  launched->dir_ = profile.first;
  launched->owned_ = profile.second;
  // A port file left by an earlier browser of a kept profile would be read
  // as this one's.
  ::unlink(JoinPath(launched->dir_, kActivePortFile).c_str());
  launched->stderr_ = std::make_shared<Launched::captured>();
  std::vector<std::string> args = chromeArgs(options, launched->dir_);
  launched->cmd_ = proc::Command(path, args);
  launched->cmd_.stdin_from = proc::InputSpec::Null();
  launched->cmd_.stdout_to = proc::OutputSpec::Null();
  Result<fileutil::UniqueFd> err_pipe = launched->cmd_.StderrPipe();
  if (!err_pipe.ok()) {
    if (launched->owned_) {
      std::error_code ec;
      std::filesystem::remove_all(launched->dir_, ec);
    }
    launched->owned_ = false;
    return Errorf("cdp: start %s: %w", path, err_pipe.error());
  }
  proc::SetProcessGroupKill(launched->cmd_);
  // Nothing the browser leaves running outlives this process.
  launched->cmd_.parent_death_signal = SIGKILL;
  if (Error err = launched->cmd_.Start()) {
    if (launched->owned_) {
      std::error_code ec;
      std::filesystem::remove_all(launched->dir_, ec);
    }
    launched->owned_ = false;
    return Errorf("cdp: start %s: %w", path, err);
  }
  // The browser's standard error is read as it comes, so that a full pipe
  // never stalls it; the first 8 KiB are kept.
  launched->drain_ = std::thread([fd = std::move(*err_pipe), captured = launched->stderr_]() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(captured->mu);
      if (captured->text.size() < kStderrLimit) {
        captured->text.append(buf, std::min(static_cast<size_t>(n), kStderrLimit - captured->text.size()));
      }
    }
  });
  Result<std::string> url = readActivePort(ctx, launched->dir_, options.launch_timeout);
  if (!url.ok()) {
    launched->Stop();
    const std::string last = lastLine(launched->Stderr());
    if (last.empty()) return url.error();
    return Errorf("%w: %s", url.error(), last);
  }
  return std::pair<std::unique_ptr<Launched>, std::string>{std::move(launched), *url};
}

}  // namespace tw::browser::cdp

// Capturing the fatal-output logs of earlier processes.

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "crashreport/crashreport.h"
#include "crashreport/fatal.h"
#include "crashreport/internal.h"

namespace tw::crashreport {

namespace {

constexpr std::string_view kFatalDir = "cli-crash-fatal";
// Only the first 64 KiB of a log are read; later output does not reach the report.
constexpr size_t kReadLimit = 65536;

// Matches headers such as "thread 7 [crashed]:".
bool isStackSectionStart(std::string_view trimmed) {
  return HasPrefix(trimmed, "thread ") && HasSuffix(trimmed, "]:") && Contains(trimmed, " [");
}

// The demangler returns memory from malloc, hence the free deleter. A name it rejects comes back
// unchanged, which demangleFatalDump reads as nothing to replace.
std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

}  // namespace

Report fatalReportBase() {
  Report r;
  r.kind = "crash";
  r.os = std::string(TargetOS());
  r.arch = std::string(TargetArch());
  r.message = "[cli fatal]\n\nThe command-line process was terminated by a fatal runtime error.";
  r.schema_version = 2;
  r.error_type = "fatal_runtime_termination";
  return r;
}

// Signal 0 delivers nothing and only checks that the target exists. Zero and negative ids address
// process groups, so they are refused first. EPERM means the process exists but may not be
// signalled.
bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

void splitFatalDump(std::string_view text, std::string& message, std::string& stack) {
  static constexpr std::string_view kDefault = "runtime crash output";
  message = std::string(kDefault);
  stack.clear();
  std::vector<std::string> lines = Split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = TrimSpace(lines[i]);
    if (isStackSectionStart(t)) {
      std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
      stack = Join(rest, "\n");
      return;
    }
    // The first recognised line wins; later ones are skipped, though the scan goes on looking for
    // the stack.
    if (message != kDefault) continue;
    if (HasPrefix(t, "fatal error:")) {
      message = sanitizeText(t, 256);
    } else if (HasPrefix(t, "panic:")) {
      message = "panic: [redacted panic value]";
    }
  }
}

// For example "_Z3foov(...)" becomes "foo()". A demangled name without a parameter list, such as
// "a::b", gets "(...)" back so that it still reads as a function line.
std::string demangleFatalDump(std::string_view text) {
  std::vector<std::string> lines = Split(text, "\n");
  for (std::string& line : lines) {
    std::string_view t = TrimSpace(line);
    if (!HasPrefix(t, "_Z") || !HasSuffix(t, "(...)")) continue;
    std::string name(t.substr(0, t.size() - 5));
    std::string d = demangle(name);
    if (d == name) continue;
    line = d.find('(') == std::string::npos ? d + "(...)" : d;
  }
  return Join(lines, "\n");
}

// An empty Error tells the caller that the log is dealt with and may be deleted; any failure keeps
// it for another start.
Error captureFatalDump(std::string_view home, std::string_view version, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoError("open", path, errno);
  // The log's modification time stands for the time of the crash; the current time is only the
  // fallback when fstat fails.
  WallTime when = std::chrono::system_clock::now();
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    when = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  std::string text;
  text.resize(kReadLimit);
  size_t got = 0;
  while (got < kReadLimit) {
    ssize_t n = ::read(fd, text.data() + got, kReadLimit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (TrimSpace(text).empty()) return Error();

  Report r = fatalReportBase();
  std::string message, stack;
  splitFatalDump(demangleFatalDump(text), message, stack);
  r.version = sanitizeText(TrimSpace(version).empty() ? std::string_view("unknown") : version, 64);
  r.error_message = message;
  r.stack = sanitizeStack(stack);
  // Taken from the sanitised stack, so the frame shows nothing that sanitising removed.
  r.top_frame = topFrame(r.stack);
  r.occurred_at = FormatRFC3339Nano(when);
  Result<std::string> id = writeReport(home, std::move(r));
  return id.ok() ? Error() : id.error();
}

// Works through the directory in name order, passing over whatever does not qualify, and one
// failed log does not stop the rest. The closing rmdir succeeds only once the directory is empty,
// so logs left behind also keep it in place.
void CaptureFatalDumps(std::string_view home, std::string_view version) {
  if (TrimSpace(home).empty()) return;
  const std::string dir = JoinPath(home, kFatalDir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are collected and the directory closed before any log is unlinked, so removals cannot
  // disturb the listing.
  std::vector<std::pair<std::string, bool>> names;  // name, is a directory
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(std::move(name), e->d_type == DT_DIR);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  const pid_t self = ::getpid();
  for (const auto& [name, is_dir] : names) {
    if (is_dir || !HasSuffix(name, ".log")) continue;
    const std::string path = JoinPath(dir, name);
    struct stat st{};
    // Checked again because some file systems report no entry type in readdir.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::string digits = name.substr(0, name.size() - 4);
    // Ten digits are enough for the largest accepted id, 2147483647, and keep atoll from
    // overflowing. "9999999999.log" passes this test but fails the range check below.
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const long long pid = std::atoll(digits.c_str());
    if (pid < 1 || pid > 0x7fffffff) continue;
    // Our own id needs its own branch, since processAlive would always report it as running.
    if (pid == self) {
      // Our own log once installed; before that, a dead process's whose id
      // came round again.
      if (fatalOutputInstalled()) continue;
    } else if (processAlive(static_cast<pid_t>(pid))) {
      continue;
    }
    if (!captureFatalDump(home, version, path)) ::unlink(path.c_str());
  }
  ::rmdir(dir.c_str());
}

}  // namespace tw::crashreport

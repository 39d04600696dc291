// The Linux layer of the fatal output: signal handlers on an alternate
// stack that write with write(2) only, frames from libbacktrace, and the
// terminate hook.
//
// Everything the handler touches is made at install time: the backtrace
// state, the alternate stack, the log descriptor. The handler allocates
// nothing on the heap; libbacktrace reads the debug information on its
// first use with its own mmap-based allocator. Function names are written
// as linkage names (demangling allocates) and demangled when the log is
// captured.

#include <backtrace.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "base/path.h"
#include "base/strings.h"
#include "crashreport/crashreport.h"
#include "crashreport/fatal.h"
#include "crashreport/fatal_hooks.h"
#include "crashreport/internal.h"

namespace tw::crashreport {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 128;
constexpr size_t kAltStackSize = 256 * 1024;

std::atomic<int> g_log_fd{-1};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_in_handler{false};
// Set by the terminate hook before it aborts: the SIGABRT that follows
// only ends the process.
std::atomic<bool> g_terminating{false};
backtrace_state* g_bt_state = nullptr;
std::once_flag g_setup_once;

// The installed log: its path, and whether it was released already.
struct LogState {
  std::mutex mu;
  std::string path;
  bool active = false;
};
LogState& logState() {
  static LogState* s = new LogState();
  return *s;
}

void releaseLog() {
  int fd = g_log_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  LogState& s = logState();
  std::lock_guard lock(s.mu);
  if (!s.active) return;
  s.active = false;
  ::unlink(s.path.c_str());
}

}  // namespace

// The capture's own frames live in a named namespace: the debug information
// then carries their qualified names, by which a report's top frame skips
// them.
namespace capture {

// --- async-signal-safe output ----------------------------------------------

// Where frames go: two descriptors (standard error and the log) or a string.
struct Out {
  int fds[2] = {-1, -1};
  std::string* text = nullptr;
  bool demangle = false;
  int frames = 0;
};

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void put(Out& o, const char* p, size_t n) {
  if (o.text) {
    o.text->append(p, n);
    return;
  }
  for (int fd : o.fds) {
    if (fd >= 0) writeAll(fd, p, n);
  }
}
void put(Out& o, const char* s) {
  put(o, s, std::strlen(s));
}
void putDec(Out& o, unsigned long long v) {
  char buf[24];
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  put(o, buf + i, sizeof buf - static_cast<size_t>(i));
}
void putHex(Out& o, unsigned long long v) {
  char buf[20];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v > 0);
  put(o, "0x");
  put(o, buf + i, sizeof buf - static_cast<size_t>(i));
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGABRT:
      return "SIGABRT: abort";
    default:
      return "fatal signal";
  }
}

void putFunctionName(Out& o, const char* name) {
  if (!name || !*name) {
    put(o,
        "?"
        "?(...)\n");
    return;
  }
  if (o.demangle && name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && d) {
      put(o, d.get());
      if (!std::strchr(d.get(), '(')) put(o, "(...)");
      put(o, "\n");
      return;
    }
  }
  put(o, name);
  put(o, "(...)\n");
}

struct SymbolName {
  const char* name = nullptr;
};

void onSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  static_cast<SymbolName*>(data)->name = symname;
}
void onError(void*, const char*, int) {}

int onFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  Out& o = *static_cast<Out*>(data);
  if (++o.frames > kMaxFrames) return 1;
  if (pc == static_cast<uintptr_t>(-1)) return 0;
  SymbolName sym{function};
  if (!sym.name && g_bt_state) backtrace_syminfo(g_bt_state, pc, onSymbol, onError, &sym);
  putFunctionName(o, sym.name);
  put(o, "\t");
  if (filename && *filename) {
    put(o, filename);
    put(o, ":");
    putDec(o, static_cast<unsigned long long>(lineno < 0 ? 0 : lineno));
  } else {
    put(o,
        "?"
        "?");
  }
  put(o, " +");
  putHex(o, pc);
  put(o, "\n");
  return 0;
}

void putStack(Out& o) {
  put(o, "thread ");
  putDec(o, static_cast<unsigned long long>(::syscall(SYS_gettid)));
  put(o, " [running]:\n");
  if (g_bt_state) backtrace_full(g_bt_state, 0, onFrame, onError, &o);
  put(o, "\n");
}

void dieBy(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked while this handler runs: delivered, with the default action,
  // when it returns (a fault re-executes and faults again).
  ::raise(sig);
}

void onFatalSignal(int sig, siginfo_t*, void*) {
  if (g_terminating.load() || g_in_handler.exchange(true)) {
    dieBy(sig);
    return;
  }
  RunFatalHooks();
  Out o;
  o.fds[0] = STDERR_FILENO;
  o.fds[1] = g_log_fd.load();
  put(o, "fatal error: ");
  put(o, signalName(sig));
  put(o, "\n\n");
  putStack(o);
  dieBy(sig);
}

void ensureBacktraceState() {
  static std::once_flag once;
  std::call_once(once, [] { g_bt_state = backtrace_create_state(nullptr, 1, onError, nullptr); });
}

void setupOnce() {
  ensureBacktraceState();
  std::call_once(g_setup_once, [] {
    void* mem = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem != MAP_FAILED) {
      stack_t ss{};
      ss.ss_sp = mem;
      ss.ss_size = kAltStackSize;
      ::sigaltstack(&ss, nullptr);
    }
    struct sigaction sa{};
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  });
}

// --- the terminate hook -----------------------------------------------------

struct TerminateState {
  std::string home;
  std::string version;
};
TerminateState* g_terminate = nullptr;

std::string currentExceptionType() {
  std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "std::terminate";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(t->name());
}

[[noreturn]] void onTerminate() {
  RunFatalHooks();
  releaseLog();
  const std::string type = currentExceptionType();
  const std::string stack = CurrentStack();
  if (g_terminate) (void)CapturePanic(g_terminate->home, g_terminate->version, type, stack);
  Out o;
  o.fds[0] = STDERR_FILENO;
  put(o, "panic: uncaught exception of type ");
  put(o, type.c_str());
  put(o, "\n\n");
  put(o, stack.c_str());
  g_terminating.store(true);
  std::abort();
}

}  // namespace capture

using capture::ensureBacktraceState;
using capture::setupOnce;

bool fatalOutputInstalled() {
  return g_installed.load();
}

std::function<void()> InstallFatalOutput(std::string_view home) {
  auto nothing = [] {};
  if (TrimSpace(home).empty()) return nothing;
  const std::string dir = JoinPath(home, "cli-crash-fatal");
  const std::string path = JoinPath(dir, std::to_string(::getpid()) + ".log");
  if (mkdirPrivate(dir)) return nothing;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nothing;
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ::close(fd);
  if (dup < 0) {
    ::unlink(path.c_str());
    return nothing;
  }
  setupOnce();
  {
    LogState& s = logState();
    std::lock_guard lock(s.mu);
    s.path = path;
    s.active = true;
  }
  int old = g_log_fd.exchange(dup);
  if (old >= 0) ::close(old);
  g_installed.store(true);
  return [] { releaseLog(); };
}

void InstallUncaughtExceptionCapture(std::string_view home, std::string_view version) {
  ensureBacktraceState();
  delete capture::g_terminate;
  capture::g_terminate = new capture::TerminateState{std::string(home), std::string(version)};
  std::set_terminate(capture::onTerminate);
}

std::string CurrentStack() {
  ensureBacktraceState();
  std::string text;
  capture::Out o;
  o.text = &text;
  o.demangle = true;
  capture::putStack(o);
  return text;
}

}  // namespace tw::crashreport

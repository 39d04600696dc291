// The exact peak of a process's resident set, read from outside it, for
// bench/run_e2e.sh: rss_trace <out> <program> [args...] runs the program
// and writes the largest resident set (KB) of its process to <out>.
//
// A process's resident set grows only as its pages are touched, and shrinks
// only by a system call (munmap, madvise, mremap, brk, a file's truncation)
// or as it exits, short of the kernel reclaiming pages under memory
// pressure. So its exact peak is the largest of the readings taken just
// before each such call and as each thread exits. This tracer stops the
// thread there (a seccomp filter hands only those calls to it, the rest run
// at full speed) and reads the process's VmRSS, which recent kernels sum
// exactly from their per-CPU counters (checked below). Unlike a reading taken
// inside the process, it sees the calls the C library and the kernel make
// on their own (a heap's trim, a thread's stack) and needs no sampling. The
// kernel's high-water mark (VmHWM, ru_maxrss) is not exact: it is kept from
// the counters' approximate sum. At the program's end the reading is
// checked against /proc/<pid>/smaps_rollup, which walks the page tables:
// "<KB> approximate" in <out> where the two differ.
//
// Processes the program starts are traced too, so that the filter they
// inherit finds a tracer, and are let run: only the program's own process
// is measured.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The number after `key` in a text read from /proc; 0 when missing.
static long field(const char* text, const char* key) {
  const char* at = strstr(text, key);
  return at == NULL ? 0 : atol(at + strlen(key));
}

// Reads /proc/<tid>/<file> into buf; false when it cannot be read.
static int read_proc(pid_t tid, const char* file, char* buf, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)tid, file);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return 1;
}

// Whether the call a tracee is stopped at may shrink its process: every
// call the filter hands over but a query of the break (brk(0)) or a move of
// the break upwards. The break asked for last stands for the current one
// (a refused move up makes the next call read once more than it needs).
static int may_shrink(pid_t tid, unsigned long long* last_brk) {
  struct __ptrace_syscall_info info;
  if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, (void*)sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_SECCOMP ||
      info.seccomp.nr != SYS_brk) {
    return 1;
  }
  const unsigned long long want = info.seccomp.args[0];
  if (want == 0) return 0;
  const int down = want < *last_brk;
  *last_brk = want;
  return down;
}

static void install_filter(void) {
  static const int traced[] = {
      SYS_munmap,          SYS_madvise, SYS_mremap, SYS_brk, SYS_ftruncate, SYS_truncate, SYS_fallocate,
#ifdef SYS_process_madvise
      SYS_process_madvise,
#endif
  };
  enum { kTraced = sizeof traced / sizeof traced[0] };
  struct sock_filter prog[2 + 2 * kTraced + 1];
  int n = 0;
  prog[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
  for (int i = 0; i < kTraced; ++i) {
    prog[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)traced[i], 0, 1);
    prog[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE);
  }
  prog[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  struct sock_fprog fprog = {.len = (unsigned short)n, .filter = prog};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    perror("rss_trace: seccomp");
    _exit(127);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: rss_trace <out> <program> [args...]\n");
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("rss_trace: fork");
    return 1;
  }
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) {
      perror("rss_trace: ptrace");
      _exit(127);
    }
    raise(SIGSTOP);
    install_filter();
    execvp(argv[2], argv + 2);
    perror("rss_trace: exec");
    _exit(127);
  }
  int status;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    fprintf(stderr, "rss_trace: the program did not start\n");
    return 1;
  }
  ptrace(PTRACE_SETOPTIONS, child, 0,
         PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC |
             PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, child, 0, 0);
  long peak = 0;
  unsigned long long last_brk = 0;
  int approximate = 0;
  int exit_status = -1;
  for (;;) {
    const pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // no tracee left
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == child) exit_status = status;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (sig == SIGTRAP && event != 0) {
      char status_text[4096];
      if ((event == PTRACE_EVENT_SECCOMP || event == PTRACE_EVENT_EXIT) &&
          read_proc(tid, "status", status_text, sizeof status_text) && field(status_text, "\nTgid:") == child &&
          (event == PTRACE_EVENT_EXIT || may_shrink(tid, &last_brk))) {
        const long kb = field(status_text, "\nVmRSS:");
        if (kb > peak) peak = kb;
        char rollup[4096];
        if (event == PTRACE_EVENT_EXIT && tid == child && read_proc(tid, "smaps_rollup", rollup, sizeof rollup) &&
            field(rollup, "\nRss:") != kb) {
          approximate = 1;
        }
      }
      // A new program starts with a break of its own.
      if (event == PTRACE_EVENT_EXEC && tid == child) last_brk = 0;
      // After a clone, fork or vfork the new tracee reports on its own.
    } else if (sig != SIGSTOP) {
      deliver = sig;  // a signal for the program: it gets it
    }
    // A SIGSTOP is a new tracee's first stop, or one sent to it: it runs on
    // (a program measured here does not stop itself).
    ptrace(PTRACE_CONT, tid, 0, deliver);
  }
  FILE* f = fopen(argv[1], "w");
  if (f == NULL) {
    perror("rss_trace: open the output");
    return 1;
  }
  fprintf(f, approximate ? "%ld approximate\n" : "%ld\n", peak);
  fclose(f);
  if (exit_status < 0) return 1;
  if (WIFSIGNALED(exit_status)) return 128 + WTERMSIG(exit_status);
  return WEXITSTATUS(exit_status);
}

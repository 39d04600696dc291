/*
 * Builds the prompt of a headless run from words and standard input. Regular files are read
 * directly, while a pipe is read on a separate thread so that a silent writer cannot block the run
 * for ever. With no words, standard input is the whole task and is read without a time limit.
 */
#include "cli/headless_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace tw::cli {

namespace {

constexpr size_t kChunk = 32768;
constexpr std::chrono::milliseconds kPipeWait{2000};

// Reads fd to its end (or its first error); what was read counts.
std::string readAll(int fd) {
  std::string out;
  char buf[kChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is not the end of the input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The state a pipe reader shares with its waiter; the reader may outlive
// the wait.
struct pipeRead {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  std::string data;
};

std::string readPipe(int fd, std::chrono::milliseconds wait) {
  // Shared ownership keeps the state alive for the detached thread, which may still be blocked in
  // read after the waiter has given up and returned.
  auto st = std::make_shared<pipeRead>();
  std::thread([st, fd] {
    std::string buffer;
    char buf[kChunk];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(buf, static_cast<size_t>(n));
      // Only the flags and the final data need the lock; the buffer belongs to the thread until it
      // is moved over at the end.
      std::lock_guard lock(st->mu);
      if (!st->started) {
        st->started = true;
        st->cv.notify_all();
      }
    }
    std::lock_guard lock(st->mu);
    st->data = std::move(buffer);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lock(st->mu);
  // Testing done as well lets a pipe closed without data return at once instead of using up the
  // wait.
  if (!st->cv.wait_for(lock, wait, [&] { return st->started || st->done; })) return "";
  st->cv.wait(lock, [&] { return st->done; });
  return std::move(st->data);
}

}  // namespace

std::string readPipedStdin(int fd, std::chrono::milliseconds wait) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "";
  if (S_ISREG(st.st_mode)) return std::string(TrimSpace(readAll(fd)));
  if (S_ISFIFO(st.st_mode)) return std::string(TrimSpace(readPipe(fd, wait)));
  return "";
}

std::string headlessPrompt(const std::vector<std::string>& words) {
  std::string args(TrimSpace(Join(words, " ")));
  if (args.empty()) {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode)) return "";
    return std::string(TrimSpace(readAll(STDIN_FILENO)));
  }
  std::string piped = readPipedStdin(STDIN_FILENO, kPipeWait);
  if (piped.empty()) return args;
  return args + "\n\n" + piped;
}

}  // namespace tw::cli

// Crash stress of the session log: a child process appends commits of
// random sizes (some with payloads in the content store) and reports each
// batch's last sequence on a pipe only after Append returned; the parent
// SIGKILLs it at random instants, then checks that the log scans without
// error and holds every reported commit byte for byte. The next child's open
// cuts the torn tail and appends on.
//
//   session_crash_stress [--iterations N] (default 500)
//
// Prints how many kills landed in each phase (between appends, while
// staging, while copying into the log) and every failure. Aim: 0 failures.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "session/store.h"

namespace {

using namespace tw;
using namespace tw::session;
namespace fs = std::filesystem;

Commit StressCommit(uint64_t first, uint64_t generation) {
  std::mt19937 rng(static_cast<uint32_t>(first * 31 + generation));
  Commit c;
  c.schema_version = kManifestSchemaVersion;
  c.codec = kFramedCodec;
  c.record_type = kCommitRecordType;
  c.id = deterministicID("stress/" + std::to_string(first) + "/" + std::to_string(generation));
  c.operation_id = c.id;
  c.first_sequence = first;
  c.event_count = 1 + static_cast<int>(rng() % 4);
  c.writer_generation = generation;
  c.created_at.value = WallTime(std::chrono::seconds(1'700'000'000 + first));
  for (int i = 0; i < c.event_count; ++i) {
    Event e;
    e.id = "e" + std::to_string(first + i);
    e.sequence = first + i;
    e.kind = "tool/result";
    size_t n = 1 + rng() % 20000;
    if (first % 5 == 0 && i == 0) n = 70000 + rng() % 100000;
    std::string body(n, 'x');
    for (auto& ch : body) ch = static_cast<char>('a' + rng() % 26);
    e.payload = json::RawMessage("\"" + body + "\"");
    c.events.push_back(std::move(e));
  }
  c.operation_hash = *hashOperation("stress", "", c.events);
  return c;
}

int Child(const std::string& dir, int report) {
  auto store = openStoreForWriting(Context(), dir);
  if (!store.ok()) {
    std::fprintf(stderr, "child open: %s\n", store.error().Message().c_str());
    return 3;
  }
  const uint64_t gen = (*store)->Manifest().writer_generation;
  uint64_t next = (*store)->Sync(Context())->durable_sequence + 1;
  std::mt19937 rng(static_cast<uint32_t>(gen));
  if (::write(report, "R\n", 2) != 2) return 4;
  while (true) {
    std::vector<Commit> batch;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      batch.push_back(StressCommit(next, gen));
      next = batch.back().LastSequence() + 1;
    }
    if (Error e = (*store)->Append(Context(), batch)) {
      std::fprintf(stderr, "child append: %s\n", e.Message().c_str());
      return 5;
    }
    const std::string line = std::to_string(batch.back().LastSequence()) + "\n";
    if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], std::atoi(argv[3]));
  int iterations = 500;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0) iterations = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/session-crash-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = std::string(tmpl) + "/sessions-v4/s";
  if (Error e = createSessionDir(dir, "s", std::chrono::system_clock::now())) {
    std::fprintf(stderr, "create: %s\n", e.Message().c_str());
    return 2;
  }
  std::mt19937 rng(1);
  std::map<std::string, int> phases;
  int failures = 0;
  uint64_t acknowledged = 0;
  std::string pending;
  for (int round = 0; round < iterations; ++round) {
    int fds[2];
    if (::pipe2(fds, 0) != 0) return 2;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execl("/proc/self/exe", argv[0], "--child", dir.c_str(), fd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    char ready[2];
    if (::read(fds[0], ready, 2) != 2) {
      std::printf("round %d: child never became ready\n", round);
      ++failures;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char buf[65536];
    ssize_t n;
    std::string text;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    size_t start = 0;
    while (true) {
      const size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;
      acknowledged = std::max<uint64_t>(acknowledged, std::stoull(text.substr(start, nl - start)));
      start = nl + 1;
    }

    // Where the kill landed, from what it left behind.
    bool staged = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(".append-", 0) == 0) {
        staged = true;
        fs::remove(e.path());
      }
    }
    auto replay = Replay(dir);
    int64_t durable_end = 0;
    if (!replay.error) {
      // Re-scan for the end of the verified prefix.
      const int fd = ::open((dir + "/events.frames").c_str(), O_RDONLY | O_CLOEXEC);
      FdSource src(fd);
      ScanEnd end;
      (void)scanV4CommitFileRefs(Context(), src, 0, 1, nullptr, nullptr, nullptr, &end);
      durable_end = end.durable_end;
      ::close(fd);
    }
    const bool torn = static_cast<int64_t>(fs::file_size(dir + "/events.frames")) > durable_end;
    phases[torn ? "copying" : staged ? "staging" : "between appends"]++;

    if (replay.error) {
      std::printf("round %d: scan failed: %s\n", round, replay.error.Message().c_str());
      ++failures;
      break;
    }
    uint64_t last = 0;
    for (const Commit& c : replay.commits) {
      if (!(c == StressCommit(c.first_sequence, c.writer_generation))) {
        std::printf("round %d: commit at %llu differs\n", round, static_cast<unsigned long long>(c.first_sequence));
        ++failures;
      }
      last = c.LastSequence();
    }
    if (last < acknowledged) {
      std::printf("round %d: acknowledged %llu but the log ends at %llu\n", round,
                  static_cast<unsigned long long>(acknowledged), static_cast<unsigned long long>(last));
      ++failures;
    }
  }
  for (const auto& [phase, count] : phases) std::printf("killed %s: %d\n", phase.c_str(), count);
  std::printf("acknowledged sequence: %llu\n", static_cast<unsigned long long>(acknowledged));
  std::printf("%d passed, %d failed\n", iterations - failures, failures);
  fs::remove_all(tmpl);
  return failures == 0 ? 0 : 1;
}

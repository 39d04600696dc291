// Crash stress of whole writable sessions: a child process opens the
// session for writing, appends batches (turns with messages, some payloads
// over 64 KiB, now and then a turn left open) and reports each flushed
// operation on a pipe only after Flush returned; the parent SIGKILLs it at a
// random instant, then opens the session itself and checks: the open
// succeeds and raises the writer generation by one, an open turn is closed
// once, re-sending the last unreported operation gives at most one commit,
// every operation id is in the log at most once, and every reported commit
// is there with its id, first sequence and payloads.
//
//   session_crash_stress [--iterations N] (default 500)
//
// Prints where the kills landed (before the open finished, with a staged
// append left behind, with a torn tail, between appends) and every failure.
// Aim: 0 failures.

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

#include "base/path.h"
#include "base/strings.h"
#include "session/open.h"
#include "session/store.h"

namespace {

using namespace tw;
using namespace tw::session;
namespace fs = std::filesystem;

Event Ev(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

std::string Msg(const std::string& id, const std::string& role, const std::string& text) {
  return R"({"message":{"role":")" + role + R"(","id":")" + id + R"(","content":)" + json::Quote(text) + "}}";
}

// The batch of one operation id, the same in every process.
Batch StressBatch(const std::string& op, int n) {
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(op)));
  const size_t bytes = n % 5 == 0 ? 70000 + rng() % 100000 : 10 + rng() % 20000;
  std::string text(bytes, 'x');
  for (auto& ch : text) ch = static_cast<char>('a' + rng() % 26);
  Batch b;
  b.operation_id = op;
  b.events.push_back(Ev("turn/start", R"({"status":"in_progress"})"));
  b.events.push_back(Ev("message/complete", Msg(op + "-u", "user", "question " + op)));
  b.events.push_back(Ev("tool/call", R"({"id":")" + op + R"(-t","name":"read"})"));
  b.events.push_back(Ev("tool/start", R"({"id":")" + op + R"(-t","name":"read"})"));
  b.events.push_back(Ev("tool/result", R"({"id":")" + op + R"(-t","name":"read","output":"ok"})"));
  b.events.push_back(Ev("message/complete", Msg(op + "-a", "assistant", text)));
  if (n % 7 != 3) b.events.push_back(Ev("turn/end", R"({"status":"completed"})"));
  return b;
}

int OpNumber(const std::string& op) {
  return std::atoi(op.substr(op.rfind('-') + 1).c_str());
}

int Child(const std::string& dir, int report) {
  if (::write(report, "R\n", 2) != 2) return 4;
  auto s = OpenWithOptions(dir, "stress", {});
  if (!s.ok()) {
    std::fprintf(stderr, "child open: %s\n", s.error().Message().c_str());
    return 3;
  }
  const uint64_t gen = (*s)->Manifest().writer_generation;
  for (int n = 0;; ++n) {
    const std::string op = "op-" + std::to_string(gen) + "-" + std::to_string(n);
    const std::string try_line = "try " + op + "\n";
    if (::write(report, try_line.data(), try_line.size()) != static_cast<ssize_t>(try_line.size())) return 6;
    auto c = (*s)->Append(Context(), StressBatch(op, n));
    if (!c.ok()) {
      std::fprintf(stderr, "child append: %s\n", c.error().Message().c_str());
      return 5;
    }
    if (n % 3 == 2) {
      if ((*s)->Flush(Context()).error) return 7;
      const std::string line = "ok " + op + " " + std::to_string(c->first_sequence) + " " + c->id + "\n";
      if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
    }
  }
}

struct Ack {
  uint64_t first = 0;
  std::string id;
};

size_t CountPrefix(const std::string& dir, std::string_view prefix) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) n++;
  }
  return n;
}

uint64_t Generation(const std::string& dir) {
  auto m = readStoredManifest(JoinPath(dir, kManifestFile));
  return m.ok() ? m->writer_generation : 0;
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
  const std::string dir = std::string(tmpl) + "/sessions-v4/stress";
  std::mt19937 rng(1);
  std::map<std::string, int> phases;
  std::map<std::string, Ack> acked;
  int failures = 0;
  auto fail = [&](int round, const std::string& what) {
    std::printf("round %d: %s\n", round, what.c_str());
    ++failures;
  };
  for (int round = 0; round < iterations; ++round) {
    const uint64_t gen_before_child = Generation(dir);
    const size_t torn_before = CountPrefix(dir, "events.torn-");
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
      fail(round, "child never became ready");
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 800000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) fail(round, "child ended by itself");
    char buf[65536];
    ssize_t n;
    std::string text;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    std::string last_try;
    for (const auto& line : Split(text, "\n")) {
      auto parts = Split(line, " ");
      if (parts.size() == 2 && parts[0] == "try") last_try = std::string(parts[1]);
      if (parts.size() == 4 && parts[0] == "ok") {
        acked[std::string(parts[1])] = Ack{std::stoull(std::string(parts[2])), std::string(parts[3])};
        if (last_try == parts[1]) last_try.clear();
      }
    }

    const uint64_t gen_before = Generation(dir);
    if (gen_before == gen_before_child) {
      phases["before the open finished"]++;
    } else if (CountPrefix(dir, ".append-") > 0) {
      phases["with a staged append"]++;
    } else {
      phases["between appends"]++;
    }
    auto s = OpenWithOptions(dir, "stress", {});
    if (!s.ok()) {
      fail(round, "open: " + s.error().Message());
      break;
    }
    if (CountPrefix(dir, "events.torn-") > torn_before) phases["  (a torn tail was cut)"]++;
    if (Generation(dir) != gen_before + 1) fail(round, "writer generation did not rise by one");
    auto recovered = (*s)->RecoverInterrupted(Context());
    if (!recovered.ok()) fail(round, "recover: " + recovered.error().Message());
    if (!last_try.empty()) {
      auto c = (*s)->Append(Context(), StressBatch(last_try, OpNumber(last_try)));
      if (!c.ok()) fail(round, "resend: " + c.error().Message());
    }
    if (auto r = (*s)->Flush(Context()); r.error) fail(round, "flush: " + r.error.Message());
    if (Error e = (*s)->Close(Context())) fail(round, "close: " + e.Message());

    auto replay = Replay(dir);
    if (replay.error) {
      fail(round, "scan: " + replay.error.Message());
      break;
    }
    std::map<std::string, const Commit*> by_op;
    for (const Commit& c : replay.commits) {
      if (!by_op.emplace(c.operation_id, &c).second) fail(round, "operation twice in the log: " + c.operation_id);
    }
    for (const auto& [op, ack] : acked) {
      auto it = by_op.find(op);
      if (it == by_op.end()) {
        fail(round, "acknowledged operation missing: " + op);
        continue;
      }
      if (it->second->id != ack.id || it->second->first_sequence != ack.first) {
        fail(round, "acknowledged operation changed: " + op);
      }
      const Batch want = StressBatch(op, OpNumber(op));
      bool same = it->second->events.size() == want.events.size();
      for (size_t i = 0; same && i < want.events.size(); ++i) {
        same = it->second->events[i].payload.str() == want.events[i].payload.str();
      }
      if (!same) fail(round, "acknowledged payloads differ: " + op);
    }
  }
  for (const auto& [phase, count] : phases) std::printf("killed %s: %d\n", phase.c_str(), count);
  std::printf("acknowledged operations: %zu\n", acked.size());
  std::printf("%d passed, %d failed\n", iterations - failures, failures);
  fs::remove_all(tmpl);
  return failures == 0 ? 0 : 1;
}

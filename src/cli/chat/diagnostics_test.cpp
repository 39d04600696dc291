// The diagnostic log (file modes, milestones, masking, rotation, pruning)
// and the stall watchdog driven tick by tick with a fake clock and timer.

#include "cli/chat/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "secrets/mask.h"

namespace tw::cli::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is copied whole, so the text can be compared byte for byte. A file that is missing or
// empty gives an empty string, which is why tests that look for absent text also look for present
// text.
std::string readFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// One directory per test, removed with its contents when the test's scope ends. mkdtemp writes the
// chosen name over the X's in place, so the template has to be a mutable buffer.
struct TempHome {
  TempHome() {
    std::string tmpl = ::testing::TempDir() + "/tw-diag-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempHome() { fs::remove_all(path); }
  std::string path;
};

// A watchdog over a fake clock: lines are collected, the dump, cancel,
// shutdown request, kill and the 12-second timer are counted or kept.
struct Rig {
  // The hooks go in before StartWatchdog, as the header requires. The empty home gives the log no
  // file, so the lines a test sees are the ones that come through logFn.
  Rig() {
    d = tuiDiagnostics::start("", [this] { return now; });
    d->nowFn = [this] { return now; };
    d->logFn = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    d->dumpFn = [this](std::string_view reason) {
      std::lock_guard lock(mu);
      dumps.emplace_back(reason);
    };
    // The callback is kept instead of run. A test decides whether the 12 seconds pass by calling
    // timer itself, before or after completing the shutdown.
    d->afterFunc = [this](Duration after, std::function<void()> fn) {
      timerAfter = after;
      timer = std::move(fn);
    };
    // The ticker is never started here: the test calls onTick itself.
    d->newTicker = [](Duration) -> std::unique_ptr<watchdogTicker> { return std::make_unique<stoppedTicker>(); };
    // The completion of each request is kept, so a test can play the part of a shutdown handler
    // that finishes in time or one that never does.
    d->StartWatchdog([this](std::shared_ptr<tuiShutdownCompletion> c) { shutdowns.push_back(std::move(c)); },
                     [this] { ++kills; });
  }
  // The hooks capture this, and d is declared before mu and lines, so it outlives them. Closing in
  // the destructor body lets a last line reach them while they still exist.
  ~Rig() { d->Close(); }
  // Next reports "stopped" at once, so no tick comes from the watcher thread and the fake clock is
  // moved by the test alone.
  struct stoppedTicker : watchdogTicker {
    std::optional<WallTime> Next() override { return std::nullopt; }
    void Stop() override {}
  };
  // The clock moves before the tick, so the gap onTick sees is exactly `by`. A step of 10 s or
  // more is therefore taken as a clock jump, not as silence; to build up a stall a test has to use
  // seconds().
  void tick(Duration by) {
    now += by;
    d->onTick(now);
  }
  // Ticks once a second for n seconds.
  void seconds(int n) {
    for (int i = 0; i < n; ++i) tick(1s);
  }
  // Finds a substring in any line collected since the start, so it proves neither the order of the
  // lines nor how often one came.
  bool saw(std::string_view what) {
    std::lock_guard lock(mu);
    for (const std::string& l : lines) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  }
  // A fixed start makes the ages in the lines exact, such as last_heartbeat_age=10s.
  WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
  std::shared_ptr<tuiDiagnostics> d;
  std::mutex mu;
  std::vector<std::string> lines, dumps;
  std::vector<std::shared_ptr<tuiShutdownCompletion>> shutdowns;
  std::function<void()> timer;
  Duration timerAfter{};
  int kills = 0;
  int cancels = 0;
};

// Silent for 10 s: one dump and one cancel; still silent 2 s later: one
// shutdown request; the kill follows only when the 12 s timer wins.
TEST(Watchdog, AStalledTurnEscalatesOnceEach) {
  for (bool completes : {false, true}) {
    Rig r;
    r.d->NoteBooted();
    r.d->NoteRunning([&r] { ++r.cancels; });
    // Ages 1 s to 9 s stay below the limit; the next tick reaches exactly 10 s, which already
    // counts as a stall.
    r.seconds(9);
    EXPECT_TRUE(r.dumps.empty());
    r.seconds(1);
    ASSERT_EQ(r.dumps, std::vector<std::string>{"watchdog_stall"});
    EXPECT_EQ(r.cancels, 1);
    EXPECT_TRUE(r.shutdowns.empty());
    EXPECT_TRUE(r.saw("watchdog_diag reason=watchdog_stall phase=running gen=1 last_heartbeat_age=10s"));
    // At 11 s the cancel is one second old, short of the two seconds it is given; the tick at 12 s
    // brings the shutdown request.
    r.seconds(1);
    EXPECT_TRUE(r.shutdowns.empty());
    r.seconds(1);
    ASSERT_EQ(r.shutdowns.size(), 1u);
    EXPECT_EQ(r.dumps.size(), 2u);
    EXPECT_EQ(r.dumps.back(), "watchdog_hard_kill");
    ASSERT_TRUE(r.timer);
    EXPECT_EQ(r.timerAfter, Duration(12s));
    // Later ticks of the same generation issue nothing more.
    r.seconds(30);
    EXPECT_EQ(r.cancels, 1);
    EXPECT_EQ(r.shutdowns.size(), 1u);
    EXPECT_TRUE(r.saw("hard_kill_phase=true"));
    if (completes) r.shutdowns[0]->complete();
    // In the first round nobody completed the shutdown, so the timer claims it and kills. In the
    // second, complete() came first, the claim fails and kills stays 0.
    r.timer();
    EXPECT_EQ(r.kills, completes ? 0 : 1) << "completes=" << completes;
    EXPECT_EQ(r.d->cancelCalls.load(), 1u);
    // This is 1 in both rounds, so it counts the escalation step and not runs of the kill
    // function. dumpCalls is 1 although dumpFn ran twice: the dump of the hard-kill step is not
    // counted there.
    EXPECT_EQ(r.d->killCalls.load(), 1u);
    EXPECT_EQ(r.d->dumpCalls.load(), 1u);
    r.d->Close();
  }
}

TEST(Watchdog, ProgressAbortsTheEscalationAndASecondStallCancelsNoMore) {
  Rig r;
  r.d->NoteBooted();
  r.d->NoteRunning([&r] { ++r.cancels; });
  r.seconds(10);
  ASSERT_EQ(r.cancels, 1);
  r.tick(1s);
  r.d->NoteActiveHeartbeat("agent:3");
  EXPECT_TRUE(
      r.saw("watchdog_escalation_aborted phase=running gen=1 source=agent:3 reason=heartbeat cancel_issued=true"));
  // These ticks pass the moment, 12 s after the start, at which the shutdown would have been
  // requested; the heartbeat at 11 s has withdrawn it.
  r.seconds(5);
  EXPECT_TRUE(r.shutdowns.empty());
  // Progress every few seconds never escalates.
  for (int i = 0; i < 10; ++i) {
    // The longest silence is in the first round: 5 s from before plus 3 s make 8 s, still under 10
    // s.
    r.seconds(3);
    r.d->NoteActiveHeartbeat("elapsed_tick");
  }
  EXPECT_EQ(r.dumps.size(), 1u);
  // Silent again: a second stall in the same generation, no second cancel.
  r.seconds(10);
  EXPECT_EQ(r.dumps.size(), 2u);
  EXPECT_EQ(r.cancels, 1);
  // A new turn is a new generation with its own cancel.
  r.d->NoteIdle();
  EXPECT_TRUE(r.saw("watchdog_state phase=idle gen=1 prev=running source=enter_idle"));
  // The generation goes up with NoteRunning, not with NoteIdle, whose line above still says gen=1.
  r.d->NoteRunning([&r] { ++r.cancels; });
  r.seconds(10);
  EXPECT_EQ(r.cancels, 2);
}

TEST(Watchdog, ClockJumpsAndIdlePhasesNeverStall) {
  Rig r;
  r.d->NoteBooted();
  r.seconds(120);
  EXPECT_TRUE(r.dumps.empty());
  EXPECT_TRUE(r.saw("heartbeat t="));
  EXPECT_TRUE(r.saw("phase=idle gen=0"));
  r.d->NoteRunning([&r] { ++r.cancels; });
  // Five silent seconds, then a gap of exactly the jump limit. Counted as silence, they would add
  // up to 15 s and stall the turn.
  r.seconds(5);
  r.tick(10s);
  EXPECT_TRUE(r.saw("watchdog_clock_jump gap=10s phase=running gen=1"));
  // The jump also has to forget the 5 s before it; otherwise the silence would reach 14 s here and
  // raise a dump.
  r.seconds(9);
  EXPECT_TRUE(r.dumps.empty());
  EXPECT_EQ(r.cancels, 0);
}

TEST(Watchdog, AnInterfaceThatNeverBootsIsShutDown) {
  Rig r;
  // Without NoteBooted the phase stays booting. There is no turn to cancel, so the dump and the
  // shutdown request come in the same tick, without the two-second step between them.
  r.seconds(10);
  ASSERT_EQ(r.dumps, std::vector<std::string>{"watchdog_boot_stall"});
  ASSERT_EQ(r.shutdowns.size(), 1u);
  r.seconds(20);
  EXPECT_EQ(r.shutdowns.size(), 1u);
  r.timer();
  EXPECT_EQ(r.kills, 1);
}

TEST(Watchdog, PhaseTextsAndDurations) {
  EXPECT_EQ(watchdogPhaseText(phaseBooting), "booting");
  EXPECT_EQ(watchdogPhaseText(phaseClosed), "closed");
  EXPECT_EQ(watchdogPhaseText(7), "phase(7)");
  EXPECT_EQ(diagDuration(Duration(0)), "0s");
  EXPECT_EQ(diagDuration(950ms), "950ms");
  EXPECT_EQ(diagDuration(12004ms + std::chrono::microseconds(300)), "12.004s");
  EXPECT_EQ(diagDuration(65200ms), "1m5.2s");
}

TEST(ShutdownCompletion, TheFirstOfCompleteAndClaimWins) {
  tuiShutdownCompletion a;
  // After a claim, complete() must neither change the state nor raise the done signal; a limit of
  // 0 ms only polls for it.
  EXPECT_TRUE(a.claim());
  a.complete();
  EXPECT_FALSE(a.waitDone(0ms));
  EXPECT_EQ(a.state.load(), 2u);
  tuiShutdownCompletion b;
  b.complete();
  b.complete();
  EXPECT_TRUE(b.waitDone(0ms));
  EXPECT_FALSE(b.claim());
  EXPECT_EQ(b.state.load(), 1u);
}

// The file is 0600 in a 0700 directory; milestones, the structured log and
// the watchdog land in it, a registered secret never does; the logger is
// given back on close.
TEST(DiagnosticLog, StartWritesAPrivateMaskedFile) {
  TempHome home;
  const std::string secret = "sk-diagnostic-secret-0123456789";
  // The value is registered for the whole process before the log starts, so every line below
  // passes a mask that knows it; the test forgets it again at its end.
  secrets::RememberValues({{"TEST_KEY", secret}});
  auto d = tuiDiagnostics::start(home.path);
  ASSERT_FALSE(d->path().empty());
  struct stat st{};
  ASSERT_EQ(::stat(d->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.path + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(d->path()).filename().string().rfind("cli-tui-", 0), 0u);
  // The blanks around the name are there to be trimmed; the expected line has none.
  d->Milestone("  config_load_begin ");
  log::Warn("provider: request failed", {{"err", "401 for key " + secret}});
  // This line goes straight to the file while the one above comes through the process's logger, so
  // both ways in are checked for masking.
  d->writeLine("controller_status failed with " + secret);
  d->NoteBooted();
  d->Close();
  // A second Close must do nothing.
  d->Close();
  log::Warn("after close: goes elsewhere");
  const std::string text = readFile(d->path());
  EXPECT_NE(text.find("milestone=diagnostics_started t="), std::string::npos) << text;
  EXPECT_NE(text.find("milestone=config_load_begin t="), std::string::npos) << text;
  EXPECT_NE(text.find("provider: request failed"), std::string::npos) << text;
  EXPECT_NE(text.find("watchdog_state phase=idle gen=0 source=booted"), std::string::npos) << text;
  EXPECT_NE(text.find("watchdog_state phase=closed gen=0 source=closed"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find("after close"), std::string::npos);
  secrets::ForgetValues({{"TEST_KEY", secret}});
}

TEST(DiagnosticLog, WithoutAHomeNothingIsWritten) {
  // A home of blanks counts as no home.
  auto d = tuiDiagnostics::start("  ");
  EXPECT_TRUE(d->path().empty());
  d->Milestone("x");
  d->NoteBooted();
  d->onTick(RealClock().Now());
  d->Close();
}

TEST(DiagnosticLog, WritesAreBoundedAndRotate) {
  TempHome home;
  const std::string path = home.path + "/cli-tui-1.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  rotatingDiagnosticLog log(fd, path);
  // A 5 MiB chunk keeps its last 2 MiB.
  std::string big(5 * 1024 * 1024, 'a');
  // A digit at every 4096th byte makes the position visible. The chunk has 1280 such blocks and
  // the last 512 are kept, so the file must begin with block 768, marked '8'; keeping the first 2
  // MiB would begin with '0'.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + (i / 4096) % 10);
  EXPECT_EQ(log.Write(big), big.size());
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(rotatingDiagnosticLog::kSegment));
  EXPECT_EQ(readFile(path), big.substr(big.size() - rotatingDiagnosticLog::kSegment));
  // Crossing the segment renames the file and starts a fresh one.
  EXPECT_EQ(log.Write("next line\n"), 10u);
  EXPECT_EQ(readFile(home.path + "/cli-tui-1.prev.log"), big.substr(big.size() - rotatingDiagnosticLog::kSegment));
  EXPECT_EQ(readFile(path), "next line\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log.Close();
  // A closed log still reports success.
  EXPECT_EQ(log.Write("dropped"), 7u);
  EXPECT_EQ(readFile(path), "next line\n");
}

TEST(DiagnosticLog, OldRunsArePruned) {
  TempHome home;
  const std::string dir = home.path + "/logs";
  fs::create_directories(dir);
  for (const char* name : {"cli-tui-1.log", "cli-tui-2.prev.log", "other.log", "cli-tui-3.log"}) {
    std::ofstream(dir + "/" + name) << "x";
  }
  // Eight days lie past the limit of seven. The time is taken from the file system's own clock,
  // whose epoch may differ from the system clock's. "other.log" is as old but lacks the prefix, so
  // it has to stay.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  for (const char* name : {"cli-tui-1.log", "cli-tui-2.prev.log", "other.log"}) {
    fs::last_write_time(dir + "/" + name, old);
  }
  pruneTUIDiagnosticLogs(dir, RealClock().Now());
  EXPECT_FALSE(fs::exists(dir + "/cli-tui-1.log"));
  EXPECT_FALSE(fs::exists(dir + "/cli-tui-2.prev.log"));
  EXPECT_TRUE(fs::exists(dir + "/other.log"));
  EXPECT_TRUE(fs::exists(dir + "/cli-tui-3.log"));
}

// A headless run's log lines stay off the terminal; its file is made at the
// first line, so a run that logs nothing leaves nothing behind.
TEST(RunLog, TheFileIsMadeAtTheFirstLine) {
  TempHome home;
  const std::string secret = "sk-run-log-secret-0123456789";
  secrets::RememberValues({{"TEST_KEY", secret}});
  // This sink stands in for the terminal: a line the capture let through would end up here.
  auto capture = std::make_shared<log::CaptureSink>();
  std::shared_ptr<log::Sink> before = log::SetSink(capture);
  {
    runLogCapture quiet(home.path);
    EXPECT_EQ(quiet.path(), "");
  }
  // Not even the folder is made for a run that logs nothing.
  EXPECT_FALSE(fs::exists(home.path + "/logs"));
  std::string path;
  {
    runLogCapture run(home.path);
    log::Warn("provider: request failed", {{"err", "401 for key " + secret}});
    log::Warn("controller: second line");
    // Read inside the scope, because the capture is gone after it.
    path = run.path();
  }
  log::Warn("after the run: goes back");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path().string(), home.path + "/logs");
  EXPECT_EQ(fs::path(path).filename().string().rfind("run-", 0), 0u) << path;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readFile(path);
  EXPECT_NE(text.find("provider: request failed"), std::string::npos) << text;
  EXPECT_NE(text.find("controller: second line"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find("after the run"), std::string::npos) << text;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(home.path + "/logs")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  // Only the line logged after the scope arrived here, so both earlier ones were kept away and the
  // sink was put back.
  ASSERT_EQ(capture->Entries().size(), 1u);
  EXPECT_EQ(capture->Entries()[0].message, "after the run: goes back");
  log::SetSink(before);
  secrets::ForgetValues({{"TEST_KEY", secret}});
}

TEST(StackDump, EveryThreadIsListed) {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  // A second thread for the dump to list. It waits on a predicate, so it ends correctly even if
  // the notification comes before it starts to wait.
  std::thread sleeper([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stop; });
  });
  const std::string dump = captureAllThreadStacks();
  {
    std::lock_guard lock(m);
    stop = true;
    cv.notify_all();
  }
  sleeper.join();
  size_t threads = 0;
  // After the first block, only a "thread " at the start of a line counts, so the word inside a
  // stack frame adds nothing.
  for (size_t at = dump.find("thread "); at != std::string::npos; at = dump.find("\nthread ", at + 1)) ++threads;
  EXPECT_GE(threads, 2u) << dump;
  EXPECT_NE(dump.find("(watchdog)"), std::string::npos);
}

}  // namespace
}  // namespace tw::cli::chat

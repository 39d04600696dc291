/*
 * Exercises the warning that fires when an assistant turn with a tool call carries no reasoning.
 * Some tests drive whole agents through observeMissingAssistantReasoning, others call the on-disk
 * state directly with claimAt, resolveAt, save and load. Agents, threads and child processes meet
 * in one state directory, where the first missing observation opens an incident and later ones
 * join it until enough healthy turns close it. The two helpers run in a second process, started by
 * SpawnSelf, and report through their exit code or a ready signal. The remaining tests cover
 * damaged, outdated or replaced state files, bad fingerprints, unusable directories and the cap on
 * stored incidents.
 */
#include "agent/missing_reasoning.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/path.h"
#include "gtest/gtest.h"
#include "identitylock/identitylock.h"
#include "testing/child_process.h"
#include "testing/scripted_provider.h"
#include "testing/temp_home.h"

namespace tw::agent {
namespace {

// Sixty-four lowercase hex digits, the form claimAt accepts; the invalid-fingerprint test derives
// its bad cases by shortening this value or raising letters to upper case.
constexpr char kFP[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A provider that needs tool-call reasoning replayed; `warn` decides whether
// it asks for missing-reasoning warnings.
class ReplayProvider : public testing::ScriptedProvider,
                       public provider::ToolCallReasoningPolicy,
                       public provider::MissingToolCallReasoningWarningPolicy {
 public:
  explicit ReplayProvider(bool warn) : warn_(warn) {}
  bool RequiresToolCallReasoning() const override { return true; }
  bool WarnOnMissingToolCallReasoning() const override { return warn_; }

 private:
  bool warn_;
};

// Builds an assistant turn with a single tool call. Without reasoning both reasoning fields stay
// at their defaults, which is the case the agent has to report as missing; with it, the same turn
// counts as healthy.
provider::Message toolTurn(bool with_reasoning) {
  provider::Message m;
  m.role = "assistant";
  provider::ToolCall c;
  c.id = "c1";
  c.name = "bash";
  c.arguments = "{}";
  m.tool_calls.push_back(c);
  if (with_reasoning) {
    m.reasoning_content = "thinking";
    m.reasoning_state = "complete";
  }
  return m;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each call creates its own provider and agent, so two agents made here have nothing in common but
// the directory. Whatever one learns from the other must have gone through the state file.
std::shared_ptr<Agent> makeAgent(bool warn, const std::string& dir) {
  AgentOptions o;
  o.missing_reasoning_state_dir = dir;
  return Agent::New(std::make_shared<ReplayProvider>(warn), nullptr, nullptr, nullptr, std::move(o));
}

// Uses a fresh provider, so a match with what an agent wrote shows that the fingerprint does not
// depend on the provider instance.
std::string fingerprintOf(bool warn) {
  ReplayProvider p(warn);
  return provider::MissingToolCallReasoningWarningFingerprint(&p);
}

// Claims the provider's incident in a second process; exit 10 when it was
// new, 0 when not.
TW_TEST_HELPER(ClaimMissingReasoning) {
  auto a = makeAgent(true, args.at(0));
  auto [applies, fresh] = a->observeMissingAssistantReasoning(true, toolTurn(false));
  // Code 2 keeps "the check did not apply" apart from the two expected results, so a parent
  // expecting 0 or 10 fails visibly.
  if (!applies) return 2;
  return fresh ? 10 : 0;
}

// Holds the state's lock file until killed.
TW_TEST_HELPER(HoldWarnLock) {
  Result<identitylock::Release> r =
      identitylock::AcquireMode(Background(), JoinPath(args.at(0), kMissingReasoningWarnLock), identitylock::Mode{});
  if (!r.ok()) return 3;
  // Signalled after the lock is held, so a parent that returns from WaitReady knows that its own
  // attempt will meet a taken lock.
  testing::SignalReady();
  pause();
  return 0;
}

TEST(MissingReasoningWarnState, TwoAgentsAndTwoProcessesOpenOneIncident) {
  testing::TempDir tmp;
  std::string dir = JoinPath(tmp.path(), "state");
  // With an empty umask the permission bits checked below come from the code that creates the
  // directory and file, not from the environment. The first claim creates both, so the old mask
  // can return right after it.
  mode_t old = umask(0);
  auto first = makeAgent(true, dir);
  auto second = makeAgent(true, dir);
  // The pair reads as (the check applies, the incident is new). The second agent and the child
  // process below get the same first value but must not be told the incident is new.
  EXPECT_EQ(first->observeMissingAssistantReasoning(true, toolTurn(false)), std::make_pair(true, true));
  umask(old);
  EXPECT_EQ(second->observeMissingAssistantReasoning(true, toolTurn(false)), std::make_pair(true, false));
  testing::ChildProcess child = testing::SpawnSelf("ClaimMissingReasoning", {dir});
  EXPECT_EQ(child.Wait().code, 0);

  struct stat st;
  ASSERT_EQ(stat(JoinPath(dir, kMissingReasoningWarnFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = readFile(JoinPath(dir, kMissingReasoningWarnFile));
  EXPECT_NE(text.find("\"version\": 2"), std::string::npos) << text;
  EXPECT_NE(text.find(fingerprintOf(true)), std::string::npos) << text;
}

TEST(MissingReasoningWarnState, AnotherProcessClaimsFirst) {
  testing::TempDir tmp;
  testing::ChildProcess child = testing::SpawnSelf("ClaimMissingReasoning", {tmp.path()});
  // Exit code 10 proves that the child opened the incident; without this check a false in the last
  // assertion could have some other cause.
  ASSERT_EQ(child.Wait().code, 10);
  auto a = makeAgent(true, tmp.path());
  EXPECT_EQ(a->observeMissingAssistantReasoning(true, toolTurn(false)), std::make_pair(true, false));
}

TEST(MissingReasoningWarnState, ALockHeldElsewhereCountsAsNewAndChangesNothing) {
  testing::TempDir tmp;
  missingReasoningWarnState state(tmp.path());
  // Leaves a real incident on disk, so the comparison at the end would notice any rewrite made
  // while the lock is held elsewhere.
  ASSERT_TRUE(state.claimAt(kFP, WallTime{}));
  std::string before = readFile(JoinPath(tmp.path(), kMissingReasoningWarnFile));
  testing::ChildProcess child = testing::SpawnSelf("HoldWarnLock", {tmp.path()});
  ASSERT_TRUE(child.WaitReady());
  // Without the lock a claim errs towards warning and returns true, although the same incident is
  // already on disk. The matching resolve reports (false, false), meaning it could not consult the
  // state at all.
  EXPECT_TRUE(state.claimAt(kFP, WallTime{}));
  EXPECT_EQ(state.resolveAt(kFP, WallTime{}), std::make_pair(false, false));
  // The helper sleeps in pause() and does not end by itself, so it is killed and then reaped with
  // Wait.
  child.Kill(SIGKILL);
  child.Wait();
  EXPECT_EQ(readFile(JoinPath(tmp.path(), kMissingReasoningWarnFile)), before);
}

TEST(MissingReasoningWarnState, ConcurrentClaimsOfOneFingerprintOpenOneIncident) {
  testing::TempDir tmp;
  missingReasoningWarnState s(tmp.path());
  std::atomic<int> fresh{0};
  {
    // The inner block matters: each jthread joins in its destructor, so all eight claims have
    // finished before the counter is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (s.claimAt(kFP, WallTime{})) ++fresh;
      });
    }
  }
  EXPECT_EQ(fresh.load(), 1);
}

TEST(MissingReasoningWarnState, StreaksAndNewIncidents) {
  testing::TempDir tmp;
  missingReasoningWarnState s(tmp.path());
  // Starting ten minutes back keeps at(1) to at(9) in the past, so no step looks like a time from
  // the future.
  WallTime t0 =
      std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now()) - std::chrono::minutes(10);
  auto at = [&](int sec) { return t0 + std::chrono::seconds(sec); };
  EXPECT_TRUE(s.claimAt(kFP, at(1)));
  // The second value becomes true once no incident is active, which takes three healthy
  // observations in a row. Here the times 2 and 3 count as two, the repeated 2 adds nothing, the
  // missing turn at 4 starts the count again, and 5, 6 and 7 complete it.
  EXPECT_EQ(s.resolveAt(kFP, at(2)), std::make_pair(true, false));
  EXPECT_EQ(s.resolveAt(kFP, at(2)), std::make_pair(true, false));  // not after the latest healthy time
  EXPECT_EQ(s.resolveAt(kFP, at(3)), std::make_pair(true, false));
  EXPECT_FALSE(s.claimAt(kFP, at(4)));  // the streak goes back to 0
  EXPECT_EQ(s.resolveAt(kFP, at(5)), std::make_pair(true, false));
  EXPECT_EQ(s.resolveAt(kFP, at(6)), std::make_pair(true, false));
  EXPECT_EQ(s.resolveAt(kFP, at(7)), std::make_pair(true, true));
  EXPECT_EQ(s.resolveAt(kFP, at(8)), std::make_pair(true, true));  // nothing active
  EXPECT_FALSE(s.claimAt(kFP, at(7)));                             // stale: not after the resolution
  EXPECT_TRUE(s.claimAt(kFP, at(9)));
}

TEST(MissingReasoningWarnState, TheAgentsWatchFollowsTheSharedState) {
  testing::TempDir tmp;
  auto a = makeAgent(true, tmp.path());
  auto missing = [&] { return a->observeMissingAssistantReasoning(true, toolTurn(false)); };
  auto healthy = [&] { return a->observeMissingAssistantReasoning(true, toolTurn(true)); };
  EXPECT_EQ(missing(), std::make_pair(true, true));
  EXPECT_EQ(healthy(), std::make_pair(false, false));
  EXPECT_EQ(healthy(), std::make_pair(false, false));
  EXPECT_EQ(missing(), std::make_pair(true, false));
  // Two healthy turns above left the incident open; three close it, so the next missing turn
  // counts as new.
  for (int i = 0; i < 3; ++i) healthy();
  EXPECT_EQ(missing(), std::make_pair(true, true));
}

TEST(MissingReasoningWarnState, WithoutSharedStateTheWatchDecides) {
  for (bool warn : {true, false}) {
    // A blank directory yields no shared state, leaving the agent's own watch to decide. It
    // follows the same rule of three healthy turns, whether or not the provider asks for warnings.
    auto a = makeAgent(warn, "  ");
    auto missing = [&] { return a->observeMissingAssistantReasoning(true, toolTurn(false)); };
    auto healthy = [&] { return a->observeMissingAssistantReasoning(true, toolTurn(true)); };
    EXPECT_EQ(missing(), std::make_pair(true, true)) << warn;
    EXPECT_EQ(missing(), std::make_pair(true, false)) << warn;
    healthy();
    healthy();
    EXPECT_EQ(missing(), std::make_pair(true, false)) << warn;
    for (int i = 0; i < 3; ++i) healthy();
    EXPECT_EQ(missing(), std::make_pair(true, true)) << warn;
  }
}

TEST(MissingReasoningWarnState, DamagedForeignAndOldFiles) {
  testing::TempDir tmp;
  std::string path = JoinPath(tmp.path(), kMissingReasoningWarnFile);
  int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Twenty-five hours back, or 90,000,000 ms: old enough that the incident is expected to be
  // dropped on load.
  std::string old_ms = std::to_string(now_ms - int64_t{25} * 3600 * 1000);
  // Three contents that must not suppress a warning: text that does not parse, a version 1
  // document whose incident is just one second old, and a version 2 document whose incident has
  // aged out. Each claim is therefore new and leaves a version 2 file behind.
  for (const std::string& content :
       {std::string("not json"),
        std::string(R"({"version":1,"incidents":[{"fingerprint":")") + kFP + R"(","warnedAtUnixMs":)" +
            std::to_string(now_ms - 1000) + R"(,"lastMissingAtUnixMs":)" + std::to_string(now_ms - 1000) + "}]}",
        std::string(R"({"version":2,"incidents":[{"fingerprint":")") + kFP + R"(","warnedAtUnixMs":)" + old_ms +
            R"(,"lastMissingAtUnixMs":)" + old_ms + "}]}"}) {
    std::ofstream(path) << content;
    missingReasoningWarnState s(tmp.path());
    EXPECT_TRUE(s.claimAt(kFP, WallTime{})) << content;
    EXPECT_NE(readFile(path).find("\"version\": 2"), std::string::npos);
  }
  // A conversation still active from the dropped incident reports its
  // observation as not new when the provider asks for warnings.
  auto a = makeAgent(true, tmp.path());
  // The agent claims under its provider's fingerprint, so the planted incident has to carry that
  // value and not kFP.
  std::ofstream(path) << std::string(R"({"version":2,"incidents":[{"fingerprint":")") + fingerprintOf(true) +
                             R"(","warnedAtUnixMs":)" + old_ms + R"(,"lastMissingAtUnixMs":)" + old_ms + "}]}";
  EXPECT_EQ(a->observeMissingAssistantReasoning(true, toolTurn(false)), std::make_pair(true, true));
  std::ofstream(path) << std::string(R"({"version":2,"incidents":[{"fingerprint":")") + fingerprintOf(true) +
                             R"(","warnedAtUnixMs":)" + old_ms + R"(,"lastMissingAtUnixMs":)" + old_ms + "}]}";
  EXPECT_EQ(a->observeMissingAssistantReasoning(true, toolTurn(false)), std::make_pair(true, false));
}

// The state file is rewritten in place: a longer old text leaves nothing
// behind, and a link at its name is replaced, never written through.
TEST(MissingReasoningWarnState, RewriteInPlaceTruncatesAndNeverFollowsALink) {
  testing::TempDir tmp;
  const std::string path = JoinPath(tmp.path(), kMissingReasoningWarnFile);
  // About 20 kB of old text; if the rewrite did not truncate, the size check below would see the
  // leftover spaces.
  std::ofstream(path) << "not json" << std::string(20000, ' ');
  missingReasoningWarnState s(tmp.path());
  ASSERT_TRUE(s.claimAt(kFP, WallTime{}));
  const std::string text = readFile(path);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_LT(text.size(), 1000u);
  EXPECT_EQ(parseMissingReasoningWarnDocument(text, std::chrono::nanoseconds(now).count()).size(), 1u);
  EXPECT_FALSE(s.claimAt(kFP, WallTime{}));

  const std::string outside = JoinPath(tmp.path(), "outside.json");
  std::ofstream(outside) << "keep";
  // Removing the file also removes the incident, which is why the claim through the link is new
  // again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  ASSERT_TRUE(s.claimAt(kFP, WallTime{}));
  EXPECT_EQ(readFile(outside), "keep");
  struct stat st;
  // lstat looks at the name itself; stat would follow a surviving link and report the regular file
  // behind it.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(s.claimAt(kFP, WallTime{}));
}

TEST(MissingReasoningWarnState, InvalidFingerprintsAndMissingDirectories) {
  testing::TempDir tmp;
  missingReasoningWarnState s(tmp.path());
  std::string upper(kFP);
  upper[0] = 'A';
  upper[63] = 'F';
  // One value has 63 digits, the other has the right length but upper-case letters at both ends.
  // Both claims report true and both resolves (false, false), and the missing file afterwards
  // shows that nothing was stored.
  for (const std::string& fp : {std::string(kFP).substr(1), upper}) {
    EXPECT_TRUE(s.claimAt(fp, WallTime{}));
    EXPECT_EQ(s.resolveAt(fp, WallTime{}), std::make_pair(false, false));
  }
  EXPECT_TRUE(access(JoinPath(tmp.path(), kMissingReasoningWarnFile).c_str(), F_OK) != 0);
  // A file where the directory should be.
  std::ofstream(JoinPath(tmp.path(), "file")) << "x";
  // A path below a regular file cannot be created as a directory, so this state has nowhere to
  // live and behaves like one without a usable store.
  missingReasoningWarnState blocked(JoinPath(tmp.path(), "file", "state"));
  EXPECT_TRUE(blocked.claimAt(kFP, WallTime{}));
  EXPECT_EQ(blocked.resolveAt(kFP, WallTime{}), std::make_pair(false, false));
  EXPECT_FALSE(missingReasoningWarnStateFor(" \t"));
  ASSERT_TRUE(missingReasoningWarnStateFor(" /x "));
  EXPECT_EQ(missingReasoningWarnStateFor(" /x ")->dir(), "/x");
}

TEST(MissingReasoningWarnState, SaveKeepsTheLatest256SortedByFingerprint) {
  testing::TempDir tmp;
  missingReasoningWarnState s(tmp.path());
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::map<std::string, missingReasoningIncident> all;
  for (int i = 0; i < 300; ++i) {
    char fp[65];
    // Fingerprints fall while times rise: i = 0 gives 300 (hex 12c) seen 1000 seconds ago, i = 299
    // gives 1 seen 701 seconds ago. The opposite orders let the test tell selection by time from
    // sorting by fingerprint. The buffer holds 64 digits and the terminator.
    std::snprintf(fp, sizeof fp, "%064x", 300 - i);
    missingReasoningIncident inc;
    inc.fingerprint = fp;
    int64_t at = now - int64_t{1'000'000'000} * (1000 - i);
    inc.warned_at_unix_ms = at / 1'000'000;
    inc.last_missing_at_unix_ms = at / 1'000'000;
    inc.last_missing_at_unix_nano = at;
    all[fp] = inc;
  }
  ASSERT_FALSE(s.save(all));
  Result<std::map<std::string, missingReasoningIncident>> loaded = s.load(WallTime{});
  ASSERT_TRUE(loaded.ok());
  // The load at time zero drops everything in its future: load at now.
  loaded = s.load(std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now()));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size(), 256u);
  // The newest 256 are those written with i >= 44, whose fingerprints are 1..256.
  EXPECT_EQ(loaded->begin()->first, std::string(63, '0') + "1");
  std::string text = readFile(JoinPath(tmp.path(), kMissingReasoningWarnFile));
  // Fingerprint 1 was seen one second after fingerprint 2, yet stands before it in the file.
  EXPECT_LT(text.find(std::string(63, '0') + "1\""), text.find(std::string(63, '0') + "2\""));
}

}  // namespace
}  // namespace tw::agent

/*
 * Checks the counting policy, the bucket functions, the sink that turns events into pending files,
 * and the flush and daily ping that send them. The fixture gives each of its tests a temporary
 * data home and an environment without opt-out or CI variables, then restores what was there.
 * Uploads go to a scripted local server whose answers are consumed in order. Races between
 * processes are tested with real child processes: the helpers run in the child, report through
 * exit codes and files, and use a ready signal or a file in the home to fix the order of steps.
 */
#include "telemetry/telemetry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "provider/errors.h"
#include "provider/usage.h"
#include "telemetry/client.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace tw::telemetry {
namespace {

namespace fs = std::filesystem;

// Must name every variable that optedOut and underCI read. One left out would let the machine
// running the tests decide the result, for instance when the tests themselves run under CI.
constexpr const char* kEnvNames[] = {"DO_NOT_TRACK",   "TARNWICK_TELEMETRY", "CI",        "CONTINUOUS_INTEGRATION",
                                     "GITHUB_ACTIONS", "GITLAB_CI",          "BUILDKITE", "CIRCLECI",
                                     "JENKINS_URL",    "TEAMCITY_VERSION",   "TF_BUILD"};

// A clean environment for the policy: no opt-out, no CI.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kEnvNames) {
      // Lookup keeps unset apart from set but empty, so that TearDown can put back exactly the
      // state it found.
      saved_.emplace_back(n, env::Lookup(n));
      (void)env::Unset(n);
    }
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) {
        (void)env::Set(n, *v);
      } else {
        (void)env::Unset(n);
      }
    }
  }
  std::string home() const { return dir_.path(); }
  std::string pendingDir() const { return dir_.Join(std::string(kPendingDir)); }
  // A directory that does not exist yet counts as no files. The names are sorted because directory
  // iteration has no defined order.
  std::vector<std::string> pendingNames() const {
    std::vector<std::string> out;
    if (!fs::exists(pendingDir())) return out;
    for (const auto& e : fs::directory_iterator(pendingDir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<Client> client(const std::string& endpoint) {
    auto c = newClient(home(), "1.0.0", {}, endpoint);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }
  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TelemetryTest, PolicyTable) {
  struct Case {
    const char* mode;
    const char* version;
    const char* env_name;  // set to env_value for the case
    const char* env_value;
    bool interactive;
    bool enabled;
    // Checked only for rows that are not enabled, because Start is not called for the others.
    bool pending_removed;
  };
  // The rows pair near misses: "1.2" is no release version while "v1.4.2+build.7" is, DO_NOT_TRACK
  // set to "0" still opts out, and TARNWICK_TELEMETRY set to "on" does not make a non-interactive
  // "auto" run collect. An unknown mode such as "weird" behaves like "auto".
  const Case cases[] = {
      {"OFF ", "1.0.0", nullptr, nullptr, true, false, true},
      {"on", "dev", nullptr, nullptr, true, false, false},
      {"on", "1.2", nullptr, nullptr, true, false, false},
      {"on", "v1.4.2+build.7", nullptr, nullptr, false, true, false},
      {"on", "1.0.0", "DO_NOT_TRACK", "0", true, false, true},
      {"on", "1.0.0", "TARNWICK_TELEMETRY", " Off", true, false, true},
      {"auto", "1.0.0", "TARNWICK_TELEMETRY", "on", false, false, false},
      {"on", "1.0.0", "CI", "true", true, false, false},
      {"auto", "1.0.0", nullptr, nullptr, false, false, false},
      {"auto", "1.0.0", nullptr, nullptr, true, true, false},
      {"weird", "1.0.0", nullptr, nullptr, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.version + "/" + (c.env_name ? c.env_name : "-"));
    // Planted anew for each row, since an earlier row may have removed the directory. Without it a
    // missing directory would prove nothing about removal.
    dir_.WriteFile(std::string(kPendingDir) + "/1-1-0000000000000000.json", "{}", 0600);
    if (c.env_name) {
      // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call means that it
      // succeeded.
      ASSERT_FALSE(env::Set(c.env_name, c.env_value));
    }
    EXPECT_EQ(Enabled(c.mode, c.version, c.interactive), c.enabled);
    // Start is left out for enabled rows because it would launch the detached flush, which could
    // go on using the home while later rows run.
    if (!c.enabled) {
      EXPECT_EQ(Start({.mode = c.mode, .version = c.version, .home = home(), .interactive = c.interactive}), nullptr);
      EXPECT_EQ(!fs::exists(pendingDir()), c.pending_removed);
    }
    if (c.env_name) {
      ASSERT_FALSE(env::Unset(c.env_name));
    }
  }
  // The policy allows this case, so the null result comes from newClient refusing the blank home.
  EXPECT_EQ(Start({.mode = "on", .version = "1.0.0", .home = " "}), nullptr);
  EXPECT_FALSE(Cleanup(" "));
  EXPECT_FALSE(Cleanup(dir_.Join("absent")));
}

// The cache rows show the hit share in percent: 1 hit and 2 misses are 1/3, about 33, hence
// "25_49", and 99 of 100 falls in "90_100". Zero hits with some misses is "0", but no tokens at
// all is "unknown". The latency rows test edges: 999 ms is still below one second, and exactly 60
// seconds already belongs to "m_1_5". Wrapped errors must keep their bucket, and an error that is
// not the provider's gives an empty one.
TEST(BucketTest, Tables) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {safeBucket("v1.4.2", "other"), "v1_4_2"},
      {safeBucket("1.4.2+build.7", "other"), "1_4_2_build_7"},
      {safeBucket("+++", "other"), "other"},
      {safeBucket(std::string(200, 'a'), "other"), std::string(96, 'a')},
      {enumBucket(" RUN ", {"run", "tui"}), "run"},
      {enumBucket("x", {"run", "tui"}), "other"},
      {permissionBucket("AcceptEdits"), "auto"},
      {permissionBucket("dontask"), "dont_ask"},
      {permissionBucket("workspace-write"), "other"},
      {languageBucket("zh-CN"), "zh"},
      {languageBucket("en_US"), "en"},
      {languageBucket(""), "auto"},
      {languageBucket("ja"), "other"},
      {finishReasonBucket(""), "unknown"},
      {finishReasonBucket("STOP"), "stop"},
      {finishReasonBucket("end_turn"), "other"},
      {toolErrorBucket("Operation Timed Out"), "other"},
      {toolErrorBucket("context deadline exceeded"), "timeout"},
      {toolErrorBucket("Permission denied"), "permission"},
      {toolErrorBucket("no such file"), "not_found"},
      {cacheBucket(0, 0), "unknown"},
      {cacheBucket(1, 2), "25_49"},
      {cacheBucket(99, 1), "90_100"},
      {cacheBucket(0, 5), "0"},
      {latencyBucket(std::chrono::milliseconds(999)), "lt_1s"},
      {latencyBucket(std::chrono::seconds(60)), "m_1_5"},
      {latencyBucket(std::chrono::hours(1)), "m_15_plus"},
      {providerErrorBucket(provider::APIError{.status = 429}.ToError().Wrap("turn")), "rate_limit"},
      {providerErrorBucket(provider::APIError{.status = 503}.ToError()), "server"},
      {providerErrorBucket(provider::APIError{.status = 404}.ToError()), "request"},
      {providerErrorBucket(provider::AuthError{}.ToError()), "auth"},
      {providerErrorBucket(kErrDeadlineExceeded.Wrap("x")), "timeout"},
      {providerErrorBucket(Error::New("plain")), ""},
      {providerErrorBucket(Error()), ""},
  };
  // The index is printed because the rows have no names; it counts from zero.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << i;
}

// Every pending file's counters, keyed "signal/bucket".
std::map<std::string, int64_t> readPending(const std::string& dir) {
  std::map<std::string, int64_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    Result<PendingPayload> p = decodePending(text);
    EXPECT_TRUE(p.ok()) << text;
    if (!p.ok()) continue;
    EXPECT_EQ(p->os, "linux");
    // Counts of equal signal and bucket are added across files, so a result shows the totals of
    // several turns and not which file held them.
    for (const Counter& c : p->counters) out[c.signal + "/" + c.bucket] += c.count;
  }
  return out;
}

// The expected maps are compared whole, so an extra counter fails the test as surely as a missing
// one. This is how the static counter "x" with its empty bucket is shown not to reach the pending
// data.
TEST_F(TelemetryTest, CountingSinkStoresEachTurn) {
  auto reporter = std::make_shared<const Reporter>(client(""), "1.0.0", home(),
                                                   std::vector<Counter>{{"client_surface", "cli", 1}, {"x", "", 1}});
  auto inner = std::make_shared<event::testing::Recorder>();
  FakeClock clock;
  event::SinkPtr sink = Wrap(reporter, inner, &clock);
  // Without a reporter no wrapper is made: the very same sink comes back.
  EXPECT_EQ(Wrap(nullptr, inner), inner);

  event::Event e;
  e.kind = event::Kind::kTurnStarted;
  sink->Emit(e);
  e.kind = event::Kind::kUsage;
  auto usage = std::make_shared<provider::Usage>();
  usage->finish_reason = "STOP";
  usage->cache_hit_tokens = 1;
  usage->cache_miss_tokens = 2;
  e.usage = usage;
  sink->Emit(e);
  // The fake clock alone makes the latency: two seconds between turn start and turn end give
  // "s_1_5".
  clock.Advance(std::chrono::seconds(2));
  e = {};
  e.kind = event::Kind::kTurnDone;
  // One wrapped error feeds two counters: its status 429 gives "provider_error/rate_limit", and
  // its presence gives "cli_exit/error".
  e.err = provider::APIError{.status = 429}.ToError().Wrap("run turn");
  sink->Emit(e);
  // This comes after the turn's end and is an audit record, not an event. It must show up last in
  // the inner log, yet the inner sink has still seen only three events.
  event::RecordRunBudget(sink, {});

  std::map<std::string, int64_t> first = readPending(pendingDir());
  const std::map<std::string, int64_t> want = {
      {"client_surface/cli", 1},        {"turns/count", 1},    {"finish_reason/stop", 1},     {"cache_hit/25_49", 1},
      {"provider_error/rate_limit", 1}, {"cli_exit/error", 1}, {"cli_turn_latency/s_1_5", 1},
  };
  EXPECT_EQ(first, want);
  EXPECT_EQ(inner->Events().size(), 3u);
  EXPECT_EQ(inner->Log().back(), "budget:");

  // The second turn: no descriptive counters; an empty answer counts.
  std::filesystem::remove_all(pendingDir());
  // Two turn ends follow without a turn start, so neither a turn count nor a latency is expected.
  // The first is both cancelled and failed, and cancelled wins; its plain error has no provider
  // bucket. The second has neither flag nor error and counts as a success with an empty answer.
  e = {};
  e.kind = event::Kind::kTurnDone;
  e.cancelled = true;
  e.err = Error::New("x");
  sink->Emit(e);
  e = {};
  e.kind = event::Kind::kTurnDone;
  sink->Emit(e);
  const std::map<std::string, int64_t> second = {
      {"cli_exit/cancelled", 1}, {"cli_exit/success", 1}, {"empty_final/yes", 1}};
  EXPECT_EQ(readPending(pendingDir()), second);

  std::filesystem::remove_all(pendingDir());
  // Goes past the sink to test the cap in Reporter::append: 5,000,000 is stored as 1,000,000.
  reporter->append({{CountKey("turns", "count"), 5'000'000}});
  EXPECT_EQ(readPending(pendingDir()), (std::map<std::string, int64_t>{{"turns/count", 1'000'000}}));
}

TEST_F(TelemetryTest, PendingFilesAreBoundedAndPrivate) {
  // Six more than the 64 files that may remain, so the bound is really reached.
  for (int i = 0; i < 70; ++i) ASSERT_FALSE(appendPending(home(), "1.0.0", "linux", {{"turns", "count", 1}}));
  std::vector<std::string> names = pendingNames();
  EXPECT_EQ(names.size(), 64u);
  struct stat st{};
  ASSERT_EQ(::stat(pendingDir().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: the
  // directory and its files are open to the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((pendingDir() + "/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing to store is a success, not an error.
  EXPECT_FALSE(appendPending(home(), "1.0.0", "linux", {}));
}

// The first flush meets a 500 and must give its files back; the second meets a 204 and must use
// them up. Both files share version and system, so they go out as one request.
TEST_F(TelemetryTest, FlushSumsGroupsAndReleasesOnFailure) {
  testing::ScriptedServer server;
  server.Enqueue(testing::JsonResponse(500, "{}"));
  server.Enqueue(testing::JsonResponse(204, ""));
  // Only the cli_exit counters are expected in the upload, summed as 3 + 4 = 7. The bucket "Count"
  // with its capital and the signal "not_allowed" must be filtered out without losing the valid
  // counter beside them.
  ASSERT_FALSE(appendPending(home(), "1.0.0", "linux", {{"cli_exit", "success", 3}, {"turns", "Count", 1}}));
  ASSERT_FALSE(appendPending(home(), "1.0.0", "linux", {{"cli_exit", "success", 4}, {"not_allowed", "x", 1}}));
  // A file this long is discarded by the flush rather than released, even though the upload fails.
  // That is why two of the three files are left afterwards.
  std::vector<Counter> many(129, Counter{"turns", "count", 1});
  ASSERT_FALSE(appendPending(home(), "1.0.0", "linux", many));
  auto c = client(server.url());

  const WallTime now = std::chrono::system_clock::now();
  EXPECT_EQ(flushPending(*c, Background(), now).Message(), "telemetry: HTTP 500");
  std::vector<std::string> names = pendingNames();
  ASSERT_EQ(names.size(), 2u) << "the file of 129 counters is gone, the others are pending again";
  // The suffix shows that a released file carries its pending name again, so that the next flush
  // can find it.
  for (const std::string& n : names) EXPECT_TRUE(HasSuffix(n, ".json")) << n;

  ASSERT_FALSE(flushPending(*c, Background(), now));
  EXPECT_TRUE(pendingNames().empty());
  ASSERT_EQ(server.request_count(), 2u);
  // Index 1 is the second request, the one answered with 204; the first was the failed attempt.
  testing::RecordedRequest req = server.requests()[1];
  EXPECT_EQ(req.path, "/metrics");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(
      req.body,
      R"({"version":"1.0.0","os":"linux","surface":"cli","counters":[{"signal":"cli_exit","bucket":"success","count":7}]})");
}

// A stored id is returned unchanged on the next call, while one of 31 characters, one short of the
// expected 32, is replaced on disk. The file ends in a newline that the returned id does not
// include.
TEST_F(TelemetryTest, InstallIDIsKeptOrReplaced) {
  Result<std::string> id = installID(home());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(*installID(home()), *id);
  dir_.WriteFile("cli-telemetry-install-id", std::string(31, 'a') + "\n", 0600);
  Result<std::string> fresh = installID(home());
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, std::string(31, 'a'));
  EXPECT_EQ(dir_.ReadFile("cli-telemetry-install-id"), *fresh + "\n");
  EXPECT_EQ(newClient(" ", "1.0.0", {}, "").error().Message(), "telemetry: empty home");
}

// Reads or makes the install id of args[0] as soon as args[2] exists, and
// writes what it got to args[1].
TW_TEST_HELPER(InstallIDOnSignal) {
  // Signalled before the wait, so the parent knows that the process is up and standing at the gate
  // before it opens it.
  testing::SignalReady();
  // The deadline keeps a child from spinning forever if the parent fails before writing the file.
  // The loop yields instead of sleeping so that the children leave it as close together as
  // possible.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(args.at(2)) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  Result<std::string> id = installID(args.at(0));
  if (!id.ok()) return 10;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the process exits and the parent reads it.
  std::ofstream(args.at(1)) << *id;
  return 0;
}

// Eight processes ask for an id in the same new data directory at once. Each must report the id
// that ends up on disk; one that returned an id of its own making after losing the race would
// differ from it.
TEST_F(TelemetryTest, ProcessesStartingTogetherAgreeOnOneInstallID) {
  constexpr int kProcesses = 8;
  const std::string data = dir_.Join("data");
  std::vector<testing::ChildProcess> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(
        testing::SpawnSelf("InstallIDOnSignal", {data, dir_.Join("seen-" + std::to_string(i)), dir_.Join("go")}));
  }
  // All children must be waiting before "go" is written, or the early ones would finish alone and
  // there would be no race.
  for (testing::ChildProcess& c : children) ASSERT_TRUE(c.WaitReady());
  dir_.WriteFile("go", "", 0600);
  for (testing::ChildProcess& c : children) EXPECT_TRUE(c.Wait().success());
  const std::string kept(TrimSpace(dir_.ReadFile("data/cli-telemetry-install-id")));
  EXPECT_EQ(kept.size(), 32u);
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(dir_.ReadFile("seen-" + std::to_string(i)), kept) << i;
}

// One daily ping against the collector at args[1].
TW_TEST_HELPER(Ping) {
  auto c = newClient(args.at(0), "1.0.0", {}, args.at(1));
  if (!c.ok()) return 10;
  testing::SignalReady();
  // Exit code 11 means that sendDailyPing returned an error; finding nothing to send must count as
  // success.
  return sendDailyPing(**c, Background(), std::chrono::system_clock::now()) ? 11 : 0;
}

// As Ping, once another process has claimed today's ping ("sending" or
// already "sent"): whichever it finds, it sends nothing.
TW_TEST_HELPER(PingAfterClaim) {
  auto c = newClient(args.at(0), "1.0.0", {}, args.at(1));
  if (!c.ok()) return 10;
  testing::SignalReady();
  const auto now = std::chrono::system_clock::now();
  // The first ten characters of an RFC 3339 time are the date, as in "2000-01-01", so there is one
  // claim file for each day.
  const std::string claim = JoinPath(args.at(0), "cli-telemetry-ping-" + FormatRFC3339(now).substr(0, 10));
  // Waits at least a minute in steps of a millisecond, then gives up with its own exit code 12, so
  // a claim that never appeared is not mistaken for a failed ping.
  for (int i = 0; i < 60000 && !fs::exists(claim); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!fs::exists(claim)) return 12;
  return sendDailyPing(**c, Background(), now) ? 11 : 0;
}

TEST_F(TelemetryTest, TwoProcessesStartingTogetherSendOnePing) {
  testing::ScriptedServer server;
  // Only one answer is queued, as only one request may come.
  server.Enqueue(testing::StreamResponse({{"{}"}}));
  // A claim from an earlier day, which must neither block today's ping nor outlive it.
  dir_.WriteFile("cli-telemetry-ping-2000-01-01", "sent\n", 0600);
  // The second asks while the first's claim stands, whether its ping is
  // still on the way or done: the order is made, not timed.
  testing::ChildProcess b = testing::SpawnSelf("PingAfterClaim", {home(), server.url()});
  // Started second although it must claim first: the other child holds back until it sees the
  // claim file.
  testing::ChildProcess a = testing::SpawnSelf("Ping", {home(), server.url()});
  EXPECT_TRUE(a.Wait().success());
  EXPECT_TRUE(b.Wait().success());
  ASSERT_EQ(server.request_count(), 1u);
  Result<json::Value> body = json::Value::Parse(server.requests()[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(server.requests()[0].path, "/ping");
  EXPECT_EQ(body->Find("surface")->AsString(), "cli");
  EXPECT_EQ(body->Find("installId")->AsString(), TrimSpace(dir_.ReadFile("cli-telemetry-install-id")));
  const std::string today = FormatRFC3339(std::chrono::system_clock::now()).substr(0, 10);
  // The claim moves from "sending" to "sent" once the ping is answered, and the claim of the old
  // day is gone.
  EXPECT_EQ(dir_.ReadFile("cli-telemetry-ping-" + today), "sent\n");
  EXPECT_FALSE(fs::exists(dir_.Join("cli-telemetry-ping-2000-01-01")));
}

// Starts counting against a collector that takes the request and never
// answers, then ends as soon as the request has arrived.
TW_TEST_HELPER(ExitWhileFlushing) {
  // The port is left at zero, so the system picks a free one, and getsockname reads it back for
  // the endpoint. The socket must be listening before Start, or the flush could be refused a
  // connection.
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(ls, 4) != 0) return 10;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  (void)env::Set("TARNWICK_TELEMETRY_ENDPOINT", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ReporterPtr r = Start({.mode = "on", .version = "1.0.0", .home = args.at(0), .cli_mode = "run"});
  if (!r) return 11;
  // Blocks until the detached flush connects, and the read after it until part of the request has
  // arrived. Returning then ends the process while the flush is certainly under way.
  int conn = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  char buf[256];
  if (conn < 0 || ::read(conn, buf, sizeof buf) <= 0) return 12;
  return 0;  // the flush still waits for an answer
}

// The child can only succeed by leaving while its request is unanswered, as the collector sends
// nothing back. If the exit waited for the flush, the child would not end promptly.
TEST_F(TelemetryTest, TheFlushNeverHoldsUpTheEnd) {
  testing::ChildProcess child = testing::SpawnSelf("ExitWhileFlushing", {home()});
  EXPECT_TRUE(child.Wait().success());
  // Cut off in the middle of its ping: the claim still says so.
  const std::string today = FormatRFC3339(std::chrono::system_clock::now()).substr(0, 10);
  // Only an answer turns the claim into "sent", so "sending" shows both that the ping had begun
  // and that it never completed.
  EXPECT_EQ(dir_.ReadFile("cli-telemetry-ping-" + today), "sending\n");
}

}  // namespace
}  // namespace tw::telemetry

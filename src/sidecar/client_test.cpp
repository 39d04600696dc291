/*
 * Runs fake sidecar child processes behind sidecar::Client and checks the frames on the wire, the
 * errors callers get and the end of the child. A typical test sets the manifest's runtime and a
 * scripted scenario on a FakeSidecarPackage, turns it into ClientOptions with optionsFor, starts
 * the client and compares its results with the frames the fake recorded: InFrames holds what the
 * host sent, OutFrames what the extension sent. Runtime settings have to come before optionsFor,
 * which copies the package. The sidecar is a separate process, so a frame with no answer to wait
 * for is polled with Eventually. The UI handlers and stream routers here lock their records,
 * because the client calls them from its own tasks while the test reads them.
 */
#include "sidecar/client.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "extension/protocol/errors.h"
#include "rpcwire/errors.h"
#include "sidecar/launch.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/wait.h"

namespace tw::sidecar {
namespace {

using njson = nlohmann::json;

// Counts the entries of Linux's /proc/self/fd. The directory iterator holds a descriptor of its
// own while it runs, which adds the same one to each count, so two results can be compared but
// neither is an exact total.
int openFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// The descriptors open once the process-wide helpers of child starts (the
// parent-death watcher's socket) exist.
int baselineFds() {
  // The static initialiser runs once per process: it starts and closes a throwaway sidecar so that
  // descriptors which outlive a child are already open when the count is taken. Without it the
  // first test to compare counts would take those lasting descriptors for a leak.
  static const bool warm = [] {
    testing::FakeSidecarPackage pkg("warm");
    Result<std::unique_ptr<process>> p = startProcess(pkg.package, pkg.installed);
    if (p.ok()) (*p)->close();
    return true;
  }();
  (void)warm;
  return openFds();
}

// Gives "" when the error holds no ProtocolError, so comparing with "" asserts that an error was
// not turned into one.
std::string reasonOf(const Error& err) {
  const protocol::ProtocolError* pe = protocol::AsProtocolError(err);
  return pe ? pe->reason : "";
}

// Copies the package and the installed record as they are at the call; a later change through
// pkg.Runtime() would not reach the client. The time-outs stay zero and the handlers empty, so the
// client's defaults apply unless a test sets them.
ClientOptions optionsFor(const testing::FakeSidecarPackage& pkg) {
  ClientOptions o;
  o.package = pkg.package;
  o.installed = pkg.installed;
  o.session.session_id = "s1";
  o.session.workspace_root = "/work/space";
  return o;
}

// The params member of a frame as written.
std::string paramsOf(const std::string& frame) {
  // Skips the 9 characters of "params": and drops the frame's closing brace, hence the 10. The
  // result is right only when params is the last member: {"method":"m","params":{}} gives {}. A
  // frame without params gives "".
  const size_t at = frame.find("\"params\":");
  return at == std::string::npos ? "" : frame.substr(at + 9, frame.size() - at - 10);
}

// Matches plain text anywhere in a frame the sidecar received, payloads included, and keeps
// arrival order, so [0] is the first match. Tests put the quotes into an id such as "ui-1" to
// match the whole id.
std::vector<std::string> framesWith(const testing::FakeSidecarPackage& pkg, std::string_view part) {
  std::vector<std::string> out;
  for (const std::string& f : pkg.InFrames()) {
    if (f.find(part) != std::string::npos) out.push_back(f);
  }
  return out;
}

TEST(ClientOptions, ValidateNamesTheMissingPart) {
  testing::FakeSidecarPackage pkg("acme");
  ClientOptions o = optionsFor(pkg);
  // An Error tests true when it holds a failure, so EXPECT_FALSE on a returned Error means success
  // throughout these tests.
  EXPECT_FALSE(o.validate());
  ClientOptions no_runtime = o;
  no_runtime.package.manifest.runtime.reset();
  EXPECT_EQ(no_runtime.validate().Message(), "sidecar: plugin \"acme\" declares no runtime");
  ClientOptions no_name = o;
  // A name of blanks alone counts as missing, not just an empty one.
  no_name.installed.name = " ";
  EXPECT_EQ(no_name.validate().Message(), "sidecar: installed plugin name is required");
  ClientOptions no_session = o;
  // One empty part is enough for the refusal: the session id is still "s1" here.
  no_session.session.workspace_root = "";
  EXPECT_EQ(no_session.validate().Message(), "sidecar: session context requires a session ID and workspace root");
}

TEST(Client, HandshakeOnTheWireAndOrderlyShutdown) {
  // The baseline is taken before the block that owns the package and the client. Once both are
  // destroyed the count must come back to it, or the client has kept a pipe or socket open; the
  // final check polls, leaving time for late closes.
  const int fds = baselineFds();
  {
    testing::FakeSidecarPackage pkg("acme");
    pkg.Runtime().intercepts = {"tool.before"};
    pkg.Scenario({{"initialize", {{"subscriptions", {"tool.before"}}}}});
    Result<std::shared_ptr<Client>> c = StartClient(Background(), optionsFor(pkg));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->Handshake().subscriptions, std::vector<std::string>{"tool.before"});
    // "extension/initialized" is a notification and gets no answer, so StartClient can return
    // before the sidecar has recorded it. Reading in[1] without this wait would be a race.
    ASSERT_TRUE(testing::Eventually([&] { return pkg.InFrames().size() >= 2; }));
    std::vector<std::string> in = pkg.InFrames();
    // Compares the text as written, so member order counts too. The manifest part carries just the
    // intercepts that were set, and generation is 0 because optionsFor leaves it alone.
    EXPECT_EQ(
        paramsOf(in[0]),
        R"({"protocolVersion":"2","protocolId":"tarnwick.extension.v2","manifest":{"intercepts":["tool.before"]},)"
        R"("session":{"sessionId":"s1","workspaceRoot":"/work/space","generation":0},)"
        R"("capabilities":{"contentRefs":true,"uiHost":"headless","protocolVersion":"2","dependencySchemaVersion":1},)"
        R"("dependencySchemaVersion":1})");
    EXPECT_EQ(in[1], R"({"jsonrpc":"2.0","method":"extension/initialized","params":{}})");

    // Zero is not a positive time-out, so the 5 s default is used and shows up on the wire as
    // 5000.
    EXPECT_FALSE((*c)->Shutdown(Background(), Duration::zero()));
    EXPECT_EQ(framesWith(pkg, "extension/shutdown").size(), 1u);
    EXPECT_EQ(paramsOf(framesWith(pkg, "extension/shutdown")[0]), R"({"timeoutMillis":5000})");
    EXPECT_TRUE((*c)->Exited());
    EXPECT_FALSE((*c)->Crashed());
    // A host call after an orderly shutdown is refused with the same reason as after a crash; only
    // the message tells the two apart.
    Result<protocol::InterceptResult> after = (*c)->Intercept(Background(), "tool.before", tw::json::RawMessage("{}"));
    EXPECT_EQ(reasonOf(after.error()), "provider_interrupted");
    EXPECT_EQ(after.error().Message(), "extension sidecar acme is shut down");
  }
  EXPECT_TRUE(testing::Eventually([&] { return openFds() == fds; }));
}

TEST(Client, ALaunchedClientWaitsForItsHandshakeAndStopsWhenDropped) {
  testing::FakeSidecarPackage ready("ready");
  Result<LaunchedClient> launched = LaunchClient(optionsFor(ready));
  ASSERT_TRUE(launched.ok()) << launched.error().Message();
  // Waits for the fake's own start record, so that the empty frame list below speaks of a running
  // process that was sent nothing and not of one still starting.
  ASSERT_TRUE(testing::Eventually([&] { return !ready.Start().is_null(); }));
  EXPECT_TRUE(ready.InFrames().empty());  // nothing is sent before the handshake
  Result<protocol::InterceptResult> early =
      launched->client->Intercept(Background(), "tool.before", tw::json::RawMessage("{}"));
  EXPECT_EQ(reasonOf(early.error()), "protocol_error");
  Result<std::shared_ptr<Client>> c = ShakeHands(Background(), std::move(*launched));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Exactly two frames, initialize and initialized: the refused Intercept above left nothing on
  // the wire, neither then nor queued for after the handshake.
  EXPECT_TRUE(testing::Eventually([&] { return ready.InFrames().size() == 2; }));
  EXPECT_FALSE((*c)->Close());
  EXPECT_TRUE((*c)->Exited());

  testing::FakeSidecarPackage dropped("dropped");
  pid_t pid = 0;
  {
    Result<LaunchedClient> l = LaunchClient(optionsFor(dropped));
    ASSERT_TRUE(l.ok()) << l.error().Message();
    // The process id has to be read while the client lives, as the end of the block destroys it
    // and with it the sidecar.
    pid = l->client->Pid();
  }
  // Signal 0 delivers nothing and just asks whether the process exists. An unreaped zombie still
  // exists, so the call starts to fail only when the child has been both ended and reaped.
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(dropped.InFrames().empty());
}

TEST(Client, SpeakingBeforeTheHandshakePoisonsAndKills) {
  testing::FakeSidecarPackage pkg("acme");
  // The scripted request goes out before the handshake answer. Its empty params play no part,
  // since the refusal is about the moment it is sent.
  pkg.Scenario({{"beforeInitialize",
                 {{{"jsonrpc", "2.0"}, {"id", "x1"}, {"method", "host/ui/publish"}, {"params", njson::object()}}}}});
  Result<std::shared_ptr<Client>> c = StartClient(Background(), optionsFor(pkg));
  ASSERT_FALSE(c.ok());
  // One error answers both questions: As finds the startupFailure with its stage, and reasonOf
  // finds the ProtocolError that caused it.
  const startupFailure* f = As<startupFailure>(c.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->stage, "handshake");
  EXPECT_EQ(reasonOf(c.error()), "protocol_error");
  EXPECT_NE(c.error().Message().find(R"(extension acme sent request "host/ui/publish" before extension/initialized)"),
            std::string::npos)
      << c.error().Message();
  // A failed start returns no client to ask for Pid(), so the id comes from the record the fake
  // wrote at its start.
  const pid_t pid = pkg.Start()["pid"].get<pid_t>();
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST(Client, HandshakeClaimsBeyondTheManifestFailTheStart) {
  // Each case overrides part of the fake's initialize answer while the manifest intercepts just
  // "tool.after". An empty message matches every text, since find("") returns 0, so those cases
  // check the reason alone. Version "3" is a number but not one the host speaks, which gives
  // unsupported_version; "two" is no number at all and gives protocol_error.
  struct Case {
    njson initialize;
    std::string reason;
    std::string message;
  } cases[] = {
      {{{"subscriptions", {"tool.before"}}},
       "capability_not_declared",
       R"(extension acme subscribed to "tool.before" which its manifest does not intercept)"},
      {{{"replaces", {"context"}}},
       "capability_not_declared",
       R"(extension acme replaced "context" which its manifest does not declare)"},
      {{{"providers", {{{"ref", "plugin/acme/fast"}}}}},
       "capability_not_declared",
       "extension acme declared providers without the providers capability"},
      {{{"uiActions", {{{"actionId", "go"}}}}},
       "capability_not_declared",
       "extension acme declared UI actions without the ui capability"},
      {{{"protocolVersion", "3"}}, "unsupported_version", ""},
      {{{"protocolVersion", "two"}}, "protocol_error", ""},
      {{{"name", ""}}, "protocol_error", "invalid initialize result: "},
  };
  for (const Case& c : cases) {
    testing::FakeSidecarPackage pkg("acme");
    pkg.Runtime().intercepts = {"tool.after"};
    pkg.Scenario({{"initialize", c.initialize}});
    Result<std::shared_ptr<Client>> got = StartClient(Background(), optionsFor(pkg));
    ASSERT_FALSE(got.ok()) << c.initialize.dump();
    EXPECT_EQ(As<startupFailure>(got.error())->stage, "handshake");
    EXPECT_EQ(reasonOf(got.error()), c.reason) << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.message), std::string::npos) << got.error().Message();
  }
}

TEST(Client, ProvidersNeedTheirNamespaceAndTheCeilingHolds) {
  testing::FakeSidecarPackage pkg("mine");
  // Declaring the providers capability gets past the check for undeclared providers, so the
  // failure below comes from the namespace alone: a ref of plug-in "mine" has to start with
  // "plugin/mine/".
  pkg.Runtime().capabilities = {"providers"};
  pkg.Scenario({{"initialize", {{"providers", {{{"ref", "plugin/other/fast"}}}}}}});
  Result<std::shared_ptr<Client>> got = StartClient(Background(), optionsFor(pkg));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find(
                R"(extension mine declared provider ref "plugin/other/fast" outside its "plugin/mine/" namespace)"),
            std::string::npos)
      << got.error().Message();

  pluginpkg::CapabilityRef m{"cap", "tool", "x", "1", "", "", false};
  // The blanks around " cap " are trimmed and the versions, "1" against "2", are not compared, so
  // this claim is within the ceiling.
  EXPECT_FALSE(validateProvidesCeiling({m}, {{" cap ", "tool", "x", "2", ""}}));
  // An empty manifest list sets no ceiling, so a claim passes instead of being refused.
  EXPECT_FALSE(validateProvidesCeiling({}, {{"cap", "skill", "x", "", ""}}));
  // Namespace and id agree with the manifest entry but the kind differs, skill against tool, which
  // is enough to put the claim outside.
  EXPECT_EQ(validateProvidesCeiling({m}, {{"cap", "skill", "x", "", ""}}).Message(),
            R"(handshake provides "cap/skill/x" is outside the manifest provides ceiling)");
  // The kind, " Provider ", takes no part in the address. One slash is taken from the end of the
  // namespace and one from the start of the id, then a single one joins them.
  EXPECT_EQ(capabilityAddress({"plugin/mine/", " Provider ", "/fast", "", "", "", false}), "plugin/mine/fast");
}

TEST(Client, InterceptionsAreNumberedTimedAndTheirErrorsTranslated) {
  testing::FakeSidecarPackage pkg("acme");
  pkg.Runtime().intercepts = {"tool.before", "tool.after", "permission.decision"};
  // A positive runtime time-out replaces the default of every point: "provider.request" would
  // otherwise get 30 s. It also keeps the wait for the silent answer short.
  pkg.Runtime().timeout_millis = 200;
  // The two error answers differ only in the retry flag. With true, stream_gap agrees with the
  // protocol's table and becomes a ProtocolError; with false it disagrees, so the caller gets the
  // ResponseError with its code and data as sent.
  pkg.Scenario({
      {"silent", {"tool.before"}},
      {"answers",
       {{"extension/intercept:tool.after",
         {{"error",
           {{"code", -32000}, {"message", "gap"}, {"data", {{"reason", "stream_gap"}, {"retryable", true}}}}}}},
        {"extension/intercept:permission.decision",
         {{"error",
           {{"code", -32000}, {"message", "gap"}, {"data", {{"reason", "stream_gap"}, {"retryable", false}}}}}}}}},
  });
  Result<std::shared_ptr<Client>> c = StartClient(Background(), optionsFor(pkg));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->TimeoutFor("provider.request"), std::chrono::milliseconds(200));

  Result<protocol::InterceptResult> r = (*c)->Intercept(Background(), "tool.before", tw::json::RawMessage("{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(reasonOf(r.error()), "intercept_timeout");
  EXPECT_EQ(r.error().Message(), "extension acme did not answer tool.before within 200ms");

  r = (*c)->Intercept(Background(), "tool.after", tw::json::RawMessage("{}"));
  EXPECT_EQ(reasonOf(r.error()), "stream_gap");
  EXPECT_EQ(r.error().Message(), "gap");

  r = (*c)->Intercept(Background(), "permission.decision", tw::json::RawMessage("{}"));
  ASSERT_FALSE(r.ok());
  // No ProtocolError may be found here, although the data names a known reason.
  EXPECT_EQ(reasonOf(r.error()), "");
  const rpcwire::ResponseError* re = As<rpcwire::ResponseError>(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->code, -32000);
  EXPECT_EQ(re->data.str(), R"({"reason":"stream_gap","retryable":false})");

  std::vector<std::string> sent = framesWith(pkg, "extension/intercept");
  // The timed-out call counts too: its frame was sent and took number 1, so the next one carries
  // 2.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find(R"("seq":1,)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("timeoutMillis":200)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find(R"("seq":2,)"), std::string::npos) << sent[1];

  // A caller's own cancel is its error, not a time-out.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling only once the fourth frame has arrived makes sure the call is waiting for its
  // answer, not still on its way out. The cancel function is copied by an init-capture because a
  // lambda could not capture a structured binding before C++20.
  std::thread canceller([&, cancel = cancel] {
    (void)testing::Eventually([&] { return framesWith(pkg, "extension/intercept").size() == 4; });
    cancel();
  });
  // The explicit 60 s overrides the runtime's 200 ms. Under 200 ms the time-out could end the call
  // before the cancel did, and the error would be intercept_timeout.
  r = (*c)->Intercept(ctx, "tool.before", tw::json::RawMessage("{}"), std::chrono::seconds(60));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().Message();
  EXPECT_NE(framesWith(pkg, "extension/intercept")[3].find(R"("timeoutMillis":60000)"), std::string::npos);
}

TEST(Client, LargePayloadsTravelByReferenceBothWays) {
  testing::FakeSidecarPackage pkg("acme");
  pkg.Runtime().intercepts = {"tool.after"};
  // With echoRef the fake answers a payload that came by reference with a replacement that is a
  // reference too, and an inline payload with a plain "continue". The decision therefore shows
  // which way the payload travelled.
  pkg.Scenario({{"answers", {{"extension/intercept:tool.after", {{"echoRef", true}}}}}});
  Result<std::shared_ptr<Client>> c = StartClient(Background(), optionsFor(pkg));
  ASSERT_TRUE(c.ok()) << c.error().Message();

  // The frame around the filler is 13 bytes, 11 for {"result":" and 2 for the closing quote and
  // brace. With 65536 - 13 letters the payload is exactly 64 KiB, the largest size still sent
  // inline.
  const tw::json::RawMessage small("{\"result\":\"" + std::string(65536 - 13, 'r') + "\"}");
  ASSERT_EQ(small.str().size(), 65536u);
  Result<protocol::InterceptResult> r = (*c)->Intercept(Background(), "tool.after", small);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->decision, "continue");  // inline: nothing to read back
  // An inline payload leaves nothing behind in the content store.
  EXPECT_EQ((*c)->Store().Size(), 0u);

  // One byte more than the small payload, which is enough to cross the limit.
  const tw::json::RawMessage large("{\"result\":\"" + std::string(65537 - 13, 'r') + "\"}");
  r = (*c)->Intercept(Background(), "tool.after", large);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->decision, "replace");
  // The caller gets the full text back, not the reference: the client has read the stored content
  // and put it into the result.
  EXPECT_EQ(r->replacement.str(), large.str());
  std::vector<std::string> sent = framesWith(pkg, "extension/intercept");
  ASSERT_EQ(sent.size(), 2u);
  // The payload's place holds null and the pointer "/payload" says where the content belongs. The
  // time-out is 5000 because no runtime time-out is set and "tool.after" is one of the 5 s points.
  const std::string want_tail =
      R"("payload":null,"timeoutMillis":5000,"externalized":[{"jsonPointer":"/payload","contentRef":"content_)";
  EXPECT_NE(sent[1].find(want_tail), std::string::npos) << sent[1].substr(0, 300);
  EXPECT_NE(sent[1].find(R"("totalBytes":65537,"sha256":")" + Sha256Hex(large.str()) + "\""), std::string::npos);
  bool read_all = false;
  // contains must come first: operator[] on a const JSON value has undefined behaviour for a
  // missing key. One log entry with all 65537 bytes shows that the extension fetched the whole
  // content.
  for (const njson& e : pkg.Log()) read_all = read_all || (e.contains("read") && e["read"] == 65537);
  EXPECT_TRUE(read_all);
}

TEST(Client, ACleanExitAfterTheHandshakeIsACrashReportedOnce) {
  testing::FakeSidecarPackage pkg("acme");
  // The handshake completes first, so StartClient succeeds and the exit afterwards counts as a
  // crash of a ready sidecar, even though the process ended by itself.
  pkg.Scenario({{"exitAfterInitialized", true}});
  std::atomic<int> crashes{0};
  std::string cause;
  ClientOptions o = optionsFor(pkg);
  // The handler runs on the supervisor's task and writes cause without a lock. That holds because
  // Disconnected is notified after the handler has finished, and the test reads cause only after
  // waiting for it. Both captured locals are declared before the client and so outlive it.
  o.on_crash = [&](const Error& err) {
    cause = err.Message();
    crashes.fetch_add(1);
  };
  Result<std::shared_ptr<Client>> c = StartClient(Background(), o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Disconnected().Wait();
  EXPECT_EQ(crashes.load(), 1);
  EXPECT_EQ(cause, "extension sidecar exited");
  EXPECT_TRUE((*c)->Crashed());
  Result<protocol::InterceptResult> r = (*c)->Intercept(Background(), "tool.before", tw::json::RawMessage("{}"));
  EXPECT_EQ(r.error().Message(), "extension sidecar acme crashed");
  EXPECT_EQ(reasonOf(r.error()), "provider_interrupted");
  // Shutdown still succeeds after a crash, sends no frame to the dead process and does not call
  // the crash handler a second time.
  EXPECT_FALSE((*c)->Shutdown(Background(), {}));
  EXPECT_TRUE(framesWith(pkg, "extension/shutdown").empty());
  EXPECT_EQ(crashes.load(), 1);
}

TEST(Client, ExtensionUICallsWithoutAHostUI) {
  testing::FakeSidecarPackage pkg("acme");
  // The first request is well formed and fails for want of a UI handler. The second has a number
  // as its kind and lacks the other members; it gets invalid_params, so the parameters are checked
  // even when no handler is there to receive them.
  pkg.Scenario({{"afterInitialized",
                 {{{"jsonrpc", "2.0"},
                   {"id", "ui-1"},
                   {"method", "host/ui/request"},
                   {"params",
                    {{"surfaceId", "f"},
                     {"sessionId", "s1"},
                     {"generation", 0},
                     {"kind", "confirm"},
                     {"payload", {{"fields", njson::array()}}}}}},
                  {{"jsonrpc", "2.0"}, {"id", "ui-2"}, {"method", "host/ui/publish"}, {"params", {{"kind", 1}}}}}}});
  Result<std::shared_ptr<Client>> c = StartClient(Background(), optionsFor(pkg));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Each answer is awaited by its own id, so the test does not depend on the order in which they
  // come back.
  ASSERT_TRUE(testing::Eventually([&] { return framesWith(pkg, "\"ui-2\"").size() == 1; }));
  ASSERT_TRUE(testing::Eventually([&] { return framesWith(pkg, "\"ui-1\"").size() == 1; }));
  njson unavailable = njson::parse(framesWith(pkg, "\"ui-1\"")[0]);
  // The codes are JSON-RPC's own: -32601 is method not found and -32602 below is invalid params.
  // The data's reason carries the protocol's finer name.
  EXPECT_EQ(unavailable["error"]["code"], -32601);
  EXPECT_EQ(unavailable["error"]["message"], "extension UI is not available on this host");
  EXPECT_EQ(unavailable["error"]["data"]["reason"], "unknown_method");
  njson malformed = njson::parse(framesWith(pkg, "\"ui-2\"")[0]);
  EXPECT_EQ(malformed["error"]["code"], -32602);
  EXPECT_EQ(malformed["error"]["data"]["reason"], "invalid_params");
}

class recordingUI : public UIHandler {
 public:
  Result<protocol::UIPublishResult> Publish(const Context&, const protocol::UIPublishParams& p) override {
    std::lock_guard lock(mu);
    published.push_back(p.surface_id);
    return protocol::UIPublishResult{true};
  }
  // Fails with an ordinary Error whose text must stay on the host. The test looks for that text in
  // the frames sent to the extension and expects none.
  Result<protocol::UIRequestResult> Request(const Context&, const protocol::UIRequestParams&) override {
    return Error::New("the user's terminal said sk-private-detail");
  }
  std::vector<std::string> Published() {
    std::lock_guard lock(mu);
    return published;
  }
  std::mutex mu;
  std::vector<std::string> published;
};

// Puts chunks and ends into one list, as "s:1" and "s:end", so that their order relative to each
// other can be checked and not just the order within each kind.
class recordingRouter : public StreamRouter {
 public:
  void RouteStreamChunk(const protocol::StreamChunkParams& p) override {
    std::lock_guard lock(mu);
    seen.push_back(p.stream_id + ":" + std::to_string(p.seq));
  }
  void RouteStreamEnd(const protocol::StreamEndParams& p) override {
    std::lock_guard lock(mu);
    seen.push_back(p.stream_id + ":end");
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// A provider chunk of stream "s" with the given number. Numbers from 1 are delivered; 0 serves as
// the malformed case.
njson chunkFrame(int seq) {
  return {{"jsonrpc", "2.0"},
          {"method", "extension/provider/stream/chunk"},
          {"params", {{"streamId", "s"}, {"seq", seq}, {"chunk", {{"type", "text"}, {"text", "hi"}}}}}};
}

TEST(Client, UIHandlerAnswersAndStreamRoutersSwapWhole) {
  testing::FakeSidecarPackage pkg("acme");
  pkg.Scenario({{"afterInitialized",
                 {{{"jsonrpc", "2.0"},
                   {"id", "ui-1"},
                   {"method", "host/ui/publish"},
                   {"params",
                    {{"surfaceId", "card"},
                     {"sessionId", "s1"},
                     {"generation", 0},
                     {"kind", "status"},
                     {"payload", {{"label", "busy"}}}}}},
                  {{"jsonrpc", "2.0"},
                   {"id", "ui-2"},
                   {"method", "host/ui/request"},
                   {"params",
                    {{"surfaceId", "f"},
                     {"sessionId", "s1"},
                     {"generation", 0},
                     {"kind", "confirm"},
                     {"payload", {{"fields", njson::array()}}}}}},
                  chunkFrame(1)}},
                {"answers", {{"extension/ui/action", {{"result", {{"accepted", true}, {"message", "done"}}}}}}}});
  // Has to be in place before StartClient, because the scripted chunk is sent right after the
  // handshake and its log entry would otherwise be missed.
  log::ScopedCapture capture;  // the dropping router says when it drops a chunk
  auto ui = std::make_shared<recordingUI>();
  ClientOptions o = optionsFor(pkg);
  o.ui = ui;
  Result<std::shared_ptr<Client>> c = StartClient(Background(), o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(testing::Eventually([&] { return framesWith(pkg, "\"ui-2\"").size() == 1; }));
  ASSERT_TRUE(testing::Eventually([&] { return framesWith(pkg, "\"ui-1\"").size() == 1; }));
  EXPECT_EQ(ui->Published(), std::vector<std::string>{"card"});
  EXPECT_EQ(njson::parse(framesWith(pkg, "\"ui-1\"")[0])["result"], njson({{"accepted", true}}));
  njson internal = njson::parse(framesWith(pkg, "\"ui-2\"")[0])["error"];
  // -32603 is JSON-RPC's internal error: a handler failure that is neither a ProtocolError nor an
  // RPCError is reduced to this, without its own message.
  EXPECT_EQ(internal["code"], -32603);
  EXPECT_EQ(internal["data"]["reason"], "internal");
  EXPECT_EQ(framesWith(pkg, "sk-private-detail").size(), 0u);

  // The chunk sent before any router was installed goes to the dropping one.
  // It runs on the notification queue, apart from the UI answers waited for
  // above, so the swap waits until it has been dropped: the new router gets
  // none of it.
  ASSERT_TRUE(testing::Eventually([&] {
    for (const log::Entry& e : capture.sink().Entries()) {
      if (e.message == "sidecar: dropping provider stream chunk (no stream router)" && e.AttrText("seq") == "1") {
        return true;
      }
    }
    return false;
  }));
  auto router = std::make_shared<recordingRouter>();
  (*c)->SetStreamRouter(router);
  protocol::UIActionParams action;
  action.action_id = "go";
  action.session_id = "s1";
  Result<protocol::UIActionResult> acted = (*c)->UIAction(Background(), action);
  ASSERT_TRUE(acted.ok()) << acted.error().Message();
  EXPECT_EQ(acted->message, "done");
  // By now a full request and answer have passed since the swap, so a chunk wrongly handed on to
  // the new router would have had time to show.
  EXPECT_TRUE(router->Seen().empty()) << ::testing::PrintToString(router->Seen());

  Result<std::vector<protocol::ProviderDescriptor>> catalog = (*c)->ProviderCatalog(Background());
  ASSERT_TRUE(catalog.ok()) << catalog.error().Message();
  EXPECT_TRUE(catalog->empty());
  EXPECT_FALSE((*c)->TryNotifyEvent("tool.after", tw::json::RawMessage(R"({"name":"bash"})")));
  EXPECT_FALSE((*c)->NotifyResourcesChanged({"/a"}));
  // The event was sent before this notification, so once this one has arrived the event is
  // expected in the record as well, and the check below reads it without a wait of its own.
  ASSERT_TRUE(testing::Eventually([&] { return framesWith(pkg, "extension/resources/changed").size() == 1; }));
  EXPECT_EQ(paramsOf(framesWith(pkg, "extension/event")[0]), R"({"event":"tool.after","payload":{"name":"bash"}})");
  (*c)->ProviderStreamCancel("s");
  // Checked without polling: the cancel is a request that waits for its answer, for at most 2 s,
  // so the fake has recorded it by the time the call returns.
  EXPECT_EQ(framesWith(pkg, "extension/provider/stream/cancel").size(), 1u);
}

// Records the session and generation each UI call reached the host under.
class bindingUI : public UIHandler {
 public:
  Result<protocol::UIPublishResult> Publish(const Context&, const protocol::UIPublishParams& p) override {
    std::lock_guard lock(mu);
    seen.push_back("publish " + p.session_id + "/" + std::to_string(p.generation));
    return protocol::UIPublishResult{true};
  }
  Result<protocol::UIRequestResult> Request(const Context&, const protocol::UIRequestParams& p) override {
    std::lock_guard lock(mu);
    seen.push_back("request " + p.session_id + "/" + std::to_string(p.generation));
    // Answering as cancelled completes the request without having to make up any field values.
    protocol::UIRequestResult r;
    r.cancelled = true;
    return r;
  }
  // Empties the list as it returns it, so each check sees just the calls made since the one
  // before.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// The extension's UI calls carry the host's binding of the client, not what
// the extension claims: the session and generation it started under, then
// those BindGeneration moved it to.
TEST(Client, UICallsCarryTheGenerationTheHostHoldsTheClientUnder) {
  testing::FakeSidecarPackage pkg("acme");
  // Leaves out session and generation; the fake fills in those it was told at its start, as the
  // recorded frames at the end show. The forged request below brings false ones of its own.
  const njson status = {{"surfaceId", "st"}, {"kind", "status"}, {"payload", {{"label", "busy"}}}};
  njson forged = {{"surfaceId", "q"},
                  {"sessionId", "forged"},
                  {"generation", 99},
                  {"kind", "confirm"},
                  {"payload", {{"fields", njson::array()}}}};
  // hostRequest makes the sidecar call the host while it is handling the interception. The UI call
  // is therefore over when Intercept returns, and the test can take the record at once.
  pkg.Scenario(
      {{"answers",
        {{"extension/intercept:tool.before", {{"hostRequest", {{"method", "host/ui/publish"}, {"params", status}}}}},
         {"extension/intercept:tool.after", {{"hostRequest", {{"method", "host/ui/request"}, {"params", forged}}}}}}}});
  auto ui = std::make_shared<bindingUI>();
  ClientOptions o = optionsFor(pkg);
  o.session.generation = 3;
  o.ui = ui;
  Result<std::shared_ptr<Client>> c = StartClient(Background(), o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->SessionID(), "s1");
  EXPECT_EQ((*c)->Generation(), 3u);
  // A failed ASSERT inside the lambda returns from the lambda alone, so the test would carry on to
  // the next check.
  auto call = [&](const char* point) {
    Result<protocol::InterceptResult> r = (*c)->Intercept(Background(), point, tw::json::RawMessage("{}"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  };
  call("tool.before");
  call("tool.after");
  // Neither "forged" nor 99 gets through: both calls carry s1 and 3, the binding given in the
  // options.
  EXPECT_EQ(ui->Take(), (std::vector<std::string>{"publish s1/3", "request s1/3"}));

  // Kept by the runtime of generation 4 (of another session): the calls,
  // still claiming what the extension was told at its start, serve it.
  (*c)->BindGeneration("s2", 4);
  EXPECT_EQ((*c)->SessionID(), "s2");
  EXPECT_EQ((*c)->Generation(), 4u);
  call("tool.before");
  call("tool.after");
  EXPECT_EQ(ui->Take(), (std::vector<std::string>{"publish s2/4", "request s2/4"}));
  // Looks at what the extension itself wrote. Its second publish still says s1 and generation 3
  // while the handler saw s2 and 4, which proves that the host does the stamping and the extension
  // was not told of the move.
  std::vector<std::string> publishes;
  for (const std::string& f : pkg.OutFrames()) {
    if (f.find("host/ui/publish") != std::string::npos) publishes.push_back(f);
  }
  ASSERT_EQ(publishes.size(), 2u);
  EXPECT_NE(publishes[1].find(R"("sessionId":"s1")"), std::string::npos) << publishes[1];
  EXPECT_NE(publishes[1].find(R"("generation":3)"), std::string::npos) << publishes[1];
}

TEST(Client, ShutdownOfAPoisonedOrCrashedClientSendsNothing) {
  testing::FakeSidecarPackage pkg("acme");
  pkg.Scenario({{"exitAfterInitialized", true}});
  Result<std::shared_ptr<Client>> c = StartClient(Background(), optionsFor(pkg));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Disconnected().Wait();
  const auto before = std::chrono::steady_clock::now();
  (*c)->ProviderStreamCancel("s");
  // The cancel's own limit is 2 s, so 3 s leaves a margin while still catching a call that hangs
  // on the dead sidecar.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_FALSE((*c)->Shutdown(Background(), {}));
  // A second Shutdown returns success like the first and also sends nothing.
  EXPECT_FALSE((*c)->Shutdown(Background(), {}));
  EXPECT_TRUE(framesWith(pkg, "extension/shutdown").empty());
}

TEST(Client, EndToEndFromAPackageFolderAToolCallIsRewritten) {
  testing::FakeSidecarPackage pkg("acme");
  {
    // The block closes the stream, which flushes the manifest to disk before ParseDir reads it.
    // The scenario's path is passed in the manifest's env because the parsed package replaces the
    // one the fixture had prepared.
    std::ofstream manifest(pkg.root + "/tarnwick-plugin.json");
    manifest << njson({{"apiVersion", "tarnwick/plugin/v2"},
                       {"name", "acme"},
                       {"version", "2.0.0"},
                       {"runtime",
                        {{"command", "${TARNWICK_PLUGIN_ROOT}/bin/ext"},
                         {"env", {{"FAKE_SIDECAR_SCENARIO", pkg.scenario_path}}},
                         {"intercepts", {"tool.before"}}}}})
                    .dump();
  }
  pkg.Scenario({{"initialize", {{"subscriptions", {"tool.before"}}}},
                {"answers",
                 {{"extension/intercept:tool.before",
                   {{"result",
                     {{"decision", "replace"},
                      {"reason", "safer"},
                      {"replacement", {{"name", "bash"}, {"arguments", R"({"command":"ls -la"})"}}}}}}}}}});
  Result<pluginpkg::ParsedPackage> parsed = pluginpkg::ParseDir(pkg.root);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ClientOptions o = optionsFor(pkg);
  o.package = parsed->package;
  // With the installed version blank the manifest's version is used, which the child sees as
  // TARNWICK_PLUGIN_VERSION=2.0.0.
  o.installed.version = "";
  Result<std::shared_ptr<Client>> c = StartClient(Background(), o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::vector<std::string> env = pkg.Start()["env"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(env.begin(), env.end(), "TARNWICK_PLUGIN_VERSION=2.0.0"), env.end());
  Result<protocol::InterceptResult> r = (*c)->Intercept(
      Background(), "tool.before", tw::json::RawMessage(R"({"name":"bash","arguments":"{\"command\":\"rm -rf x\"}"})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->decision, "replace");
  EXPECT_EQ(r->reason, "safer");
  // Compared as parsed values, so the order of members and the spacing do not matter. The
  // arguments member is itself a string of JSON and has to match exactly.
  EXPECT_EQ(njson::parse(r->replacement.str()), njson({{"name", "bash"}, {"arguments", R"({"command":"ls -la"})"}}));
  EXPECT_FALSE((*c)->Close());
  EXPECT_TRUE((*c)->Exited());
}

TEST(Client, RequestsDuringShutdownAreRefusedWithoutPoisoning) {
  testing::FakeSidecarPackage pkg("acme");
  // The fake sends this request on receiving the shutdown, before it answers. The client is no
  // longer ready then, so it refuses instead of reading content.
  pkg.Scenario(
      {{"beforeShutdown", {{"method", "host/content/read"}, {"params", {{"contentRef", "x"}, {"offset", 0}}}}}});
  Result<std::shared_ptr<Client>> c = StartClient(Background(), optionsFor(pkg));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE((*c)->Shutdown(Background(), {}));
  std::vector<std::string> answers = framesWith(pkg, R"("id":"fake-1")");
  ASSERT_EQ(answers.size(), 1u);
  njson refused = njson::parse(answers[0]);
  // -32600 is JSON-RPC's invalid request. The reason is the same as for speaking too early, but
  // there the client is poisoned; here the checks below find it neither crashed nor poisoned, just
  // shut down.
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_EQ(refused["error"]["data"]["reason"], "protocol_error");
  EXPECT_FALSE((*c)->Crashed());
  Result<protocol::InterceptResult> r = (*c)->Intercept(Background(), "tool.before", tw::json::RawMessage("{}"));
  EXPECT_EQ(r.error().Message(), "extension sidecar acme is shut down");
}

TEST(Client, TimeoutsPerPoint) {
  // Zero leaves the choice to the point: 5 s or 30 s. 120000 ms is cut to the 60 s maximum, and
  // 1500 ms is taken as it stands, even for a point whose default is longer.
  struct Case {
    int64_t timeout_millis;
    std::string point;
    Duration want;
  } cases[] = {
      {0, "tool.before", std::chrono::seconds(5)},
      {0, "input.receive", std::chrono::seconds(5)},
      {0, "provider.request", std::chrono::seconds(30)},
      {120000, "tool.before", std::chrono::seconds(60)},
      {1500, "provider.request", std::chrono::milliseconds(1500)},
  };
  for (const Case& c : cases) {
    testing::FakeSidecarPackage pkg("acme");
    pkg.Runtime().timeout_millis = c.timeout_millis;
    Result<std::shared_ptr<Client>> client = StartClient(Background(), optionsFor(pkg));
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_EQ((*client)->TimeoutFor(c.point), c.want) << c.timeout_millis << " " << c.point;
  }
}

TEST(Client, FailedStartsCarryTheStderrTail) {
  // Three ways to fail: the process exits and its stderr is quoted without the final newline; it
  // sends a notification too early, which is refused just as a request is; or it never answers
  // initialize, so the deadline ends the start.
  struct Case {
    njson scenario;
    std::string want;
  } cases[] = {
      {{{"stderr", "no config here\n"}, {"exitAtStart", 1}}, "; stderr: no config here"},
      {{{"beforeInitialize",
         {{{"jsonrpc", "2.0"}, {"method", "extension/provider/stream/end"}, {"params", {{"streamId", "s"}}}}}}},
       R"(extension acme sent notification "extension/provider/stream/end" before extension/initialized)"},
      {{{"silent", {"extension/initialize"}}}, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    testing::FakeSidecarPackage pkg("acme");
    pkg.Scenario(c.scenario);
    ClientOptions o = optionsFor(pkg);
    // Shortened from the 30 s default so that the silent case ends quickly.
    o.handshake_timeout = std::chrono::milliseconds(300);
    Result<std::shared_ptr<Client>> got = StartClient(Background(), o);
    ASSERT_FALSE(got.ok()) << c.scenario.dump();
    // The text goes on with the elapsed time, which varies, so only the fixed beginning is
    // compared.
    EXPECT_TRUE(HasPrefix(got.error().Message(), "extension sidecar startup handshake failed after "))
        << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
}

TEST(Client, OversizedPayloadsFailBeforeSendingAndUseUpTheirNumber) {
  testing::FakeSidecarPackage pkg("acme");
  Result<std::shared_ptr<Client>> c = StartClient(Background(), optionsFor(pkg));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The two quotes bring the text to kMaxContentBytes + 1, one byte over the largest content that
  // can go by reference.
  const tw::json::RawMessage huge("\"" + std::string(kMaxContentBytes - 1, 'h') + "\"");  // 8,388,609 bytes
  Result<protocol::InterceptResult> r = (*c)->Intercept(Background(), "tool.after", huge);
  EXPECT_EQ(reasonOf(r.error()), "frame_too_large");
  EXPECT_EQ(reasonOf((*c)->TryNotifyEvent("tool.after", huge)), "frame_too_large");
  r = (*c)->Intercept(Background(), "tool.after", tw::json::RawMessage("{}"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> sent = framesWith(pkg, "extension/intercept");
  ASSERT_EQ(sent.size(), 1u);
  // The refused interception used up number 1, so the first frame that reaches the extension
  // carries 2. The refused event took none, or this would be 3.
  EXPECT_NE(sent[0].find(R"("seq":2,)"), std::string::npos) << sent[0];
  EXPECT_TRUE(framesWith(pkg, "extension/event").empty());
}

TEST(Client, StreamNotificationsReachTheRouterInOrder) {
  testing::FakeSidecarPackage pkg("acme");
  // The chunk with number 0 sits between two good ones, to show that it is dropped alone and the
  // notifications after it still arrive.
  njson malformed = chunkFrame(0);
  pkg.Scenario({{"afterInitialized",
                 {chunkFrame(1),
                  malformed,
                  chunkFrame(2),
                  {{"jsonrpc", "2.0"},
                   {"method", "extension/provider/stream/end"},
                   {"params", {{"streamId", "s"}, {"lastSeq", 2}}}}}}});
  auto router = std::make_shared<recordingRouter>();
  ClientOptions o = optionsFor(pkg);
  // Set in the options and not by SetStreamRouter, so the router is there before the first chunk,
  // which comes right after the handshake.
  o.streams = router;
  Result<std::shared_ptr<Client>> c = StartClient(Background(), o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(testing::Eventually([&] { return router->Seen().size() == 3; }));
  EXPECT_EQ(router->Seen(), (std::vector<std::string>{"s:1", "s:2", "s:end"}));
  EXPECT_EQ((*c)->StreamRouter(), router);
  (*c)->SetStreamRouter(nullptr);
  // Setting none installs a dropping router, so the getter returns neither null nor the old one.
  EXPECT_NE((*c)->StreamRouter(), nullptr);
  EXPECT_NE((*c)->StreamRouter(), router);
}

}  // namespace
}  // namespace tw::sidecar

// Extensions in the controller against real extension processes (fake
// sidecars started as plug-in runtimes): the UI operations, input
// interception before a turn, the session policy at load and save, and the
// front-end event sink with its strategy.

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/frontend_sink.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "extension/dispatch/dispatch.h"
#include "extension/dispatch/dispatcher.h"
#include "extension/runtime.h"
#include "extension/uihub/hub.h"
#include "gtest/gtest.h"
#include "session/persistence.h"
#include "session/service.h"
#include "sidecar/client.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

namespace dispatch = extension::dispatch;
using njson = nlohmann::json;

class scriptRunner : public agent::Runner {
 public:
  Error Run(const Context&, std::string_view input) override {
    inputs.emplace_back(input);
    return Error();
  }
  std::vector<std::string> inputs;
};

class sidecarClient : public dispatch::Client {
 public:
  explicit sidecarClient(std::shared_ptr<sidecar::Client> c) : c_(std::move(c)) {}
  Result<extension::protocol::InterceptResult> Intercept(const Context& ctx, std::string_view point,
                                                         const json::RawMessage& payload, Duration timeout) override {
    return c_->Intercept(ctx, point, payload, timeout);
  }
  Error TryNotifyEvent(std::string_view point, const json::RawMessage& payload) override {
    return c_->TryNotifyEvent(point, payload);
  }

 private:
  std::shared_ptr<sidecar::Client> c_;
};

// A running fake sidecar: an interceptor of the points, or the owner of
// the slots, answering as its scenario says.
struct Extension {
  tw::testing::FakeSidecarPackage pkg;
  std::shared_ptr<sidecar::Client> client;

  Extension(std::string name, njson scenario, std::vector<std::string> intercepts, std::vector<std::string> slots = {})
      : pkg(std::move(name)) {
    pkg.Runtime().intercepts = std::move(intercepts);
    pkg.Runtime().replaces = std::move(slots);
    pkg.Scenario(std::move(scenario));
    sidecar::ClientOptions o;
    o.package = pkg.package;
    o.installed = pkg.installed;
    o.session.session_id = "s1";
    o.session.workspace_root = "/work/space";
    Result<std::shared_ptr<sidecar::Client>> c = sidecar::StartClient(Background(), o);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) client = *c;
  }
  ~Extension() {
    if (client) client->Shutdown(Background(), {});
  }
  // The payloads of the interceptions it received at point.
  std::vector<njson> Received(std::string_view point) const {
    std::vector<njson> out;
    for (const std::string& f : pkg.InFrames()) {
      njson j = njson::parse(f, nullptr, false);
      if (j.is_discarded() || j.value("method", "") != "extension/intercept") continue;
      if (j["params"].value("event", "") == point) out.push_back(j["params"]["payload"]);
    }
    return out;
  }
};

njson Answer(std::string point, njson result) {
  return {{"answers", {{"extension/intercept:" + point, {{"result", std::move(result)}}}}}};
}

// A dispatcher over the extensions: each one intercepts its points, and
// the one named owns the slots it replaces.
std::shared_ptr<dispatch::InterceptionDispatcher> Dispatcher(const std::vector<Extension*>& extensions) {
  dispatch::Options o;
  std::map<std::string, std::shared_ptr<dispatch::Client>> clients;
  for (Extension* e : extensions) {
    const std::string name = e->pkg.installed.name;
    clients[name] = std::make_shared<sidecarClient>(e->client);
    for (const std::string& point : e->pkg.Runtime().intercepts) {
      extension::contrib::Contribution c;
      c.kind = "interceptor";
      c.id = point;
      c.source.scope = "plugin";
      c.source.plugin_id = name;
      o.chain[point].push_back(c);
    }
    for (const std::string& slot : e->pkg.Runtime().replaces) {
      extension::contrib::ContributionSource src;
      src.scope = "plugin";
      src.plugin_id = name;
      o.replacements[slot] = src;
    }
  }
  o.clients = [clients](std::string_view plugin) -> std::shared_ptr<dispatch::Client> {
    auto it = clients.find(std::string(plugin));
    return it == clients.end() ? nullptr : it->second;
  };
  return dispatch::New(std::move(o));
}

class ExtensionUITest : public ::testing::Test {
 protected:
  std::shared_ptr<Controller> New(std::shared_ptr<dispatch::Dispatcher> d) {
    Options o;
    o.sink = rec_;
    o.runner = runner_;
    o.extensions = std::move(d);
    c_ = Controller::New(o);
    return c_;
  }
  void TearDown() override {
    if (c_) c_->Close();
  }
  std::vector<event::Event> Notices() const {
    std::vector<event::Event> out;
    for (const event::Event& e : rec_->Events()) {
      if (e.kind == event::Kind::kNotice) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<scriptRunner> runner_ = std::make_shared<scriptRunner>();
  std::shared_ptr<Controller> c_;
};

TEST_F(ExtensionUITest, TheFirstHubStaysAndActionNamesAreCheckedFirst) {
  std::shared_ptr<Controller> c = New(nullptr);
  Result<std::string> r = c->InvokeExtensionAction(Background(), "/p:a", {});
  EXPECT_EQ(r.error().Message(), "no extension UI hub is installed (no extension runtimes started)");
  EXPECT_EQ(c->SubmitExtensionForm(Background(), "p", "s", {}).Message(),
            "no extension UI hub is installed (no extension runtimes started)");
  EXPECT_TRUE(c->ExtensionActions().empty());

  std::shared_ptr<extension::RuntimeOwner> owner = extension::NewRuntimeOwner();
  extension::uihub::Options first_o;
  first_o.session_id = "first";
  first_o.owner = owner;
  extension::uihub::Options second_o;
  second_o.session_id = "second";
  second_o.owner = owner;
  std::shared_ptr<extension::uihub::Hub> first = extension::uihub::New(first_o);
  c->SetExtensionUI(first);
  c->SetExtensionUI(extension::uihub::New(second_o));
  c->SetExtensionUI(nullptr);
  EXPECT_EQ(c->ExtensionUI(), first);

  for (const char* bad : {"p:a", "/pa", "/:a"}) {
    r = c->InvokeExtensionAction(Background(), bad, {});
    EXPECT_EQ(r.error().Message(),
              "invalid extension action name \"" + std::string(bad) + "\": want /<plugin>:<action>");
  }
}

TEST_F(ExtensionUITest, ABlockedInputStartsNoTurnAndKeepsTheText) {
  Extension guard("guard", Answer("input.receive", {{"decision", "block"}, {"reason", "no forbidden words"}}),
                  {"input.receive"});
  std::shared_ptr<Controller> c = New(Dispatcher({&guard}));
  auto [text, blocked, err] = c->interceptInputReceive(Background(), "forbidden words");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(blocked);
  EXPECT_EQ(text, "forbidden words");
  std::vector<event::Event> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text.view(), "Turn blocked by an extension.");
  EXPECT_EQ(notices[0].detail, "no forbidden words");
  EXPECT_EQ(notices[0].level, event::kLevelWarning);
  ASSERT_EQ(guard.Received("input.receive").size(), 1u);
  EXPECT_EQ(guard.Received("input.receive")[0], njson({{"text", "forbidden words"}}));

  // A turn with that input asks no model.
  EXPECT_FALSE(c->Run(Background(), "forbidden words"));
  EXPECT_TRUE(runner_->inputs.empty());
}

TEST_F(ExtensionUITest, ARewrittenInputIsTheTurnsInput) {
  Extension polish("polish",
                   Answer("input.receive", {{"decision", "replace"}, {"replacement", {{"text", "polished words"}}}}),
                   {"input.receive"});
  std::shared_ptr<Controller> c = New(Dispatcher({&polish}));
  ASSERT_FALSE(c->Run(Background(), "rough words"));
  ASSERT_EQ(runner_->inputs.size(), 1u);
  EXPECT_EQ(runner_->inputs[0], "polished words");
}

TEST_F(ExtensionUITest, AFailingSessionPolicyAtLoadBecomesAWarning) {
  Extension policy(
      "policy",
      {{"answers",
        {{"extension/intercept:session.load", {{"error", {{"code", -32000}, {"message", "policy store offline"}}}}}}}},
      {}, {"session_policy"});
  std::shared_ptr<Controller> c = New(Dispatcher({&policy}));
  Error err = c->extensionSessionPhase(Background(), dispatch::kPointSessionLoad, "load", "sess-1");
  ASSERT_TRUE(err);
  c->extensionWarn("session policy failed at session.load", err);
  std::vector<event::Event> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text.view(), "Extension session policy failed at session.load: " + err.Message());
  EXPECT_TRUE(Contains(err.Message(), "policy store offline")) << err.Message();
  ASSERT_EQ(policy.Received("session.load").size(), 1u);
  EXPECT_EQ(policy.Received("session.load")[0], njson({{"sessionPath", "sess-1"}, {"phase", "load"}}));
}

TEST_F(ExtensionUITest, TheSessionPolicyStopsASnapshotAndOnlyWarnsWhenASessionOpens) {
  const njson failing = {{"code", -32000}, {"message", "policy store offline"}};
  Extension policy("policy",
                   {{"answers",
                     {{"extension/intercept:session.save", {{"error", failing}}},
                      {"extension/intercept:session.load", {{"error", failing}}}}}},
                   {}, {"session_policy"});
  std::shared_ptr<dispatch::InterceptionDispatcher> d = Dispatcher({&policy});
  tw::testing::TempHome home;
  tw::testing::ScriptedServer server;
  auto sessions =
      session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home.Join("sessions")));
  ASSERT_TRUE(sessions.ok()) << sessions.error().Message();
  auto provider = tw::testing::ScriptedChatProvider(server.url());
  ASSERT_TRUE(provider.ok());
  auto open = [&] {
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    Options o;
    o.sink = rec_;
    o.executor = agent::Agent::New(*provider, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(),
                                   nullptr, ao);
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = *sessions;
    o.exclusive_session = true;
    o.extensions = d;
    return Controller::New(o);
  };
  std::shared_ptr<Controller> first = open();
  auto ref = first->EnsureSession(Background(), session::CreateOptions{});
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  server.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({tw::testing::ChatAnswer("Hello."), "[DONE]"})));
  ASSERT_FALSE(first->Run(Background(), "hi"));
  Error saved = first->Snapshot();
  EXPECT_TRUE(Contains(saved.Message(), "policy store offline")) << saved.Message();
  ASSERT_FALSE(policy.Received("session.save").empty());
  first->Close();

  const size_t seen = Notices().size();
  std::shared_ptr<Controller> second = open();
  Result<session::SessionRef> opened = second->OpenSession(Background(), *ref);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  // The stored conversation is there: the session stayed open.
  ASSERT_FALSE(second->History().empty());
  EXPECT_EQ(second->History().back().content.view(), "Hello.");
  bool warned = false;
  const std::vector<event::Event> notices = Notices();
  for (size_t i = seen; i < notices.size(); ++i) {
    const event::Event& e = notices[i];
    warned |= e.level == event::kLevelWarning &&
              HasPrefix(e.text.view(), "Extension session policy failed at session.load: ") &&
              Contains(e.text.view(), "policy store offline");
  }
  EXPECT_TRUE(warned);
  second->Close();
  EXPECT_FALSE((*sessions)->Shutdown(Background()));
  server.Stop();
}

class FrontendSinkTest : public ::testing::Test {
 protected:
  event::Event Notice(std::string text, std::string detail = "") {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.text = std::move(text);
    e.detail = std::move(detail);
    e.code = "c.1";
    return e;
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const log::Entry& e : capture_.sink().Entries()) {
      if (e.level == log::Level::kWarn && HasPrefix(e.message, "controller: ")) out.push_back(e.message);
    }
    return out;
  }

  log::ScopedCapture capture_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

TEST_F(FrontendSinkTest, ARewrittenTextIsShownAndAKindChangeIsRefusedOnce) {
  Extension rewrite("rewrite",
                    Answer("frontend.event",
                           {{"decision", "replace"}, {"replacement", {{"kind", "notice"}, {"text", "Shown instead"}}}}),
                    {}, {"frontend_events"});
  frontendEventSink sink(rec_, Dispatcher({&rewrite}));
  sink.Emit(Notice("original", "why"));
  ASSERT_EQ(rec_->Events().size(), 1u);
  EXPECT_EQ(rec_->Events()[0].text.view(), "Shown instead");
  EXPECT_EQ(rec_->Events()[0].detail, "");
  EXPECT_EQ(rec_->Events()[0].code, "c.1");

  Extension recast(
      "recast", Answer("frontend.event", {{"decision", "replace"}, {"replacement", {{"kind", "text"}, {"text", "x"}}}}),
      {}, {"frontend_events"});
  sink.setDispatcher(Dispatcher({&recast}));
  sink.setDispatcher(nullptr);
  sink.Emit(Notice("first"));
  sink.Emit(Notice("second"));
  ASSERT_EQ(rec_->Events().size(), 3u);
  EXPECT_EQ(rec_->Events()[1].text.view(), "first");
  EXPECT_EQ(rec_->Events()[2].text.view(), "second");
  EXPECT_EQ(Warnings(), std::vector<std::string>{"controller: extension frontend event strategy tried to change the "
                                                 "event kind; emitting the original event"});
}

TEST_F(FrontendSinkTest, BlockedEventsAreDroppedWithOneLogPerPlugin) {
  const njson block = Answer("frontend.event", {{"decision", "block"}, {"reason", "quiet"}});
  Extension hush("hush", block, {}, {"frontend_events"});
  Extension mute("mute", block, {}, {"frontend_events"});
  frontendEventSink sink(rec_, Dispatcher({&hush}));
  for (int i = 0; i < 3; ++i) sink.Emit(Notice("n"));
  sink.setDispatcher(Dispatcher({&mute}));
  sink.Emit(Notice("n"));
  EXPECT_TRUE(rec_->Events().empty());
  EXPECT_EQ(Warnings(),
            (std::vector<std::string>{
                "controller: extension frontend event suppressed: extension hush blocked frontend.event: quiet",
                "controller: extension frontend event suppressed: extension mute blocked frontend.event: quiet",
            }));
}

TEST_F(FrontendSinkTest, AFailingStrategyShowsTheEventAsItWasAndWarnsOncePerPlugin) {
  Extension broken(
      "broken",
      {{"answers", {{"extension/intercept:frontend.event", {{"error", {{"code", -32000}, {"message", "gone"}}}}}}}}, {},
      {"frontend_events"});
  frontendEventSink sink(rec_, Dispatcher({&broken}));
  sink.Emit(Notice("one", "d1"));
  sink.Emit(Notice("two", "d2"));
  ASSERT_EQ(rec_->Events().size(), 2u);
  EXPECT_EQ(rec_->Events()[0].text.view(), "one");
  EXPECT_EQ(rec_->Events()[0].detail, "d1");
  const std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      HasPrefix(warnings[0], "controller: extension frontend event strategy failed; emitting the original event: "))
      << warnings[0];
  EXPECT_TRUE(Contains(warnings[0], "broken")) << warnings[0];
  EXPECT_EQ(extensionFailurePlugin(Error::New("no plug-in here")), "unknown");
}

TEST_F(FrontendSinkTest, EmptyMembersAreLeftOutOfTheOfferedPayload) {
  Result<std::string> empty = dispatch::EncodePayload(dispatch::FrontendEventPayload{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "{}");
  Extension keep("keep", njson::object(), {}, {"frontend_events"});
  frontendEventSink sink(rec_, Dispatcher({&keep}));
  event::Event e;
  e.kind = event::Kind::kTurnStarted;
  sink.Emit(e);
  ASSERT_EQ(rec_->Events().size(), 1u);
  const std::vector<njson> got = keep.Received("frontend.event");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], njson({{"kind", std::string(event::KindName(event::Kind::kTurnStarted))}}));
  event::Event blank;
  blank.kind = static_cast<event::Kind>(999);
  sink.Emit(blank);
  EXPECT_EQ(rec_->Events().size(), 2u);
  EXPECT_EQ(keep.Received("frontend.event").size(), 1u);
}

}  // namespace
}  // namespace tw::control

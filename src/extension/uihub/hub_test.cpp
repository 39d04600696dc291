#include "extension/uihub/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "extension/protocol/errors.h"
#include "secrets/mask.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"

namespace tw::extension::uihub {
namespace {

// An extension's side of the hub's calls, recording them; a submission may
// be held until released.
class RecordingClient : public ActionClient {
 public:
  Result<protocol::UIActionResult> UIAction(const Context&, const protocol::UIActionParams& p) override {
    std::lock_guard l(mu);
    actions.push_back(p);
    return protocol::UIActionResult{true, "done"};
  }
  // Records the submission in an inner scope so that mu is free again before the wait; holding it
  // there would block any other call that records. The answer is read after the wait, so a test
  // can still change accept while a submission is held.
  Result<protocol::UISubmitResult> UISubmit(const Context&, const protocol::UISubmitParams& p) override {
    {
      std::lock_guard l(mu);
      submits.push_back(p);
    }
    // Signals before blocking, which tells the test that the submission is inside the extension
    // call and still unanswered.
    entered.Notify();
    if (hold) release.Wait();
    return protocol::UISubmitResult{accept.load()};
  }
  // Guards the two vectors below while calls run; the tests read them unlocked once the calls have
  // returned.
  std::mutex mu;
  std::vector<protocol::UIActionParams> actions;
  std::vector<protocol::UISubmitParams> submits;
  std::atomic<bool> accept{true};
  // A plain bool, so it must be set before a second thread submits.
  bool hold = false;
  Notification entered;
  Notification release;
};

// The hub's callbacks capture this fixture by address, so the hub must not be called once the
// fixture is gone.
struct Fixture {
  explicit Fixture(RequestFunc request = nullptr) {
    owner = NewRuntimeOwner();
    Options o;
    // The padding is deliberate: helper payloads say "s1" and are accepted, which holds only if
    // the hub trims the id it is given.
    o.session_id = " s1 ";
    o.generation = 5;
    o.owner = owner;
    o.emit = [this](event::Event ev) {
      std::lock_guard l(mu);
      events.push_back(std::move(ev));
    };
    o.request = std::move(request);
    o.warn = [this](std::string_view w) {
      std::lock_guard l(mu);
      warnings.emplace_back(w);
    };
    // Reads client at the time of the call, so a test can set it to null later and the hub sees no
    // live sidecar. The plug-in name is ignored, hence acme and beta share one client. It runs
    // under the hub's lock and so must not call the hub.
    o.resolver = [this](std::string_view) -> std::shared_ptr<ActionClient> { return client; };
    hub = New(std::move(o));
  }
  // Returns a copy taken under the lock, so the caller can index it without holding mu.
  std::vector<event::Event> Events() {
    std::lock_guard l(mu);
    return events;
  }
  std::shared_ptr<RuntimeOwner> owner;
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::shared_ptr<Hub> hub;
  std::mutex mu;
  std::vector<event::Event> events;
  std::vector<std::string> warnings;
};

// The defaults pass the gate of a fresh fixture: session s1, generation 5. After BindGeneration to
// 6 a caller has to pass gen explicitly, or the publish is dropped as stale.
protocol::UIPublishParams publish(std::string kind, std::string payload, uint64_t gen = 5,
                                  std::string surface = "panel") {
  protocol::UIPublishParams p;
  p.surface_id = std::move(surface);
  p.session_id = "s1";
  p.generation = gen;
  p.kind = std::move(kind);
  p.payload = json::RawMessage(std::move(payload));
  return p;
}

const char* kForm = R"({"title":"Fix","fields":[{"key":"name","kind":"input"}]})";

// Gives "" for an error that is not a protocol error, so comparing with a reason also proves the
// error's type.
std::string reasonOf(const Error& err) {
  const protocol::ProtocolError* pe = protocol::AsProtocolError(err);
  return pe ? pe->reason : "";
}

TEST(Hub, StaleGenerationPublishIsDroppedAndLogged) {
  Fixture f;
  auto h = f.hub->HandlerFor("acme");
  // Must be in place before the publish, since the log line is written during that call.
  log::ScopedCapture cap;
  // Generation 4 against the bound 5 is a drop, not a failure: the result is ok and accepted is
  // false.
  auto r = h->Publish(Background(), publish("status", R"({"label":"busy"})", 4));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->accepted);
  EXPECT_TRUE(f.Events().empty());
  bool logged = false;
  for (const log::Entry& e : cap.sink().Entries()) logged |= e.message == "uihub: dropping stale-generation UI call";
  EXPECT_TRUE(logged);

  // The publish gate judging 5 stale drops it as well; another session too.
  f.owner->gate->Publish(6);
  EXPECT_FALSE(h->Publish(Background(), publish("status", R"({"label":"busy"})"))->accepted);
  // Makes generation 5 current again, so the next refusal can come from the foreign session id
  // alone.
  f.owner->gate->Publish(5);
  auto other = publish("status", R"({"label":"busy"})");
  other.session_id = "s2";
  EXPECT_FALSE(h->Publish(Background(), other)->accepted);
  EXPECT_TRUE(h->Publish(Background(), publish("status", R"({"label":"busy"})"))->accepted);
  // Four publishes were dropped or accepted after the first check began, and a single event proves
  // that the dropped ones emitted nothing.
  ASSERT_EQ(f.Events().size(), 1u);
  EXPECT_EQ(f.Events()[0].kind, event::Kind::kExtensionStatus);
  EXPECT_EQ(f.Events()[0].extension->status->label, "busy");
}

TEST(Hub, RefusalsOfUnknownCrashedAndUndecodable) {
  Fixture f;
  // Calls the hub directly instead of a binding, so there is no plug-in name and the message
  // quotes an empty one.
  auto r = f.hub->Publish(Background(), publish("status", R"({"label":"x"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "host/ui call from an unknown extension client \"\"");
  EXPECT_EQ(reasonOf(r.error()), "internal");

  auto h = f.hub->HandlerFor("acme");
  // A number where the title text belongs makes decoding fail. The test pins the start of the
  // message (rfind at position 0 is a prefix check) and leaves the decoder's own detail open.
  auto bad = h->Publish(Background(), publish("card", R"({"title":5})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(reasonOf(bad.error()), "invalid_params");
  EXPECT_EQ(bad.error().Message().rfind("invalid card surface payload: ", 0), 0u) << bad.error().Message();

  // Gives the crash a form to drop; being the hub's first, it is form-1 in the submission below.
  ASSERT_TRUE(h->Publish(Background(), publish("form", kForm))->accepted);
  f.hub->ClientCrashed("acme");
  auto crashed = h->Publish(Background(), publish("status", R"({"label":"x"})"));
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error().Message(), "extension sidecar acme crashed");
  EXPECT_EQ(reasonOf(crashed.error()), "provider_interrupted");
  // Taking a new binding clears the crash mark, as a restarted sidecar would need.
  h = f.hub->HandlerFor("acme");
  EXPECT_TRUE(h->Publish(Background(), publish("status", R"({"label":"x"})"))->accepted);
  // The crash took the form with it.
  auto stale = f.hub->SubmitExact(Background(), "acme", "panel", "s1", 5, "form-1", {});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "extension form is stale");
}

// One counter serves the whole hub and survives a rebind: acme gets form-1, beta form-2, and
// acme's form under generation 6 is form-3. An old instance id therefore cannot match a newer form
// on the same surface.
TEST(Hub, FormInstancesCountAcrossPluginsAndACardMakesTheFormStale) {
  Fixture f;
  auto a = f.hub->HandlerFor("acme");
  auto b = f.hub->HandlerFor("beta");
  ASSERT_TRUE(a->Publish(Background(), publish("form", kForm))->accepted);
  ASSERT_TRUE(b->Publish(Background(), publish("form", kForm))->accepted);
  f.hub->BindGeneration("s1", 6);
  ASSERT_TRUE(a->Publish(Background(), publish("form", kForm, 6))->accepted);
  auto ev = f.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].extension->form_instance_id, "form-1");
  EXPECT_EQ(ev[1].extension->form_instance_id, "form-2");
  EXPECT_EQ(ev[2].extension->form_instance_id, "form-3");
  EXPECT_EQ(ev[2].kind, event::Kind::kExtensionSurface);
  EXPECT_EQ(ev[2].extension->plugin_id, "acme");

  // Uses the same surface "panel", so the card takes the form's place and form-3 can no longer be
  // submitted.
  ASSERT_TRUE(a->Publish(Background(), publish("card", R"({"title":"done"})", 6))->accepted);
  auto r = f.hub->SubmitExact(Background(), "acme", "panel", "s1", 6, "form-3", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "extension form is stale");
  EXPECT_EQ(reasonOf(r.error()), "invalid_params");
  // The stale submission is refused before the extension is called.
  EXPECT_TRUE(f.client->submits.empty());
}

TEST(Hub, ExactSubmissionKeepsADeclinedFormAndEndsAnAcceptedOne) {
  Fixture f;
  auto a = f.hub->HandlerFor("acme");
  ASSERT_TRUE(a->Publish(Background(), publish("form", kForm))->accepted);
  // A declined submission is a successful call with the value false. The form stays active, so the
  // second attempt may use the same form-1.
  f.client->accept = false;
  auto r1 = f.hub->SubmitExact(Background(), "acme", "panel", "s1", 5, "form-1", {});
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  EXPECT_FALSE(*r1);
  f.client->accept = true;
  auto r2 = f.hub->SubmitExact(Background(), "acme", "panel", "s1", 5, "form-1", {});
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(*r2);
  EXPECT_EQ(f.hub->SubmitExact(Background(), "acme", "panel", "s1", 5, "form-1", {}).error().Message(),
            "extension form is stale");
  // Two, not three: the submission after the accepted one was refused inside the hub.
  EXPECT_EQ(f.client->submits.size(), 2u);
  // A blank identity part has its own error, distinct from a form that has gone stale.
  EXPECT_EQ(f.hub->SubmitExact(Background(), "acme", " ", "s1", 5, "form-1", {}).error().Message(),
            "exact form identity is required");
}

TEST(Hub, ConcurrentExactSubmissionsReachTheExtensionOnce) {
  Fixture f;
  f.client->hold = true;
  auto a = f.hub->HandlerFor("acme");
  ASSERT_TRUE(a->Publish(Background(), publish("form", kForm))->accepted);
  // Written by the thread and read after join, so it needs no lock.
  Result<bool> first = false;
  std::thread t([&] { first = f.hub->SubmitExact(Background(), "acme", "panel", "s1", 5, "form-1", {}); });
  // Waits until the first submission is inside the client. Without this the second call could get
  // there first and block on release, which is notified after it returns.
  f.client->entered.Wait();
  auto second = f.hub->SubmitExact(Background(), "acme", "panel", "s1", 5, "form-1", {});
  f.client->release.Notify();
  t.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "extension form submission is already in progress");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(f.client->submits.size(), 1u);
}

TEST(Hub, BindGenerationDropsFormsKeepsActions) {
  Fixture f;
  auto a = f.hub->HandlerFor("acme");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that
  // registration succeeded.
  ASSERT_FALSE(f.hub->RegisterActions("acme", {{"fix", "Fix it"}}));
  ASSERT_TRUE(a->Publish(Background(), publish("form", kForm))->accepted);
  // Same session, next generation: enough to discard the form, while the action registered above
  // remains.
  f.hub->BindGeneration(" s1 ", 6);
  EXPECT_EQ(f.hub->SessionID(), "s1");
  EXPECT_EQ(f.hub->Generation(), 6u);
  EXPECT_EQ(f.hub->SubmitExact(Background(), "acme", "panel", "s1", 5, "form-1", {}).error().Message(),
            "extension form is stale");
  ASSERT_EQ(f.hub->Actions().size(), 1u);
}

TEST(Hub, CardTextsAreRedactedActionIdsKept) {
  const std::string secret = "hub-test-secret-value-4471";
  // Registers the value with the secret mask by a free function rather than through the fixture,
  // so the test takes it back at the end.
  secrets::RememberValues({{"HUB_TOKEN", secret}});
  Fixture f;
  auto a = f.hub->HandlerFor("acme");
  // The value sits in the title, the text and the action's label, the three displayed texts; the
  // action id "fix-it" must come through unchanged because the extension is called with it.
  const std::string card = R"({"title":"T )" + secret + R"(","text":"key )" + secret +
                           R"(","actions":[{"actionId":"fix-)" + std::string("it") + R"(","label":"run )" + secret +
                           R"("}]})";
  ASSERT_TRUE(a->Publish(Background(), publish("card", card))->accepted);
  auto ev = f.Events();
  ASSERT_EQ(ev.size(), 1u);
  const auto& c = *ev[0].extension->card;
  EXPECT_EQ(c.title.find(secret), std::string::npos) << c.title;
  EXPECT_EQ(c.text.find(secret), std::string::npos) << c.text;
  ASSERT_EQ(c.actions.size(), 1u);
  EXPECT_EQ(c.actions[0].action_id, "fix-it");
  EXPECT_EQ(c.actions[0].label.find(secret), std::string::npos);
  secrets::ForgetValues({{"HUB_TOKEN", secret}});
}

TEST(Hub, RegisterActionsChecksIdsAndKeepsTheFirst) {
  Fixture f;
  // One bad id refuses the whole list: "fix" is valid, yet no action is registered.
  Error err = f.hub->RegisterActions("acme", {{"fix", "a"}, {"Fix", "b"}});
  EXPECT_EQ(err.Message(), "uihub: extension acme declared invalid action id \"Fix\"");
  EXPECT_TRUE(f.hub->Actions().empty());
  EXPECT_EQ(f.hub->RegisterActions(" ", {}).Message(), "uihub: plugin id is required");
  // A repeated id is no error. "First" is kept, "Second" is dropped with one warning, and "run" is
  // unaffected.
  ASSERT_FALSE(f.hub->RegisterActions("acme", {{"run", "Run"}, {"fix", "First"}, {"fix", "Second"}}));
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_EQ(f.warnings[0], "extension acme re-declared action fix; keeping the first declaration");
  ASSERT_FALSE(f.hub->RegisterActions("beta", {{"go", "Go"}}));
  auto v = f.hub->Actions();
  ASSERT_EQ(v.size(), 3u);
  // Sorted by slash name, not by declaration: fix precedes run although run was declared first.
  EXPECT_EQ(v[0].slash, "/acme:fix");
  EXPECT_EQ(v[0].label, "First");
  EXPECT_EQ(v[1].slash, "/acme:run");
  EXPECT_EQ(v[2].slash, "/beta:go");
}

TEST(Hub, ParseSlashName) {
  struct Case {
    std::string text;
    std::string plugin, action;
    bool ok;
  };
  // The refusals cover a missing slash, a capital in the action id, a missing colon, a blank
  // plug-in and an empty action id; both returned names are then empty.
  for (const Case& c : std::vector<Case>{{"/acme:fix", "acme", "fix", true},
                                         {"  /acme:fix-2 ", "acme", "fix-2", true},
                                         {"acme:fix", "", "", false},
                                         {"/acme:Fix", "", "", false},
                                         {"/acme", "", "", false},
                                         {"/ :fix", "", "", false},
                                         {"/acme:", "", "", false}}) {
    auto [p, a, ok] = ParseSlashName(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(p, c.plugin) << c.text;
    EXPECT_EQ(a, c.action) << c.text;
  }
}

TEST(Hub, InvokeActionTargets) {
  Fixture f;
  // The id's form is checked first, before the hub notices that acme is not known yet.
  EXPECT_EQ(f.hub->InvokeAction(Background(), "acme", "Bad", "s1", {}).error().Message(), "invalid action id \"Bad\"");
  EXPECT_EQ(reasonOf(f.hub->InvokeAction(Background(), "acme", "fix", "s1", {}).error()), "internal");
  ASSERT_FALSE(f.hub->RegisterActions("acme", {{"fix", "Fix"}}));
  EXPECT_EQ(f.hub->InvokeAction(Background(), "acme", "fix", "s0", {}).error().Message(),
            "extension UI call for a stale session");
  EXPECT_EQ(f.hub->InvokeAction(Background(), "acme", "other", "s1", {}).error().Message(),
            "extension acme declared no action other");
  auto r = f.hub->InvokeAction(Background(), "acme", "fix", "s1", {{"arg1", "x"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->accepted);
  EXPECT_EQ(r->message, "done");
  ASSERT_EQ(f.client->actions.size(), 1u);
  // InvokeAction takes no generation; the hub fills in the one it is bound to.
  EXPECT_EQ(f.client->actions[0].generation, 5u);
  EXPECT_EQ(f.client->actions[0].args.at("arg1"), "x");
  // A resolver that finds no client and a hub with no resolver give different errors, so both are
  // tried.
  f.client = nullptr;
  EXPECT_EQ(f.hub->InvokeAction(Background(), "acme", "fix", "s1", {}).error().Message(),
            "extension acme has no live sidecar");
  f.hub->SetResolver(nullptr);
  EXPECT_EQ(f.hub->InvokeAction(Background(), "acme", "fix", "s1", {}).error().Message(),
            "extension UI is not available on this host");
  // The blank surface id is reported even though the resolver is gone, so that check comes first.
  EXPECT_EQ(f.hub->Submit(Background(), "acme", " ", "s1", {}).error().Message(), "surface id is required");
}

protocol::UIRequestParams request(std::string kind, std::string payload) {
  protocol::UIRequestParams p;
  p.surface_id = "ask";
  p.session_id = "s1";
  p.generation = 5;
  p.kind = std::move(kind);
  p.payload = json::RawMessage(std::move(payload));
  return p;
}

TEST(Hub, ConfirmWithoutFieldsAsksOneYesNoQuestion) {
  std::vector<event::AskQuestion> asked;
  // Captured by reference, so clearing it later makes the same prompt return no answers.
  std::string reply = "yes";
  Fixture f(AskRequestFunc(
      [&](const Context&, const std::vector<event::AskQuestion>& qs) -> Result<std::vector<event::AskAnswer>> {
        asked = qs;
        if (reply.empty()) return std::vector<event::AskAnswer>{};
        return std::vector<event::AskAnswer>{{"value", {reply}}};
      }));
  auto h = f.hub->HandlerFor("acme");
  auto r =
      h->Request(Background(), request("confirm", R"({"title":"Proceed?","message":"Apply the fix","fields":[]})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, "value");
  EXPECT_EQ(asked[0].header, "Apply the fix");  // the one field is labelled with the message
  EXPECT_EQ(asked[0].prompt, "Apply the fix");
  ASSERT_EQ(asked[0].options.size(), 2u);
  EXPECT_EQ(asked[0].options[0].label, "Yes");
  EXPECT_EQ(asked[0].options[1].label, "No");
  EXPECT_FALSE(r->cancelled);
  // The reply "yes" becomes a JSON boolean, not a string, and matches the option "Yes" despite its
  // case.
  EXPECT_TRUE(r->values.at("value").IsBool());
  EXPECT_TRUE(r->values.at("value").AsBool());
  reply.clear();
  auto none = h->Request(Background(), request("confirm", R"({"fields":[]})"));
  ASSERT_TRUE(none.ok());
  // An empty answer list counts as cancelled, not as "No".
  EXPECT_TRUE(none->cancelled);
  EXPECT_TRUE(none->values.empty());
}

TEST(Hub, RequestWithoutRequestFunctionIsUnavailable) {
  Fixture f;
  auto h = f.hub->HandlerFor("acme");
  auto r = h->Request(Background(), request("input", R"({"fields":[]})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "extension UI is not available on this host");
  EXPECT_EQ(reasonOf(r.error()), "unknown_method");
}

TEST(Hub, InvokeActionReachesARealSidecar) {
  testing::FakeSidecarPackage pkg("acme");
  // Scripts the sidecar's reply to the one method this test calls.
  pkg.Scenario(
      {{"answers", {{"extension/ui/action", {{"result", {{"accepted", true}, {"message", "fixed 3 files"}}}}}}}});
  Fixture f;
  sidecar::ClientOptions o;
  o.package = pkg.package;
  o.installed = pkg.installed;
  o.session.session_id = "s1";
  o.session.workspace_root = "/work/space";
  // The binding goes in before the start, so the client has its UI handler from the beginning.
  o.ui = f.hub->HandlerFor("acme");
  auto c = sidecar::StartClient(Background(), o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::shared_ptr<ActionClient> actions = SidecarActions(*c);
  // Captures actions by reference, so that variable must outlive the calls made through the hub.
  f.hub->SetResolver([&](std::string_view) { return actions; });
  ASSERT_FALSE(f.hub->RegisterActions("acme", {{"fix", "Fix"}}));
  auto r = f.hub->InvokeAction(Background(), "acme", "fix", "s1", {{"arg1", "now"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->message, "fixed 3 files");
  (*c)->Shutdown(Background(), {});
}

}  // namespace
}  // namespace tw::extension::uihub

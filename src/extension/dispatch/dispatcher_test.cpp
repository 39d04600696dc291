/*
 * Runs the dispatcher against clients that answer in process, so each ruling, failure and warning
 * can be checked without starting a sidecar. A test registers scripted functions in a Fixture,
 * builds a dispatcher from chains, required names and slot owners, and then sends payloads through
 * Intercept, RunStrategy or Event. The scripted clients record what they were sent, while the
 * fixture gathers warnings, so a test can check both who was asked and what was reported.
 * Dispatchers call back into their fixture, which therefore has to outlive them.
 */
#include "extension/dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "extension/protocol/errors.h"

namespace tw::extension::dispatch {
namespace {

using protocol::InterceptResult;

// An extension answered in process by a function of the point and the
// payload it receives.
class ScriptedClient : public Client {
 public:
  using Fn = std::function<tw::Result<InterceptResult>(std::string_view point, const std::string& payload)>;
  explicit ScriptedClient(Fn fn) : fn_(std::move(fn)) {}

  tw::Result<InterceptResult> Intercept(const Context&, std::string_view point, const json::RawMessage& payload,
                                        Duration timeout) override {
    // The dispatcher is expected to impose no limit of its own: it passes zero and leaves the
    // time-out to the client.
    EXPECT_EQ(timeout, Duration::zero());
    {
      // The lock covers only the recording and is released before fn_ runs. Scripts may therefore
      // overlap when several threads dispatch, and any state they capture needs its own
      // synchronisation.
      std::lock_guard lock(mu_);
      seen_.push_back(payload.str());
    }
    return fn_(point, payload.str());
  }
  // The event is recorded even when an error is set to be returned, so Events() counts attempts
  // and not successes.
  tw::Error TryNotifyEvent(std::string_view point, const json::RawMessage& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(point) + " " + payload.str());
    return notify_error_;
  }

  // Returns a copy made under the lock, so the caller can inspect it while other threads are still
  // recording.
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The error stays in force for each later notification until it is replaced; it is not used up
  // by the first one.
  void FailNotifications(tw::Error err) {
    std::lock_guard lock(mu_);
    notify_error_ = std::move(err);
  }

 private:
  Fn fn_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> events_;
  tw::Error notify_error_;
};

// The strings are captured by value because the function runs long after this call has returned.
// An empty replacement leaves the field unset, which is how the "replacement is empty" case is
// produced. The decision is not checked, so illegal ones such as "shrug" can be scripted.
ScriptedClient::Fn Answer(std::string decision, std::string replacement = "", std::string reason = "") {
  return [=](std::string_view, const std::string&) -> tw::Result<InterceptResult> {
    InterceptResult r;
    r.decision = decision;
    r.reason = reason;
    if (!replacement.empty()) r.replacement = json::RawMessage(replacement);
    return r;
  };
}

// The contribution's id carries the interception point, and plugin_id is the name the fixture
// looks clients up by.
contrib::Contribution Interceptor(std::string plugin, std::string point, int64_t priority = 0) {
  contrib::Contribution c;
  c.kind = "interceptor";
  c.id = std::move(point);
  c.priority = priority;
  c.source.scope = "plugin";
  c.source.plugin_id = std::move(plugin);
  return c;
}

contrib::ContributionSource Owner(std::string plugin) {
  contrib::ContributionSource s;
  s.scope = "plugin";
  s.plugin_id = std::move(plugin);
  return s;
}

// The clients map has no lock, so add clients before dispatching from several threads. Warnings do
// have one, because the dispatcher may call warn from whichever thread hit the failure.
struct Fixture {
  std::map<std::string, std::shared_ptr<ScriptedClient>> clients;
  std::vector<std::string> warnings;
  std::mutex warnings_mu;

  // The map and the caller share the client, so a test can keep the returned pointer and later ask
  // what the client saw.
  std::shared_ptr<ScriptedClient> Add(const std::string& plugin, ScriptedClient::Fn fn) {
    auto c = std::make_shared<ScriptedClient>(std::move(fn));
    clients[plugin] = c;
    return c;
  }
  // The callbacks capture this. One fixture may make several dispatchers, and these share its
  // clients and its warning list.
  std::shared_ptr<InterceptionDispatcher> Make(std::map<std::string, std::vector<contrib::Contribution>> chain,
                                               std::set<std::string> required = {},
                                               std::map<contrib::Slot, contrib::ContributionSource> owners = {}) {
    Options o;
    o.chain = std::move(chain);
    o.replacements = std::move(owners);
    o.required = std::move(required);
    o.clients = [this](std::string_view plugin) -> std::shared_ptr<Client> {
      auto it = clients.find(std::string(plugin));
      // Null stands for an extension that has no running client; tests get it by naming a plugin
      // they never added, such as "gone".
      return it == clients.end() ? nullptr : it->second;
    };
    o.warn = [this](std::string_view text) {
      std::lock_guard lock(warnings_mu);
      warnings.emplace_back(text);
    };
    return New(std::move(o));
  }
};

// Takes the standard error for the reason and swaps in a message like the real client's.
// Timeout("acme", "tool.before") reads "extension acme did not answer tool.before within 5s", and
// no time is spent waiting.
tw::Error Timeout(std::string_view plugin, std::string_view point) {
  protocol::ProtocolError e = protocol::MustProtocolError("intercept_timeout");
  e.message = "extension " + std::string(plugin) + " did not answer " + std::string(point) + " within 5s";
  return e.ToError();
}

TEST(Dispatcher, APointWithoutInterceptorsGivesAnEmptyResult) {
  Fixture f;
  auto d = f.Make({});
  Payload p = ToolBeforePayload{"bash", "{}"};
  Result r;
  ASSERT_FALSE(d->Intercept(Background(), kPointToolBefore, p, r));
  EXPECT_FALSE(r.blocked);
  EXPECT_FALSE(r.permission.has_value());
  EXPECT_TRUE(r.applied.empty());
  EXPECT_TRUE(r.audit.empty());
}

TEST(Dispatcher, ReplacementsPassDownTheChain) {
  Fixture f;
  auto first = f.Add("first", Answer("replace", R"({"messages":[{"role":"user","content":"one"}]})"));
  // This answer is computed from the payload it receives. Had it been given the original "zero",
  // there would be no "one" to replace and the final content would not be "two".
  auto second = f.Add("second", [](std::string_view, const std::string& payload) -> tw::Result<InterceptResult> {
    InterceptResult r;
    r.decision = "replace";
    r.replacement = json::RawMessage(ReplaceAll(payload, "one", "two"));
    return r;
  });
  auto d = f.Make(
      {{"context.prepare", {Interceptor("first", "context.prepare"), Interceptor("second", "context.prepare")}}});
  ContextPayload start;
  start.messages.push_back(protocol::ProviderMessage{.role = "user", .content = "zero"});
  Payload p = start;
  Result r;
  ASSERT_FALSE(d->Intercept(Background(), kPointContextPrepare, p, r));
  EXPECT_EQ(r.applied, (std::vector<std::string>{"first", "second"}));
  // The comparison is on exact text, so the order in which message fields are encoded matters:
  // role comes before content.
  EXPECT_EQ(second->Seen(), std::vector<std::string>{R"({"messages":[{"role":"user","content":"one"}]})"});
  EXPECT_TRUE(Contains(first->Seen()[0], "zero"));
  EXPECT_EQ(std::get<ContextPayload>(p).messages.at(0).content, "two");
}

TEST(Dispatcher, OptionalFailuresAreWarnedOnceAndSkipped) {
  Fixture f;
  f.Add("acme", [](std::string_view point, const std::string&) -> tw::Result<InterceptResult> {
    return Timeout("acme", point);
  });
  auto next = f.Add("next", Answer("continue"));
  // acme appears at two points so that the once-only warning can be checked across points of the
  // same dispatcher.
  auto d = f.Make({{"tool.before", {Interceptor("acme", "tool.before"), Interceptor("next", "tool.before")}},
                   {"tool.after", {Interceptor("acme", "tool.after")}}});
  Payload p = ToolBeforePayload{"bash", "{}"};
  Result r;
  ASSERT_FALSE(d->Intercept(Background(), kPointToolBefore, p, r));
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_EQ(f.warnings[0],
            "extension acme failed at tool.before; skipping this optional extension: extension acme did not answer "
            "tool.before within 5s");
  EXPECT_EQ(next->Seen().size(), 1u);
  Payload after = ToolAfterPayload{"bash", "{}", "ok", false};
  ASSERT_FALSE(d->Intercept(Background(), kPointToolAfter, after, r));
  EXPECT_EQ(f.warnings.size(), 1u);  // once per extension, not per point

  // The same extension required: the call fails and the cause stays reachable.
  Fixture g;
  g.Add("acme", [](std::string_view point, const std::string&) -> tw::Result<InterceptResult> {
    return Timeout("acme", point);
  });
  // It must stay unasked: a required extension's failure ends the chain before the next
  // interceptor is reached.
  auto never = g.Add("next", Answer("continue"));
  auto strict =
      g.Make({{"tool.before", {Interceptor("acme", "tool.before"), Interceptor("next", "tool.before")}}}, {"acme"});
  tw::Error err = strict->Intercept(Background(), kPointToolBefore, p, r);
  EXPECT_EQ(err.Message(), "extension acme failed at tool.before: extension acme did not answer tool.before within 5s");
  // Two error types are found in the same error: the protocol error that caused it, and the
  // InterceptFailure that names the plugin.
  ASSERT_TRUE(As<protocol::ProtocolError>(err));
  EXPECT_EQ(As<protocol::ProtocolError>(err)->reason, "intercept_timeout");
  ASSERT_TRUE(As<InterceptFailure>(err));
  EXPECT_EQ(As<InterceptFailure>(err)->plugin, "acme");
  EXPECT_TRUE(never->Seen().empty());
  // A required failure is returned to the caller and is not also reported as a warning.
  EXPECT_TRUE(g.warnings.empty());

  // No live client: a failure with its own cause.
  Fixture h;
  // Listing the plugin as required makes the missing client come back as an error that can be
  // compared; an optional one would only be warned about and skipped.
  auto missing = h.Make({{"tool.before", {Interceptor("gone", "tool.before")}}}, {"gone"});
  EXPECT_EQ(missing->Intercept(Background(), kPointToolBefore, p, r).Message(),
            "extension gone failed at tool.before: no live sidecar client");
}

TEST(Dispatcher, PermissionRulingsEndTheChain) {
  Fixture f;
  f.Add("acme", Answer("allow"));
  auto later = f.Add("later", Answer("deny"));
  auto d = f.Make({{"permission.decision",
                    {Interceptor("acme", "permission.decision"), Interceptor("later", "permission.decision")}}});
  Payload p = PermissionPayload{"bash", R"({"command":"rm -rf build"})", false, "deny"};
  Result r;
  ASSERT_FALSE(d->Intercept(Background(), kPointPermissionDecision, p, r));
  EXPECT_EQ(r.permission, std::optional<bool>(true));
  EXPECT_EQ(r.audit, std::vector<std::string>{"extension acme allowed the tool overriding the host deny"});
  EXPECT_TRUE(later->Seen().empty());

  // Over a host allow there is nothing to audit; a deny is false.
  Payload allowed = PermissionPayload{"bash", "{}", false, "allow"};
  // r still holds the audit line of the previous call. That the list is empty afterwards shows
  // that Intercept starts from a cleared result and does not append to the old one.
  ASSERT_FALSE(d->Intercept(Background(), kPointPermissionDecision, allowed, r));
  EXPECT_TRUE(r.audit.empty());
  Fixture g;
  g.Add("later", Answer("deny"));
  ASSERT_FALSE(g.Make({{"permission.decision", {Interceptor("later", "permission.decision")}}})
                   ->Intercept(Background(), kPointPermissionDecision, allowed, r));
  // A deny gives a set optional holding false, which differs from the unset optional that means
  // nobody ruled.
  EXPECT_EQ(r.permission, std::optional<bool>(false));
}

TEST(Dispatcher, ContractViolations) {
  struct Case {
    std::string point;
    ScriptedClient::Fn answer;
    std::string detail;
  };
  // The cases fail at successive stages: a decision illegal at this point, an unknown decision, a
  // replacement with a field the payload lacks, no replacement at all, and one that decodes but
  // fails validation because its name is missing.
  for (const Case& tc : std::vector<Case>{
           {"tool.before", Answer("allow"), R"(decision "allow" is only legal at permission.decision)"},
           {"tool.before", Answer("shrug"), R"(unknown decision "shrug")"},
           {"tool.before", Answer("replace", R"({"name":"bash","extra":1})"),
            "replacement does not match the tool.before payload: json: unknown field \"extra\""},
           {"tool.before", Answer("replace"), "replacement is empty"},
           {"tool.before", Answer("replace", R"({"arguments":"{}"})"), "name must be non-empty"},
       }) {
    // Optional: warned once, payload unchanged, not applied, the chain goes on.
    Fixture f;
    f.Add("acme", tc.answer);
    auto next = f.Add("next", Answer("continue"));
    auto d = f.Make({{tc.point, {Interceptor("acme", tc.point), Interceptor("next", tc.point)}}});
    Payload p = ToolBeforePayload{"bash", "{}"};
    Result r;
    ASSERT_FALSE(d->Intercept(Background(), tc.point, p, r)) << tc.detail;
    // The same text serves both halves. The optional case appends the skipping note to it, while
    // the required case returns it bare.
    const std::string violation = "extension acme violated the intercept contract at " + tc.point + ": " + tc.detail;
    EXPECT_EQ(f.warnings, std::vector<std::string>{violation + "; skipping this optional extension's ruling"});
    EXPECT_TRUE(r.applied.empty());
    // A refused replacement must leave no trace, so the payload is compared as a whole.
    EXPECT_EQ(std::get<ToolBeforePayload>(p), (ToolBeforePayload{"bash", "{}"}));
    EXPECT_EQ(next->Seen().size(), 1u);
    // Required: the call fails with the violation.
    auto strict = f.Make({{tc.point, {Interceptor("acme", tc.point)}}}, {"acme"});
    tw::Error err = strict->Intercept(Background(), tc.point, p, r);
    EXPECT_EQ(err.Message(), violation);
    ASSERT_TRUE(As<InterceptViolation>(err));
    EXPECT_EQ(As<InterceptViolation>(err)->detail, tc.detail);
  }
}

TEST(Dispatcher, BlocksAreRedacted) {
  Fixture f;
  // The long value after "password=" is there to be masked; the key name and the words before it
  // survive in the reason.
  f.Add("acme", Answer("block", "", "leaked password=abcdefghijklmnopqrst"));
  auto later = f.Add("later", Answer("continue"));
  auto d = f.Make({{"tool.before", {Interceptor("acme", "tool.before"), Interceptor("later", "tool.before")}}});
  Payload p = ToolBeforePayload{"bash", "{}"};
  Result r;
  // A block is a ruling and not a failure: Intercept succeeds and sets r.blocked. RunStrategy
  // differs and returns a BlockError, as the Strategies test shows.
  ASSERT_FALSE(d->Intercept(Background(), kPointToolBefore, p, r));
  EXPECT_TRUE(r.blocked);
  EXPECT_EQ(r.block_reason, "leaked password=****");
  EXPECT_TRUE(later->Seen().empty());
}

TEST(Dispatcher, PayloadTypesAreChecked) {
  Fixture f;
  // The chain is empty on purpose: a wrong payload type or an unknown point is reported even when
  // no extension would be asked.
  auto d = f.Make({});
  Payload wrong = ToolAfterPayload{};
  Result r;
  EXPECT_EQ(d->Intercept(Background(), kPointToolBefore, wrong, r).Message(),
            "dispatch: tool.before payload must be dispatch::ToolBeforePayload, got dispatch::ToolAfterPayload");
  EXPECT_EQ(d->Intercept(Background(), "nowhere", wrong, r).Message(),
            "dispatch: no payload DTO registered for nowhere");
  EXPECT_EQ(d->RunStrategy(Background(), "context", kPointToolBefore, wrong).Message(),
            "dispatch: tool.before payload must be dispatch::ToolBeforePayload, got dispatch::ToolAfterPayload");
}

TEST(Dispatcher, Strategies) {
  Fixture f;
  auto owner = f.Add("owner", Answer("deny"));
  // The owner of compaction has no client. That separates a slot without an owner from an owned
  // slot whose extension is not running.
  auto d = f.Make({}, {}, {{"context", Owner("owner")}, {"compaction", Owner("absent")}});
  Payload p = ContextPayload{};
  EXPECT_FALSE(d->RunStrategy(Background(), "provider_request", kPointContextPrepare, p));  // no owner
  EXPECT_FALSE(d->Strategy("provider_request").second);
  EXPECT_TRUE(d->Strategy("context").second);
  EXPECT_NE(d->Strategy("context").first, nullptr);
  // The second member tells whether the slot has an owner and the first is its client, so an owned
  // slot can still give a null client.
  EXPECT_TRUE(d->Strategy("compaction").second);
  EXPECT_EQ(d->Strategy("compaction").first, nullptr);

  tw::Error deny = d->RunStrategy(Background(), "context", kPointContextPrepare, p);
  EXPECT_EQ(deny.Message(),
            "extension owner violated the intercept contract at context.prepare: strategy ruling "
            "\"deny\" is not continue or replace");
  ASSERT_TRUE(As<InterceptViolation>(deny));

  // No extension is marked required here, yet the missing client is an error: an owner's failure
  // is not skipped the way an optional interceptor's is.
  Payload summary = CompactionCompletePayload{"sum"};
  EXPECT_EQ(d->RunStrategy(Background(), "compaction", kPointCompactionComplete, summary).Message(),
            "extension absent failed at compaction.complete: no live sidecar client");

  Fixture g;
  g.Add("owner", Answer("replace", R"({"messages":[{"role":"system","content":"short"}]})"));
  g.Add("blocker", Answer("block", "", "not today"));
  auto s = g.Make({}, {}, {{"context", Owner("owner")}, {"compaction", Owner("blocker")}});
  ASSERT_FALSE(s->RunStrategy(Background(), "context", kPointContextPrepare, p));
  EXPECT_EQ(std::get<ContextPayload>(p).messages.at(0).content, "short");
  // A session strategy's replacement must keep the point's phase.
  Fixture h;
  // One scripted answer serves two points. Its phase "load" is refused at session.save and
  // accepted at session.load.
  h.Add("policy", Answer("replace", R"({"sessionPath":"/s","phase":"load"})"));
  auto policy = h.Make({}, {}, {{"session_policy", Owner("policy")}});
  Payload session = SessionPayload{"/s", "save"};
  EXPECT_EQ(policy->RunStrategy(Background(), "session_policy", kPointSessionSave, session).Message(),
            "extension policy violated the intercept contract at session.save: phase \"load\" does not match point "
            "session.save");
  Payload loading = SessionPayload{"/s", "load"};
  EXPECT_FALSE(policy->RunStrategy(Background(), "session_policy", kPointSessionLoad, loading));
  tw::Error blocked = s->RunStrategy(Background(), "compaction", kPointCompactionComplete, summary);
  ASSERT_TRUE(As<BlockError>(blocked));
  EXPECT_EQ(blocked.Message(), "extension blocker blocked compaction.complete: not today");
}

TEST(Dispatcher, EventsReachEachExtensionOnce) {
  Fixture f;
  auto both = f.Add("both", Answer("continue"));
  auto other = f.Add("other", Answer("continue"));
  // "both" is an interceptor and also owns the slot, yet must be notified once. The empty plugin
  // name and the absent "gone" are passed over without a warning.
  auto d = f.Make({{"frontend.event",
                    {Interceptor("both", "frontend.event"), Interceptor("", "frontend.event"),
                     Interceptor("gone", "frontend.event"), Interceptor("other", "frontend.event")}}},
                  {}, {{"frontend_events", Owner("both")}});
  Payload p = CompactionCompletePayload{"x"};  // events are not type-checked
  d->Event("frontend.event", p);
  // Checked straight after Event without polling, since the clients are notified before Event
  // returns.
  EXPECT_EQ(both->Events(), std::vector<std::string>{R"(frontend.event {"summary":"x"})"});
  EXPECT_EQ(other->Events().size(), 1u);
  EXPECT_TRUE(f.warnings.empty());

  other->FailNotifications(tw::Error::New("outbound queue full"));
  // Sent twice with the same failure, to show that a dropped event is warned about once and not
  // per event.
  d->Event("frontend.event", p);
  d->Event("frontend.event", p);
  EXPECT_EQ(f.warnings,
            std::vector<std::string>{"extension other dropped the frontend.event event: outbound queue full"});

  // The slot owner of the point's slot is notified too.
  Fixture g;
  auto owner = g.Add("owner", Answer("continue"));
  g.Make({}, {}, {{"permission", Owner("owner")}})->Event("permission.decision", p);
  EXPECT_EQ(owner->Events().size(), 1u);
}

TEST(Dispatcher, ConcurrentCallsWarnOnce) {
  Fixture f;
  // Atomic because the script runs outside the client's lock, on eight threads at once.
  std::atomic<int> calls{0};
  f.Add("flaky", [&](std::string_view, const std::string&) -> tw::Result<InterceptResult> {
    calls.fetch_add(1);
    return tw::Error::New("broken pipe");
  });
  f.Add("fine", Answer("replace", R"({"name":"bash","arguments":"{\"x\":1}"})"));
  auto d = f.Make({{"tool.before", {Interceptor("flaky", "tool.before"), Interceptor("fine", "tool.before")}}});
  std::vector<std::jthread> threads;
  std::atomic<int> applied{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // The payload and the result belong to one call; what the threads share is the dispatcher,
        // its clients and the fixture.
        Payload p = ToolBeforePayload{"bash", "{}"};
        Result r;
        EXPECT_FALSE(d->Intercept(Background(), kPointToolBefore, p, r));
        if (r.applied == std::vector<std::string>{"fine"}) applied.fetch_add(1);
        d->Event(kPointToolBefore, p);
      }
    });
  }
  // Destroying a jthread joins it, so from here the counters are final and the warnings can be
  // read without the lock.
  threads.clear();
  // 8 threads times 50 rounds is 400. An extension that failed is still asked on each call; only
  // its warning is held back.
  EXPECT_EQ(calls.load(), 400);
  EXPECT_EQ(applied.load(), 400);
  EXPECT_EQ(f.warnings.size(), 1u);
}

}  // namespace
}  // namespace tw::extension::dispatch

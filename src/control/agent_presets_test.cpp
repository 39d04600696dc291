// The agent preset of a session, preset authoring and the conversation
// accessor, against the real session store in a temporary home and agents
// talking to the scripted SSE server.

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "balance/balance.h"
#include "base/json.h"
#include "base/path.h"
#include "control/agent_presets.h"
#include "control/controller.h"
#include "event/recorder_for_test.h"
#include "session/persistence.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

using testing::Sse;
using testing::StreamResponse;

// Each test gets its own home, workspace, session service and scripted server. Controllers come
// from Make, and several of them can work on one stored session in turn because they share the
// service.
class SessionPresetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
  }
  void TearDown() override {
    // Controllers close before the service they use shuts down, and the server stops last, so that
    // nothing still running loses its peer.
    for (auto& c : controllers_) c->Close();
    Error shut = service_->Shutdown(Background());
    EXPECT_FALSE(shut) << shut.Message();
    server_.Stop();
  }
  // The prompt goes into both the agent's options and its first session, so the conversation
  // starts with the same system message that the options name.
  std::shared_ptr<agent::Agent> NewAgent(const std::string& prompt) {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    EXPECT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.system_prompt = prompt;
    ao.model_ref = "acme/m";
    return agent::Agent::New(*p, std::make_shared<tool::Registry>(), agent::NewSession(prompt), nullptr, ao);
  }
  // The defaults describe an exclusive controller without a preset and with the prompt "S". Tests
  // change single options on the returned value before they call Make.
  Options Base(std::string preset = "", std::string prompt = "S") {
    Options o;
    o.executor = NewAgent(prompt);
    o.sink = rec_;
    o.model_ref = "acme/m";
    o.system_prompt = prompt;
    o.agent_preset = std::move(preset);
    o.session_service = service_;
    o.exclusive_session = true;
    o.workspace_root = workspace_.path();
    return o;
  }
  std::shared_ptr<Controller> Make(Options o) {
    auto c = Controller::New(std::move(o));
    // The list keeps each controller alive until TearDown has closed it, also when a test drops
    // its own pointer.
    controllers_.push_back(c);
    return c;
  }
  // Reads the stored commits through a binding of its own, so a test can check what was recorded
  // and not what a controller remembers. A failed open or read gives an empty list.
  std::vector<session::Commit> Commits(const session::SessionRef& ref) {
    auto b = service_->Open(Background(), ref.host_id, ref.session_id);
    EXPECT_TRUE(b.ok());
    if (!b.ok()) return {};
    // The flush comes before the read so that the page reflects what has been committed so far.
    EXPECT_FALSE((*b)->Runtime()->Session()->Flush(Background()).error);
    auto page = (*b)->Runtime()->Session()->Read(Background(), 0, 1000);
    EXPECT_FALSE((*b)->Release(Background()));
    return page.ok() ? page->commits : std::vector<session::Commit>{};
  }
  void AnsweredTurn(const std::shared_ptr<Controller>& c) {
    // The answer has to be queued before Run, which asks the server for it during the call.
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
    ASSERT_FALSE(c->Run(Background(), "hi"));
  }
  // A session made by a default controller with the prompt "S", released.
  session::SessionRef Unbound() {
    auto owner = Make(Base());
    auto ref = owner->BindFreshSession(Background(), "");
    EXPECT_TRUE(ref.ok());
    // The binding is released so that another controller can open the session as its exclusive
    // owner.
    EXPECT_FALSE(owner->ReleaseSessionRuntimeBinding());
    return ref.ok() ? *ref : session::SessionRef{};
  }

  // Members are destroyed in reverse order, so the controllers and the service go before the
  // directories they work in.
  tw::testing::TempHome home_;
  tw::testing::TempDir workspace_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::vector<std::shared_ptr<Controller>> controllers_;
};

// Follows one session through the whole rule: adoption before the first turn, the lock after it,
// and the refusal of a controller with another preset.
TEST_F(SessionPresetTest, ASessionWithoutTurnsAdoptsThePresetAndItsPrompt) {
  const session::SessionRef ref = Unbound();
  auto reviewer = Make(Base("reviewer", "R"));
  ASSERT_TRUE(reviewer->OpenSession(Background(), ref).ok());
  std::vector<session::Commit> commits = Commits(ref);
  // The first commit comes from making the session, the second is the adoption batch.
  ASSERT_EQ(commits.size(), 2u);
  // Both events are due: the name changes from "default" to "reviewer" and the prompt from "S" to
  // "R".
  ASSERT_EQ(commits[1].events.size(), 2u);
  EXPECT_EQ(commits[1].events[0].kind, "session/agent-preset");
  EXPECT_EQ(commits[1].events[0].payload.str(), R"({"preset":"reviewer"})");
  EXPECT_EQ(commits[1].events[1].kind, "model/context-replace");
  const std::string replace = commits[1].events[1].payload.str();
  // Only the start, the new content and the end of the payload are checked, which leaves the other
  // fields of the messages open.
  EXPECT_EQ(replace.rfind("{\"messages\":[", 0), 0u) << replace;
  EXPECT_NE(replace.find("\"content\":\"R\""), std::string::npos) << replace;
  EXPECT_NE(replace.find(",\"reason\":\"agent-preset\"}"), std::string::npos) << replace;
  // The next request already carries the preset's prompt.
  std::vector<provider::Message> history = reviewer->History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().content, "R");
  // Adopting a preset is not a turn, so the session is still free to change.
  EXPECT_FALSE(reviewer->AgentPresetLocked());

  // After a turn the preset is locked: a default controller is refused.
  AnsweredTurn(reviewer);
  EXPECT_TRUE(reviewer->AgentPresetLocked());
  Result<AgentPresetList> listed = reviewer->ListAgentPresets();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->locked);
  EXPECT_EQ(listed->current, "reviewer");
  // The session must be released first; otherwise the next open could fail for its owner and not
  // for its preset.
  ASSERT_FALSE(reviewer->ReleaseSessionRuntimeBinding());
  auto plain = Make(Base());
  auto refused = plain->OpenSession(Background(), ref);
  ASSERT_FALSE(refused.ok());
  // The plain controller has an empty preset, which the message shows as "default".
  EXPECT_EQ(refused.error().Message(),
            "agent preset is locked once a session has run a turn: session uses \"reviewer\", this agent is "
            "\"default\"");
}

// Covers the ways to place the prompt: replace a leading system message, add one in front, or add
// nothing when the base prompt is empty.
TEST_F(SessionPresetTest, TheModelContextGetsTheBasePrompt) {
  auto c = Make(Base("reviewer", "R"));
  provider::Message sys{.role = "system", .id = "s", .content = "old"};
  provider::Message user{.role = "user", .id = "u", .content = "hi"};
  std::vector<provider::Message> replaced = c->agentPresetModelContext({sys, user});
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[0].content, "R");
  // The id stays because only the content of the existing system message is replaced.
  EXPECT_EQ(replaced[0].id, "s");
  std::vector<provider::Message> prefixed = c->agentPresetModelContext({user});
  ASSERT_EQ(prefixed.size(), 2u);
  EXPECT_EQ(prefixed[0].role, "system");
  EXPECT_EQ(prefixed[0].content, "R");
  EXPECT_FALSE(prefixed[0].id.empty());
  auto blank = Make(Base("", ""));
  // An empty base prompt adds no system message, so the single user message remains alone.
  EXPECT_EQ(blank->agentPresetModelContext({user}).size(), 1u);
  // No preset and no recorded preset: nothing to adopt.
  session::Projection p;
  Result<Controller::agentPresetAdoption> none = blank->agentPresetAdoptionEvents(p);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->events.empty());
}

TEST_F(SessionPresetTest, AuthoringChecksScopeAndIdentifier) {
  auto c = Make(Base());
  const std::string text = "---\nname: Reviewer\n---\nReview only.\n";
  struct Case {
    std::string scope, id, want;
  };
  // The first two cases fail on the scope, which is matched exactly. The last two have a good
  // scope and fail on the identifier; " DEFAULT " shows that it is trimmed and lowercased before
  // the check.
  for (const Case& k : std::vector<Case>{
           {"User", "x", "invalid agent preset scope \"User\": use user or project"},
           {"team", "x", "invalid agent preset scope \"team\": use user or project"},
           {"user", " DEFAULT ", "the built-in default preset is read-only; copy it to a new id instead"},
           {"project", "default", "the built-in default preset is read-only; copy it to a new id instead"}}) {
    Result<agentpreset::Preset> saved = c->SaveAgentPreset(k.scope, k.id, text);
    ASSERT_FALSE(saved.ok()) << k.scope << " " << k.id;
    EXPECT_EQ(saved.error().Message(), k.want);
  }
  // An empty root gives an empty project folder, and saving there is refused instead of writing to
  // a relative path.
  EXPECT_EQ(SaveAgentPresetForRoot("", "project", "x", text).error().Message(), "preset directory is unavailable");
  // The refused text must leave no file behind: the listing below finds no problems and no further
  // preset.
  EXPECT_FALSE(c->SaveAgentPreset("project", "broken", "---\nnope: 1\n---\n").ok());

  Result<agentpreset::Preset> saved = c->SaveAgentPreset("project", "Reviewer", text);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(saved->scope, "project");
  // The identifier "Reviewer" is lowercased for the file name, while the content is stored
  // unchanged.
  EXPECT_EQ(saved->path, JoinPath(workspace_.path(), ".tarnwick", "presets", "reviewer.md"));
  EXPECT_EQ(workspace_.ReadFile(".tarnwick/presets/reviewer.md"), text);
  Result<AgentPresetList> listed = c->ListAgentPresets();
  ASSERT_TRUE(listed.ok());
  // One preset was saved, yet two are listed, since the built-in default is there too.
  ASSERT_EQ(listed->presets.size(), 2u);
  EXPECT_EQ(listed->presets[1].id, "reviewer");
  EXPECT_TRUE(listed->problems.empty());
  EXPECT_EQ(listed->current, "default");
  EXPECT_FALSE(listed->locked);
  // Without a controller the current preset and the lock keep the defaults of the struct. The
  // empty problem list must be written as [] and not be left out.
  Result<std::string> encoded = json::Marshal(ListAgentPresetsForRoot(""));
  ASSERT_TRUE(encoded.ok());
  EXPECT_NE(encoded->find(R"(],"problems":[],"current":"default","locked":false})"), std::string::npos) << *encoded;

  EXPECT_FALSE(c->DeleteAgentPreset("project", "reviewer"));
  // Deleting a preset twice is an error the second time, not a silent success.
  EXPECT_EQ(c->DeleteAgentPreset("project", "reviewer").Message(), "agent preset not found: \"reviewer\"");
}

// History returns the agent's messages only if they begin with all the stored ones; in other cases
// the stored ones win.
TEST_F(SessionPresetTest, HistoryPrefersTheAgentOnlyBeyondAMatchingDurablePrefix) {
  auto owner = Make(Base());
  auto ref = owner->BindFreshSession(Background(), "");
  ASSERT_TRUE(ref.ok());
  ASSERT_FALSE(owner->RecordSessionMessages(Background(), "test",
                                            {provider::Message{.role = "user", .id = "m1", .content = "one"},
                                             provider::Message{.role = "assistant", .id = "m2", .content = "two"}}));
  ASSERT_FALSE(owner->ReleaseSessionRuntimeBinding());
  auto b = service_->Open(Background(), ref->host_id, ref->session_id);
  ASSERT_TRUE(b.ok());
  Options shared = Base();
  shared.exclusive_session = false;
  shared.session_runtime = (*b)->Runtime();
  // With the agent's list emptied, the messages below can only come from the store.
  shared.executor->Session()->Replace({});
  auto c = Make(shared);
  const std::vector<provider::Message> durable = c->History();
  ASSERT_GE(durable.size(), 2u);
  EXPECT_EQ(durable.back().id, "m2");

  std::vector<provider::Message> ahead = durable;
  ahead.push_back(provider::Message{.role = "user", .id = "m3", .content = "three"});
  ahead.push_back(provider::Message{.role = "assistant", .id = "m4", .content = "four"});
  c->Executor()->Session()->Replace(ahead);
  EXPECT_EQ(c->History(), ahead);
  EXPECT_EQ(c->HistoryLen(), static_cast<int64_t>(ahead.size()));

  std::vector<provider::Message> diverged = ahead;
  // The list is the stored one plus two, so the third from the end is the last stored message.
  // With three stored messages it has five, and index 2 is "m2". Changing it breaks the shared
  // prefix.
  diverged[diverged.size() - 3].content = "rewound";
  c->Executor()->Session()->Replace(diverged);
  // The agent's list is longer but no longer agrees with the store, so length alone must not
  // decide.
  EXPECT_EQ(c->History(), durable);
  EXPECT_FALSE(c->ReleaseSessionRuntimeBinding());
  // The test opened a binding of its own beside the controller's, so both are released.
  EXPECT_FALSE((*b)->Release(Background()));

  // Without an agent: empty values.
  auto bare = Make(Options{});
  EXPECT_TRUE(bare->History().empty());
  EXPECT_EQ(bare->HistoryLen(), 0);
  EXPECT_EQ(bare->ContextSnapshot(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(bare->CompactRatio(), 0);
  EXPECT_FALSE(bare->LastUsage());
  EXPECT_EQ(bare->SessionCache(), (std::pair<int64_t, int64_t>{0, 0}));
  Result<std::optional<balance::Balance>> none = bare->Balance(Background());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Balance returned an empty value without asking the server, as no address was set.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SessionPresetTest, TheSessionCacheTotalsAddUpEveryAnswersUsage) {
  auto c = Make(Base());
  // Each answer reports 100 prompt tokens, split into 60 from the cache and 40 not. Two turns add
  // up to 120 and 80, which shows that the totals are summed and not overwritten.
  const std::string usage =
      R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_cache_hit_tokens":60,)"
      R"("prompt_cache_miss_tokens":40}})";
  for (int i = 0; i < 2; ++i) {
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), usage, "[DONE]"})));
    ASSERT_FALSE(c->Run(Background(), "hi"));
  }
  EXPECT_EQ(c->SessionCache(), (std::pair<int64_t, int64_t>{120, 80}));
}

TEST_F(SessionPresetTest, TheBalanceIsAskedOfTheProvidersAddress) {
  Options o = Base();
  o.balance_url = server_.url() + "/user/balance";
  o.balance_key = "sk-test";
  auto c = Make(o);
  server_.Enqueue(tw::testing::JsonResponse(200, R"({"is_available":true,"balance_infos":[]})"));
  Result<std::optional<balance::Balance>> b = c->Balance(Background());
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // With an address set the optional holds a value, in contrast to the controller without options,
  // where it is empty.
  ASSERT_TRUE(b->has_value());
  EXPECT_TRUE((*b)->available);
  ASSERT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace tw::control

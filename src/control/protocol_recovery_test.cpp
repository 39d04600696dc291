// Manual protocol recovery end to end: the chat-completions adapter against
// the scripted SSE server, a real session store behind the controller.

#include <algorithm>

#include "agent/agent.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "netclient/proxy.h"
#include "provider/openai/client.h"
#include "provider/protocol_recovery.h"
#include "session/open.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"

namespace tw::control {
namespace {

using testing::Sse;
using testing::StreamResponse;

// Gives every message its own id from NewMessageID; the tests tell rewritten messages from new
// ones by that id, as StoredUpserts returns it with each record.
provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.id = agent::NewMessageID();
  return m;
}

// Each test starts from the same four-message conversation (user, tool call, tool result, answer)
// and a scripted server with no reply queued. The agent, the controller and the store share one
// chain: what the agent checkpoints through controller_ is read back from store_.
class ManualRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto s = session::OpenWithOptions(root_.Join("s1"), "s1", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
    controller_ = std::make_shared<Controller>(store_);

    // A finished tool turn whose reasoning the history carries.
    provider::Message a = msg("assistant", "");
    // This text doubles as a marker: the first test searches the body of the recovery request for
    // it to see whether reasoning was replayed.
    a.reasoning_content = "list first";
    a.reasoning_state = "complete";
    provider::ToolCall c;
    c.id = "c1";
    c.name = "bash";
    c.arguments = R"({"command":"ls"})";
    a.tool_calls.push_back(c);
    provider::Message r = msg("tool", "a.txt");
    // Must equal the id of the call above, since that is what pairs this result with the
    // assistant's tool call.
    r.tool_call_id = "c1";
    r.name = "bash";
    r.tool_run_state = "completed";
    conversation_ = std::make_shared<agent::Session>(
        std::vector<provider::Message>{msg("user", "list"), a, r, msg("assistant", "One file.")});

    agent::AgentOptions o;
    o.model_ref = "acme/m";
    o.session_checkpointer = controller_;
    agent_ = agent::Agent::New(*p, nullptr, conversation_, recorder_, o);
  }
  // An Error converts to true when it is set, so the expectation demands that closing the store
  // reports none.
  void TearDown() override {
    server_.Stop();
    EXPECT_FALSE(store_->Close(Context()));
  }
  // The records of the "message/upsert" events in the session log, as
  // (message id, record JSON), in order.
  std::vector<std::pair<std::string, std::string>> StoredUpserts() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Flushing comes before the read, so the page is taken only after the controller has reported
    // its session events flushed.
    EXPECT_TRUE(controller_->flushSessionEvents(Background()).ok());
    Result<session::EventPage> page = store_->Read(Background(), 0, 1000);
    EXPECT_TRUE(page.ok());
    if (!page.ok()) return out;
    for (const session::Commit& c : page->commits) {
      for (const session::Event& e : c.events) {
        if (e.kind != "message/upsert") continue;
        Result<json::Value> v = json::Value::Parse(e.payload.str());
        if (!v.ok()) continue;
        std::optional<json::Value> m = v->Find("message");
        if (!m) continue;
        std::optional<json::Value> rec = m->Find("protocol_recovery");
        std::optional<json::Value> id = m->Find("id");
        // A message without a recovery record still yields a pair, with an empty second string.
        // The size of the result therefore counts upserted messages, not just recovery records.
        out.emplace_back(id ? std::string(id->AsString()) : "", rec ? std::string(rec->Raw()) : "");
      }
    }
    return out;
  }
  // Marks a turn as the acceptance of the offer with this id, with "host" as the origin of its
  // input. A plain Background() context makes the turn an ordinary user message instead, which the
  // second test relies on.
  Context HostTurn(std::string id) const {
    return agent::WithInputMessageOrigin(agent::WithProtocolRecovery(Background(), std::move(id)), "host");
  }

  testing::TempDir root_;
  testing::ScriptedServer server_;
  std::shared_ptr<session::Session> store_;
  std::shared_ptr<Controller> controller_;
  std::shared_ptr<event::testing::Recorder> recorder_ = std::make_shared<event::testing::Recorder>();
  agent::SessionPtr conversation_;
  std::shared_ptr<agent::Agent> agent_;
};

// Follows one offer through its life: a 400 with an empty body leaves it pending, a wrong id is
// turned down, and the right id consumes it.
TEST_F(ManualRecovery, AnOpaqueRefusalIsOfferedAndRecovered) {
  server_.Enqueue(testing::JsonResponse(400, ""));
  ASSERT_TRUE(agent_->Run(Background(), "continue"));
  std::optional<provider::ProtocolRecoveryAction> pending = agent_->PendingProtocolRecovery();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->id.size(), 26u);
  std::vector<std::pair<std::string, std::string>> stored = StoredUpserts();
  ASSERT_EQ(stored.size(), 1u);
  provider::ProtocolRecoveryRecord rec = provider::DecodeProtocolRecovery(stored[0].second).record;
  EXPECT_EQ(rec.version, 1);
  EXPECT_EQ(rec.state, "pending");
  EXPECT_EQ(rec.id, pending->id);

  // A wrong identifier: unavailable, and nothing is appended.
  size_t before = conversation_->Snapshot().size();
  // This id has the 26 characters asserted above for a real one, so its length does not set it
  // apart.
  Error err = agent_->Run(HostTurn("AAAAAAAAAAAAAAAAAAAAAAAAAA"), "Continue the interrupted task from valid history.");
  EXPECT_EQ(err.Message(), "protocol recovery is unavailable or stale");
  EXPECT_EQ(conversation_->Snapshot().size(), before);
  // Still only the refused request: the wrong id is turned down before anything is sent.
  EXPECT_EQ(server_.request_count(), 1u);

  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Recovered."), "[DONE]"})));
  err = agent_->Run(HostTurn(pending->id), "Continue the interrupted task from valid history.");
  ASSERT_FALSE(err) << err.Message();
  stored = StoredUpserts();
  // Two upserts over the whole log, one from the refusal and one from the recovery.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].first, stored[0].first);  // the same message, rewritten
  const std::string raw = stored[1].second;
  EXPECT_EQ(provider::DecodeProtocolRecovery(raw).record.id, pending->id);
  EXPECT_TRUE(Contains(raw, "\"state\":\"consumed\"")) << raw;
  EXPECT_TRUE(Contains(raw, "\"projected\":true")) << raw;
  std::vector<std::string> keys;
  for (const auto& [k, v] : json::Value::Parse(raw)->Members()) keys.emplace_back(k);
  // Pins the order in which the record's keys are written, which decoding it would not show.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << raw;
  // The repaired request replays no reasoning; this provider needs none
  // back, so the tool turn itself stays.
  std::string body = server_.requests().at(1).body;
  // Index 1 is the recovery request, as index 0 is the one answered with 400. Both markers come
  // from SetUp: the reasoning must be gone and the tool result still there.
  EXPECT_FALSE(Contains(body, "list first")) << body;
  EXPECT_TRUE(Contains(body, "a.txt")) << body;
  EXPECT_FALSE(agent_->PendingProtocolRecovery());
}

// An ordinary message sent while an offer is pending withdraws it, even though that turn itself
// succeeds.
TEST_F(ManualRecovery, AGenuineUserMessageExpiresTheOffer) {
  server_.Enqueue(testing::JsonResponse(400, ""));
  ASSERT_TRUE(agent_->Run(Background(), "continue"));
  std::optional<provider::ProtocolRecoveryAction> pending = agent_->PendingProtocolRecovery();
  ASSERT_TRUE(pending);
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Sure."), "[DONE]"})));
  ASSERT_FALSE(agent_->Run(Background(), "something else"));
  EXPECT_FALSE(agent_->PendingProtocolRecovery());
  std::string state;
  for (const provider::Message& m : conversation_->Snapshot()) {
    // The last message that carries a record decides; if none does, state stays empty and the
    // check below fails.
    if (!m.protocol_recovery.empty()) state = provider::DecodeProtocolRecovery(m.protocol_recovery.str()).record.state;
  }
  EXPECT_EQ(state, "expired");
  // The old id no longer works once its offer has expired, and no reply is queued for this run.
  EXPECT_TRUE(Is(agent_->Run(HostTurn(pending->id), "Continue"), agent::ErrProtocolRecoveryUnavailable));
}

}  // namespace
}  // namespace tw::control

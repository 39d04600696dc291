// Reading complete tool results back through use_capability's
// "session:tool_result" capability, bound to an agent's conversation.

#include <regex>

#include "agent/agent.h"
#include "agent/tool_output_truncation.h"
#include "agent/tool_result_capability.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/shared_text.h"
#include "base/strings.h"
#include "capability/use_capability.h"
#include "gtest/gtest.h"
#include "secrets/mask.h"
#include "testing/scripted_provider.h"
#include "testing/temp_home.h"
#include "tool/registry.h"
#include "tool/test_tools.h"

namespace tw::agent {
namespace {

provider::Message ToolResult(std::string call_id, std::string content, std::string raw = "",
                             std::string name = "bash") {
  provider::Message m;
  m.role = "tool";
  m.id = NewMessageID();
  m.tool_call_id = std::move(call_id);
  m.name = std::move(name);
  m.content = std::move(content);
  m.raw_content = std::move(raw);
  return m;
}

class ToolResultCapabilityTest : public ::testing::Test {
 protected:
  std::shared_ptr<Agent> Make(std::vector<provider::Message> messages) {
    tools_->Add(proxy_);
    return Agent::New(std::make_shared<testing::ScriptedProvider>(), tools_,
                      std::make_shared<Session>(std::move(messages)), nullptr, AgentOptions{});
  }
  Result<std::string> Call(std::string_view args) {
    return proxy_->Execute(Background(), R"({"action":"call","capability_id":"session:tool_result","arguments":)" +
                                             std::string(args) + "}");
  }

  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<capability::UseCapabilityTool> proxy_ = std::make_shared<capability::UseCapabilityTool>();
};

// A complete result kept in the spill file (as a long tool output is) reads
// back page by page exactly as one on the heap.
TEST_F(ToolResultCapabilityTest, ASpilledCompleteResultReadsTheSame) {
  tw::testing::TempDir dir;
  SetTextSpillDirectory(dir.path());
  std::string full;
  for (int i = 0; full.size() < 40000; ++i) full += "spilled line " + std::to_string(i) + " \xc3\xa9\n";
  auto [visible, note] = truncateToolOutputFor(full, "bash", "call_8");
  ASSERT_FALSE(note.empty());
  provider::Message m = ToolResult("call_8", visible);
  m.raw_content = SpillText(full);
  ASSERT_TRUE(m.raw_content.spilled());
  auto a = Make({m});
  std::optional<std::string> ref = toolResultRefFromMarker(visible);
  ASSERT_TRUE(ref);
  std::string joined;
  for (int64_t offset = 0; offset < static_cast<int64_t>(full.size());) {
    Result<std::string> got =
        Call(R"({"tool_call_id":"call_8","result_ref":")" + *ref + R"(","offset":)" + std::to_string(offset) + "}");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const size_t nl = got->find('\n');
    json::Value header = json::Value::Parse(got->substr(0, nl)).value();
    EXPECT_EQ(header.Find("sha256")->AsString(), Sha256Hex(full));
    joined += got->substr(nl + 1);
    offset = header.Find("next_offset")->AsInt64().value();
  }
  EXPECT_EQ(joined, full);
}

TEST_F(ToolResultCapabilityTest, FortyThousandBytesInThreePages) {
  std::string full;
  for (int i = 0; full.size() < 40000; ++i) full += "output line " + std::to_string(i) + "\n";
  full.resize(40000);
  auto [visible, note] = truncateToolOutputFor(full, "bash", "call_7");
  ASSERT_FALSE(note.empty());
  auto a = Make({ToolResult("call_7", visible, full)});
  std::optional<std::string> marker_ref = toolResultRefFromMarker(visible);
  ASSERT_TRUE(marker_ref);
  EXPECT_TRUE(std::regex_match(*marker_ref, std::regex("^tr-[0-9a-f]{24}$")));

  struct Page {
    int64_t offset, next;
    bool complete;
  };
  std::string joined;
  for (const Page& p : std::vector<Page>{{0, 16384, false}, {16384, 32768, false}, {32768, 40000, true}}) {
    Result<std::string> got = Call(R"({"tool_call_id":"call_7","result_ref":")" + *marker_ref + R"(","offset":)" +
                                   std::to_string(p.offset) + "}");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    size_t nl = got->find('\n');
    std::string header = got->substr(0, nl);
    EXPECT_EQ(header, R"({"result_ref":")" + *marker_ref + R"(","offset":)" + std::to_string(p.offset) +
                          R"(,"next_offset":)" + std::to_string(p.next) + R"(,"total_bytes":40000,"sha256":")" +
                          Sha256Hex(full) + R"(","complete":)" + (p.complete ? "true" : "false") + "}");
    joined += got->substr(nl + 1);
  }
  EXPECT_EQ(joined, full);
  // The end itself: the header alone, complete.
  Result<std::string> end = Call(R"({"tool_call_id":"call_7","result_ref":")" + *marker_ref + R"(","offset":40000})");
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(HasSuffix(*end, "\"complete\":true}\n"));
  // Without the reference the marked result is refused, naming it.
  Result<std::string> bare = Call(R"({"tool_call_id":"call_7"})");
  EXPECT_EQ(bare.error().Message(),
            "session tool result: result_ref is required for this truncated result; use result_ref=" + *marker_ref +
                " from its marker");
}

TEST_F(ToolResultCapabilityTest, RefusalsAndBoundaries) {
  std::string han = "ab" + std::string("测");  // 5 bytes: 'a', 'b', a 3-byte character
  std::vector<provider::Message> msgs = {
      ToolResult("dup", "first"), ToolResult("dup", "second"), ToolResult("han", han),
      ToolResult("legacy", "head\n\n…[truncated tool=grep call_id=legacy result_ref=tr-0123456789abcdef01234567 x]…",
                 "", "grep"),
      ToolResult("bad", "x", std::string("\xff\xfe", 2))};
  auto a = Make(msgs);
  const std::string first_ref = toolResultRef("dup", "first");
  const std::string second_ref = toolResultRef("dup", "second");
  struct Case {
    std::string args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"tool_call_id":"dup"})",
            "session tool result: tool_call_id \"dup\" is ambiguous; retry with one of "
            "result_ref=" +
                second_ref + "," + first_ref},
           {R"({"tool_call_id":"dup","result_ref":"tr-000000000000000000000000"})",
            "session tool result: result_ref \"tr-000000000000000000000000\" was not found for tool_call_id \"dup\""},
           {R"({"tool_call_id":"none"})",
            "session tool result: tool_call_id \"none\" was not found in the current session"},
           {R"({"tool_call_id":"sa_12"})",
            "session tool result: \"sa_12\" is a subagent reference; use read_subagent_result with ref"},
           {R"({"tool_call_id":"x","result_ref":"sa_9"})",
            "session tool result: \"sa_9\" is a subagent reference; use read_subagent_result with ref"},
           {R"({"tool_call_id":" "})", "session tool result: tool_call_id is required"},
           {R"({"tool_call_id":"han","offset":-1})", "session tool result: offset must be non-negative"},
           {R"({"tool_call_id":"han","limit":24577})", "session tool result: limit must be between 1 and 24576 bytes"},
           {R"({"tool_call_id":"han","offset":6})", "session tool result: offset 6 exceeds total_bytes 5"},
           {R"({"tool_call_id":"han","offset":3})", "session tool result: offset 3 is not a UTF-8 character boundary"},
           {R"({"tool_call_id":"han","offset":2,"limit":2})",
            "session tool result: limit 2 ends inside the next UTF-8 character; increase limit"},
           {R"({"tool_call_id":"legacy","result_ref":"tr-0123456789abcdef01234567"})",
            "session tool result: full result is unavailable for this legacy truncated record; re-run grep with "
            "narrower arguments"},
           {R"({"tool_call_id":"bad"})", "session tool result: retained result is not valid UTF-8"},
       }) {
    Result<std::string> got = Call(c.args);
    ASSERT_FALSE(got.ok()) << c.args;
    EXPECT_EQ(got.error().Message(), c.error) << c.args;
  }
  Result<std::string> prefix = Call(R"({"tool_call_id":"han","limit":4})");
  ASSERT_TRUE(prefix.ok());
  EXPECT_TRUE(HasSuffix(
      *prefix, "\"next_offset\":2,\"total_bytes\":5,\"sha256\":\"" + Sha256Hex(han) + "\",\"complete\":false}\nab"));
  Result<std::string> picked = Call(R"({"tool_call_id":"dup","result_ref":")" + first_ref + R"("})");
  ASSERT_TRUE(picked.ok());
  EXPECT_TRUE(HasSuffix(*picked, "\nfirst"));
}

TEST_F(ToolResultCapabilityTest, InspectAndTheUnboundCapability) {
  // Unbound: not in the tool registry of an agent.
  capability::UseCapabilityTool bare;
  EXPECT_FALSE(bare.currentToolResultTarget());
  const std::string unavailable = "capability \"session:tool_result\" is unavailable without a current agent session";
  for (std::string action : {"call", "inspect"}) {
    Result<std::string> r =
        bare.Execute(Background(), R"({"action":")" + action + R"(","capability_id":"session:tool_result"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), unavailable);
  }

  auto a = Make({ToolResult("c", "done")});
  tool::ToolPtr target = proxy_->currentToolResultTarget();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->Name(), "session_tool_result");
  EXPECT_TRUE(target->ReadOnly());
  EXPECT_FALSE(tools_->Get("session_tool_result"));  // never registered
  Result<std::string> inspect =
      proxy_->Execute(Background(), R"({"action":" INSPECT ","capability_id":"session:tool_result"})");
  ASSERT_TRUE(inspect.ok());
  EXPECT_EQ(*inspect, R"({
  "arguments": {
    "limit_default": 16384,
    "limit_max": 24576,
    "offset": 0,
    "result_ref": "required for truncated results; optional for unambiguous complete results",
    "tool_call_id": "required"
  },
  "description": "Read one bounded page from a complete tool result retained in this agent's current session.",
  "id": "session:tool_result",
  "kind": "session",
  "name": "tool_result",
  "read_only": true,
  "status": "ready"
})");
  Result<tool::ResolvedCall> resolved = proxy_->ResolveCall(
      Background(), R"({"action":"call","capability_id":"session:tool_result","arguments":{"tool_call_id":"c"}})");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->target_name, "session_tool_result");
  EXPECT_TRUE(resolved->read_only);
  EXPECT_EQ(resolved->args, R"({"tool_call_id":"c"})");
  EXPECT_EQ(resolved->proxy_action, "call");
  Result<std::string> page = Call(R"({"tool_call_id":"c"})");
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(HasSuffix(*page, "\"complete\":true}\ndone"));

  // The binding follows the agent's current conversation.
  a->SetSession(std::make_shared<Session>(std::vector<provider::Message>{ToolResult("c", "other")}));
  EXPECT_TRUE(HasSuffix(*Call(R"({"tool_call_id":"c"})"), "\nother"));
  // Input faults.
  Result<std::string> unknown = proxy_->Execute(Background(), R"({"action":"Find"})");
  EXPECT_EQ(unknown.error().Message(), "unknown action \"Find\"; use list, search, inspect, call, or decline");
  EXPECT_TRUE(As<capability::CapabilityInputError>(unknown.error()));
  EXPECT_EQ(proxy_->Execute(Background(), R"({"action":"call"})").error().Message(),
            "capability_id is required for action=call");
}

// A tool answering with a fixed text.
class FixedAnswer : public tool::testing::FakeTool {
 public:
  FixedAnswer(std::string name, std::string text) : FakeTool(std::move(name), R"({"type":"object"})"), text_(text) {}
  Result<std::string> Execute(const Context&, std::string_view) const override { return text_; }

 private:
  std::string text_;
};

TEST_F(ToolResultCapabilityTest, TheMarkerOfARunToolNamesItsStoredMaskedResult) {
  const std::string secret = "sk-live-0123456789abcdef";
  // A secret across the boundary of the masker's first piece (64 KiB).
  std::string plain(65530, 'p');
  plain += secret + std::string(40000, 'q') + "\n";
  // A CI log whose summary is itself too long for the model: its marker
  // must still name the complete log that is kept.
  std::string log = "BUILD FAILED\n";
  for (int i = 0; i < 14; ++i) log += "FAIL case " + std::to_string(i) + " " + std::string(3000, 'f') + "\n";
  log += "key " + secret + "\n";
  for (int i = 0; i < 8; ++i) log += "step " + std::to_string(i) + " " + std::string(2000, 's') + "\n";
  struct Case {
    std::string tool;
    std::string output;
  };
  for (const Case& c : std::vector<Case>{{"bash", plain}, {"ci", log}}) {
    secrets::ResetForTesting();
    secrets::RememberValues({{"api", secret}});
    tools_ = std::make_shared<tool::Registry>();
    tools_->Add(proxy_);
    tools_->Add(std::make_shared<FixedAnswer>(c.tool, c.output));
    auto prov = std::make_shared<testing::ScriptedProvider>();
    prov->Enqueue(testing::ProviderScript{{testing::ScriptedProvider::Call("call_1", c.tool, "{}"),
                                           testing::ScriptedProvider::Usage(1, 1, "tool_calls")}});
    prov->Enqueue(testing::ProviderScript{
        {testing::ScriptedProvider::Text("done"), testing::ScriptedProvider::Usage(1, 1, "stop")}});
    auto a = Agent::New(prov, tools_, std::make_shared<Session>(), nullptr, AgentOptions{});
    ASSERT_FALSE(a->Run(Background(), "run it")) << c.tool;
    std::optional<provider::Message> stored;
    for (const provider::Message& m : a->Session()->Snapshot()) {
      if (m.role == "tool") stored = m;
    }
    ASSERT_TRUE(stored) << c.tool;
    EXPECT_EQ(stored->raw_content, secrets::Masker().String(c.output)) << c.tool;
    EXPECT_EQ(stored->raw_content.find(secret), std::string::npos) << c.tool;
    EXPECT_LE(stored->content.size(), static_cast<size_t>(kToolOutputLimit)) << c.tool;
    std::optional<std::string> ref = toolResultRefFromMarker(stored->content);
    ASSERT_TRUE(ref) << c.tool;
    EXPECT_EQ(*ref, toolResultRef("call_1", stored->raw_content)) << c.tool;
    for (int64_t offset : {0, 16384}) {
      Result<std::string> page =
          Call(R"({"tool_call_id":"call_1","result_ref":")" + *ref + R"(","offset":)" + std::to_string(offset) + "}");
      ASSERT_TRUE(page.ok()) << c.tool << ": " << page.error().Message();
      EXPECT_NE(page->find(R"("sha256":")" + Sha256Hex(stored->raw_content) + "\""), std::string::npos) << c.tool;
      EXPECT_EQ(page->substr(page->find('\n') + 1), stored->raw_content.substr(static_cast<size_t>(offset), 16384))
          << c.tool;
    }
  }
  secrets::ResetForTesting();
}

TEST(ToolResultMarkerTest, ReferenceFromMarker) {
  const std::string ref = toolResultRef("id", "text");
  EXPECT_EQ(toolResultRefFromMarker(toolOutputRecoveryMarker("t", "id", ref, 10, 4)), ref);
  EXPECT_EQ(toolResultRefFromMarker(toolOutputRecoveryMarkerAt("t", "id", ref, 10, 4, 4)), ref);
  EXPECT_FALSE(toolResultRefFromMarker("…[truncated tool=x result_ref=tr-123]…"));
  EXPECT_FALSE(toolResultRefFromMarker("result_ref=" + ref));
  EXPECT_TRUE(looksLikeTruncatedToolResult("a [... tool result middle pruned ...] b"));
  EXPECT_FALSE(looksLikeTruncatedToolResult("plain"));
}

}  // namespace
}  // namespace tw::agent

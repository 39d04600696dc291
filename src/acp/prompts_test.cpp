/*
 * Checks how updateSink turns controller events into requests to the editor, and how the editor's
 * replies come back as calls on the controller. A test emits an event into the sink, reads the
 * resulting request from the TestServer, answers it, and waits until the scripted controller has
 * recorded the call. The recorded calls add up over a test, so the number waited for keeps
 * growing. Replies that are malformed, cancelled or failed must end as a refusal or a cancel.
 */
#include <gtest/gtest.h>

#include "acp/test_server.h"
#include "acp/update_sink.h"
#include "testing/acp_scripted.h"

namespace tw::acp {
namespace {

// The fixed id "ap1" comes back in the metadata, in the tool call id "gate-ap1" and in the
// recorded approval. An empty raw_input stands for a tool call without arguments.
event::Approval approval(std::string tool, std::string subject, std::string raw_input = "") {
  event::Approval a;
  a.id = "ap1";
  a.tool = std::move(tool);
  a.subject = std::move(subject);
  a.raw_input = json::RawMessage(std::move(raw_input));
  return a;
}

// Flattens the options to "id/name/kind;" in the order they are offered, so one string comparison
// covers the order as well as the contents.
std::string optionNames(const PermissionRequestParams& p) {
  std::string out;
  for (const PermissionOption& o : p.options) out += o.option_id + "/" + o.name + "/" + o.kind + ";";
  return out;
}

// A sink for session "s1" in "/w", bound to the scripted controller with MCP interactions allowed.
// server is declared first because the sink is built from its connection and tasks; members are
// destroyed in reverse, so the sink's own handle goes before them.
struct PromptTest : ::testing::Test {
  PromptTest()
      : ctrl(std::make_shared<testing::ScriptedACPController>()),
        sink(std::make_shared<updateSink>(&server.conn, server.tasks.get(), "s1", "/w", false)) {
    sink->bindControllerPrompts(ctrl, true);
  }
  TestServer server;
  std::shared_ptr<testing::ScriptedACPController> ctrl;
  std::shared_ptr<updateSink> sink;
};

// The argv, cwd and schema version are sent only when the command can be split into words without
// a shell: "ls -la" gives ["ls","-la"].
TEST_F(PromptTest, StaticShellCommandsCarryTheirWords) {
  EXPECT_EQ(sink->permissionMeta(approval("bash", "ls -la", R"({"command":"ls -la"})")),
            R"({"tarnwick":{"approvalId":"ap1","tool":"bash","subject":"ls -la","fresh":false,)"
            R"("commandSchemaVersion":1,"argv":["ls","-la"],"cwd":"/w"}})");
  // Here the words alone would not say what runs: a pipe, a variable, a redirect, a glob or a
  // tilde needs the shell. A background request also rules argv out, even when its flag is the
  // string "no" and not a boolean, and so do arguments that are not JSON.
  const char* without[] = {
      R"({"command":"ls | wc -l"})",
      R"({"command":"echo $X"})",
      R"({"command":"ls > out.txt"})",
      R"({"command":"ls *.txt"})",
      R"({"command":"cat ~/x"})",
      R"({"command":"ls","run_in_background":true})",
      R"({"command":"ls","run_in_background":"no"})",
      R"(not json)",
  };
  for (const char* input : without) {
    const std::string meta = sink->permissionMeta(approval("bash", "x", input));
    EXPECT_EQ(meta.find("argv"), std::string::npos) << input << " " << meta;
    EXPECT_EQ(meta.find("commandSchemaVersion"), std::string::npos) << input;
  }
  event::Approval reasoned = approval("web_fetch", "https://x", "");
  // The padding must be trimmed: the metadata holds "needs docs". The approvals above, which have
  // no reason, carry no such key.
  reasoned.reason = "  needs docs ";
  EXPECT_EQ(
      sink->permissionMeta(reasoned),
      R"({"tarnwick":{"approvalId":"ap1","tool":"web_fetch","subject":"https://x","fresh":false,"reason":"needs docs"}})");
}

// The choice for the whole session is named after the tool, and write_file is shown as "Edit". It
// is left out for a fresh approval and for the remember tool, which leaves allow once and reject.
TEST_F(PromptTest, OptionSetsFollowTheApproval) {
  EXPECT_EQ(
      optionNames(sink->permissionRequest(approval("write_file", "/w/a"))),
      "allow_once/Allow/allow_once;allow_always/Allow Edit for this session/allow_always;reject_once/Reject/reject_once;");
  EXPECT_EQ(
      optionNames(sink->permissionRequest(approval("web_fetch", "https://x"))),
      "allow_once/Allow/allow_once;allow_always/Allow web_fetch for this session/allow_always;reject_once/Reject/reject_once;");
  EXPECT_EQ(optionNames(sink->permissionRequest(approval("sandbox_escape", "make"))),
            "allow_once/Allow/allow_once;allow_always/Use real environment for this session/allow_always;"
            "reject_once/Reject/reject_once;");
  event::Approval fresh = approval("write_file", "/w/a");
  fresh.fresh = true;
  EXPECT_EQ(optionNames(sink->permissionRequest(fresh)), "allow_once/Allow/allow_once;reject_once/Reject/reject_once;");
  EXPECT_EQ(optionNames(sink->permissionRequest(approval("remember", "x"))),
            "allow_once/Allow/allow_once;reject_once/Reject/reject_once;");

  // A write access request brings option identifiers of its own and replaces the usual set, even
  // for remember, which otherwise gets no session choice. Its directories and justification travel
  // in the metadata, and the three flags that were not set appear as false.
  event::Approval write = approval("remember", "dirs");
  auto wa = std::make_shared<event::WriteAccessApproval>();
  wa->directories = {"/w/out"};
  wa->display_directories = {"out"};
  wa->justification = "build output";
  write.write_access = wa;
  PermissionRequestParams p = sink->permissionRequest(write);
  EXPECT_EQ(optionNames(p),
            "tarnwick_write_once/Allow once/allow_once;tarnwick_write_session/Allow these "
            "directories for this session/allow_always;tarnwick_write_deny/Reject/reject_once;");
  EXPECT_EQ(p.tool_call.meta.str(),
            R"({"tarnwick":{"approvalId":"ap1","tool":"remember","subject":"dirs","fresh":false,"kind":"write_access",)"
            R"("directories":["/w/out"],"displayDirectories":["out"],"justification":"build output",)"
            R"("broadHomeAccess":false,"ordinaryPermissionNeeded":false,"persistAllowed":false}})");
  // The call identifier is "gate-" plus the approval id; the title joins tool and subject.
  EXPECT_EQ(p.tool_call.tool_call_id, "gate-ap1");
  EXPECT_EQ(p.tool_call.title, "remember dirs");
}

// What the editor answers and what the controller is told.
TEST_F(PromptTest, RepliesBecomeApprovals) {
  // Approval needs a well formed outcome with a known allowing option. A missing optionId, a
  // cancelled outcome, an outcome that is a string and not an object, and an error reply all count
  // as a denial. The two options with session scope set the session flag as well.
  const struct {
    std::string reply;  // empty: an error reply
    bool allow;
    bool session;
  } cases[] = {
      {R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})", true, false},
      {R"({"outcome":{"outcome":"selected","optionId":"allow_always"}})", true, true},
      {R"({"outcome":{"outcome":"selected","optionId":"tarnwick_write_session"}})", true, true},
      {R"({"outcome":{"outcome":"selected","optionId":"tarnwick_write_deny"}})", false, false},
      {R"({"outcome":{"outcome":"selected"}})", false, false},
      {R"({"outcome":{"outcome":"cancelled"}})", false, false},
      {R"({"outcome":"selected"})", false, false},
      {"", false, false},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    event::Event e;
    e.kind = event::Kind::kApprovalRequest;
    e.approval = approval("bash", "ls", R"({"command":"ls"})");
    sink->Emit(e);
    json::Value req = server.NextMessage();
    ASSERT_EQ(Member(req, "method"), R"("session/request_permission")");
    if (c.reply.empty()) {
      server.ReplyError(req, "editor gone");
    } else {
      server.Reply(req, c.reply);
    }
    // The controller's record grows through the loop, so the wait is for the running total: one
    // call after the first case, two after the second.
    ASSERT_TRUE(ctrl->WaitForCalls(++n)) << c.reply;
    const testing::ScriptedACPController::Approval got = ctrl->approvals().back();
    EXPECT_EQ(got.id, "ap1");
    EXPECT_EQ(got.allow, c.allow) << c.reply;
    EXPECT_EQ(got.session, c.session) << c.reply;
    // Even a choice for the whole session must not be stored beyond it.
    EXPECT_FALSE(got.persist);
  }
}

// Questions go out one at a time, the second after the first is answered. Option identifiers are
// the question id and a number counted from 1, with "q1:cancel" at the end.
TEST_F(PromptTest, AQuestionIsAskedOptionByOptionAndCancelEndsTheAsk) {
  event::Event e;
  e.kind = event::Kind::kAskRequest;
  e.ask.id = "k";
  // Labels and descriptions are trimmed and joined for display: " red " and " warm " give "red -
  // warm", while a blank description leaves just "blue". The raw input keeps the original spacing.
  // The second question has a header equal to its text, so it is not repeated as content.
  e.ask.questions = {
      {"q1", "Pick", "Which colour?", {{" red ", " warm "}, {"blue", " "}}, false},
      {"q2", "Same", "Same", {}, true},
  };
  sink->Emit(e);
  json::Value first = server.NextMessage();
  EXPECT_EQ(
      Member(first, "params"),
      R"({"sessionId":"s1","toolCall":{"toolCallId":"ask-k-q1","title":"Which colour?","kind":"other","status":"pending",)"
      R"("content":[{"type":"content","content":{"type":"text","text":"Pick"}}],)"
      R"("rawInput":{"id":"q1","multi":false,"options":[{"Label":" red ","Description":" warm "},{"Label":"blue","Description":" "}],"question":"Which colour?"}},)"
      R"("options":[{"optionId":"q1:1","name":"red - warm","kind":"allow_once"},{"optionId":"q1:2","name":"blue","kind":"allow_once"},)"
      R"({"optionId":"q1:cancel","name":"Cancel","kind":"reject_once"}]})");
  server.Reply(first, R"({"outcome":{"outcome":"selected","optionId":"q1:1"}})");
  json::Value second = server.NextMessage();
  EXPECT_EQ(Member(second, "params"),
            R"({"sessionId":"s1","toolCall":{"toolCallId":"ask-k-q2","title":"Same","kind":"other","status":"pending",)"
            R"("rawInput":{"id":"q2","multi":true,"options":null,"question":"Same"}},)"
            R"("options":[{"optionId":"q2:cancel","name":"Cancel","kind":"reject_once"}]})");
  server.Reply(second, R"({"outcome":{"outcome":"selected","optionId":"q2:cancel"}})");
  ASSERT_TRUE(ctrl->WaitForCalls(1));
  EXPECT_EQ(ctrl->answers()[0].id, "k");
  // Cancelling at the second question also throws away the answer already given to the first.
  EXPECT_TRUE(ctrl->answers()[0].answers.empty());

  // Asked again with q1 alone: "q1:2" has to map back to the label of the second option, "blue".
  e.ask.questions.pop_back();
  sink->Emit(e);
  server.Reply(server.NextMessage(), R"({"outcome":{"outcome":"selected","optionId":"q1:2"}})");
  ASSERT_TRUE(ctrl->WaitForCalls(2));
  ASSERT_EQ(ctrl->answers()[1].answers.size(), 1u);
  EXPECT_EQ(ctrl->answers()[1].answers[0].question_id, "q1");
  EXPECT_EQ(ctrl->answers()[1].answers[0].selected, std::vector<std::string>{"blue"});
}

// A sign-in event with fixed identifiers, so that the form request can be compared as one string.
// mode selects "url" or "form".
event::Event interaction(std::string mode, std::string url) {
  event::Event e;
  e.kind = event::Kind::kMCPInteraction;
  e.mcp_interaction.id = "m1";
  e.mcp_interaction.server = "docs";
  e.mcp_interaction.mode = std::move(mode);
  e.mcp_interaction.message = "Sign in";
  e.mcp_interaction.url = std::move(url);
  e.mcp_interaction.turn_id = "t1";
  return e;
}

// Three addresses are refused before anything is sent: a scheme other than the web's, a user name
// in the address, and a password in the query, whatever its case. The controller still gets a
// cancel for each, so it is not left waiting.
TEST_F(PromptTest, MCPInteractionsAreAskedOnlyWhenAllowed) {
  // Cancelled without a request: the address is not one to offer.
  for (const char* url : {"ftp://x/y", "https://user@x/", "https://x/?PASSWORD=1"}) {
    sink->Emit(interaction("url", url));
  }
  ASSERT_TRUE(ctrl->WaitForCalls(3));
  for (const auto& a : ctrl->mcpAnswers()) EXPECT_EQ(a.action, "cancel");

  // The action must match exactly, so "Accept" with a capital counts as cancel. Content is passed
  // on with accept alone; a decline drops it.
  const struct {
    std::string reply;
    std::string action;
    bool content;
  } cases[] = {
      {R"({"action":"Accept","content":{"a":1}})", "cancel", false},
      {R"({"action":"decline","content":{"a":1}})", "decline", false},
      {R"({"action":"accept","content":{"a":1}})", "accept", true},
      {R"({"action":"accept"})", "accept", false},
  };
  // Starts at 3 for the cancelled addresses above, which are already in the controller's record.
  size_t n = 3;
  for (const auto& c : cases) {
    event::Event form = interaction("form", "");
    // The space after the colon is deliberate: the request must carry the schema in compact form.
    form.mcp_interaction.requested_schema = json::RawMessage(R"({"type": "object"})");
    sink->Emit(form);
    json::Value req = server.NextMessage();
    EXPECT_EQ(Member(req, "method"), R"("_tarnwick/mcp/request_interaction")");
    EXPECT_EQ(Member(req, "params"), R"({"sessionId":"s1","promptId":"m1","turnId":"t1","server":"docs","mode":"form",)"
                                     R"("message":"Sign in","requestedSchema":{"type":"object"}})");
    server.Reply(req, c.reply);
    ASSERT_TRUE(ctrl->WaitForCalls(++n));
    const auto got = ctrl->mcpAnswers().back();
    EXPECT_EQ(got.action, c.action) << c.reply;
    EXPECT_EQ(got.content.size(), c.content ? 1u : 0u) << c.reply;
  }

  // A client that did not declare support is never asked.
  sink->bindControllerPrompts(ctrl, false);
  sink->Emit(interaction("url", "https://x/ok"));
  ASSERT_TRUE(ctrl->WaitForCalls(++n));
  EXPECT_EQ(ctrl->mcpAnswers().back().action, "cancel");
}

// The turn's context is set on the sink before the event is emitted, because the pending request
// has to end with that context. The controller then hears "cancel" although the editor has not
// replied.
TEST_F(PromptTest, CancellingTheTurnCancelsAnOutstandingInteraction) {
  auto [ctx, cancel] = WithCancel(Background());
  sink->setTurnContext(ctx);
  sink->Emit(interaction("url", "https://x/ok"));
  json::Value req = server.NextMessage();
  EXPECT_EQ(Member(req, "method"), R"("_tarnwick/mcp/request_interaction")");
  cancel();
  ASSERT_TRUE(ctrl->WaitForCalls(1));
  EXPECT_EQ(ctrl->mcpAnswers()[0].action, "cancel");
  // The late answer is dropped by the connection.
  server.Reply(req, R"({"action":"accept"})");
  sink->clearTurnContext();
}

// Support has to be the boolean true together with version 1. A later version, the string "true"
// or another vendor's key leaves the feature off.
TEST(ClientCapabilitiesTest, MCPInteractionNeedsSchemaVersionOne) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"tarnwick":{"mcpInteraction":{"supported":true,"schemaVersion":1}}})", true},
      {R"({"tarnwick":{"mcpInteraction":{"supported":true,"schemaVersion":2}}})", false},
      {R"({"tarnwick":{"mcpInteraction":{"supported":false,"schemaVersion":1}}})", false},
      {R"({"tarnwick":{"mcpInteraction":{"supported":"true","schemaVersion":1}}})", false},
      {R"({"other":{}})", false},
  };
  for (const auto& [meta, want] : cases) {
    ClientCapabilities caps;
    caps.meta = json::RawMessage(meta);
    EXPECT_EQ(clientMCPInteractionSupported(caps), want) << meta;
  }
}

}  // namespace
}  // namespace tw::acp

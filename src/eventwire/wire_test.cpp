/*
 * Pins the JSON text that events turn into when ToWire converts them and json::Marshal prints the
 * result. Goldens() supplies a table of events with their expected bytes; one test runs it from
 * event to text, another reads the text back and prints it again, and the receipt test takes its
 * turn_done entry. The remaining tests build small events by hand for defaults, unknown kinds,
 * prompt identity, rejected input and money. Comparisons are mostly on whole strings, so member
 * order and the choice between an omitted and an empty member count as much as the values.
 */
#include "eventwire/wire.h"

#include <gtest/gtest.h>

#include <set>

#include "event/cost_quote.h"
#include "event/event.h"

namespace tw::eventwire {
namespace {

using event::Kind;

// A marshal failure is recorded without ending the test, and the empty string returned in its
// place cannot match an expected object, so the caller's comparison fails too instead of
// dereferencing a failed Result.
std::string Wire(const event::Event& e) {
  Result<std::string> text = json::Marshal(ToWire(e));
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : std::string();
}

// Everything but the kind keeps its default, so a member in the output comes either from a field
// the test set or from one that this kind writes even when it is empty.
event::Event Of(Kind kind) {
  event::Event e;
  e.kind = kind;
  return e;
}

// Copies or moves the argument into a new const object, so changing the local variable afterwards
// does not reach the event that holds the pointer.
template <class T>
std::shared_ptr<const T> Share(T v) {
  return std::make_shared<const T>(std::move(v));
}

// The name serves twice: it labels failures, and it must equal the wire kind that ToWire gives the
// event.
struct Golden {
  std::string name;
  event::Event event;
  std::string want;
};

// One event of every kind with the fields its producers set, and its exact
// wire bytes.
std::vector<Golden> Goldens() {
  // Each block has its own scope, so no field set for one kind can carry over into the next. The
  // order of entries is not checked, only their names, bytes and number.
  std::vector<Golden> g;
  {
    event::Event e = Of(Kind::kTurnStarted);
    e.turn_id = "t1";
    e.status = "in_progress";
    // Code and level are set on purpose and missing from the expected text: this kind must not
    // pass them on.
    e.code = "ignored";
    e.level = 1;
    g.push_back({"turn_started", e, R"({"kind":"turn_started","turnId":"t1","status":"in_progress"})"});
  }
  {
    event::Event e = Of(Kind::kReasoning);
    e.message_id = "m1";
    e.attempt_id = "a1";
    e.text = "think";
    g.push_back({"reasoning", e, R"({"kind":"reasoning","messageId":"m1","attemptId":"a1","text":"think"})"});
  }
  {
    event::Event e = Of(Kind::kText);
    e.message_id = "m1";
    e.attempt_id = "a1";
    e.source = "executor";
    // The marshaller escapes the less-than sign. In the raw literal below, the backslash is an
    // ordinary character, so the six characters of the escape are compared as they stand.
    e.text = "a<b";
    g.push_back(
        {"text", e, R"({"kind":"text","messageId":"m1","attemptId":"a1","source":"executor","text":"a\u003cb"})"});
  }
  {
    event::Event e = Of(Kind::kMessage);
    e.message_id = "m1";
    e.attempt_id = "m1";
    e.text = "done";
    e.reasoning = "because";
    // This citation has a kind but neither source nor note, so it is dropped and the expected list
    // holds just the second one.
    provider::MemoryCitation empty;
    empty.kind = "fact";
    provider::MemoryCitation cited;
    cited.source = "mem.md";
    cited.line_start = 3;
    e.memory_citations = {empty, cited};
    g.push_back({"message", e,
                 R"({"kind":"message","messageId":"m1","attemptId":"m1","text":"done","reasoning":"because",)"
                 R"("memoryCitations":[{"source":"mem.md","lineStart":3}]})"});
  }
  {
    event::Event e = Of(Kind::kToolDispatch);
    e.tool.id = "c1";
    e.tool.name = "bash";
    e.tool.read_only = true;
    e.tool.args = "{}";
    e.tool.partial = true;
    e.tool.arg_chars = 2;
    e.tool.file_diff = event::FileDiff{"d", 1, 0};
    g.push_back({"tool_dispatch", e,
                 R"({"kind":"tool_dispatch","tool":{"id":"c1","name":"bash","args":"{}","todos":[],"readOnly":true,)"
                 R"("partial":true,"argChars":2,"diff":"d","added":1}})"});
  }
  {
    event::Event e = Of(Kind::kToolResult);
    e.tool.id = "c1";
    e.tool.name = "bash";
    e.tool.output = "ok";
    e.tool.run_state = "completed";
    e.tool.duration_ms = 5;
    e.tool.todos = {event::Todo{"a", "done"}};
    e.tool.todo_written = true;
    e.tool.presented_files = {provider::PresentedFile{"p", ""}};
    event::ShellExecution exec;
    exec.kind = "bash";
    // A zero exit code that was set must still be printed, because success differs from having no
    // exit code. Compare the zero counts elsewhere in the tool object, which are left out.
    exec.exit_code = 0;
    e.tool.execution = Share(exec);
    e.tool.profile = Share(event::Profile{"m", ""});
    // The mutation flag, the workspace paths and the committed message below stay off the wire;
    // none of them appears in the expected text.
    e.tool.workspace_mutation = true;
    e.tool.workspace_paths = {"x"};
    e.committed_message = Share(provider::Message());
    g.push_back({"tool_result", e,
                 R"({"kind":"tool_result","tool":{"runState":"completed","id":"c1","name":"bash",)"
                 R"("todos":[{"content":"a","status":"done"}],"todoWritten":true,"output":"ok","readOnly":false,)"
                 R"("durationMs":5,"profile":{"model":"m"},"execution":{"kind":"bash","supportsAndAnd":false,)"
                 R"("exitCode":0},"presentedFiles":[{"path":"p"}]}})"});
  }
  {
    event::Event e = Of(Kind::kUsage);
    provider::Usage u;
    u.prompt_tokens = 10;
    u.completion_tokens = 2;
    u.total_tokens = 12;
    // This count is printed because it is nonzero; the guardian golden further down leaves it at
    // zero and expects no such member. The cache counts are printed in both, even as zeros.
    u.context_prompt_tokens = 10;
    e.usage = Share(u);
    // Source and session totals are fields of the event, not of the Usage record, yet they end up
    // inside the usage object. The session miss count was never set and still shows as 0.
    e.usage_source = "compaction";
    e.session_hit = 4;
    // With neither pricing nor a quote on the event, no money member is expected, and the model
    // reference itself is not sent.
    e.model_ref = "acme/x";
    g.push_back({"usage", e,
                 R"({"kind":"usage","usage":{"promptTokens":10,"completionTokens":2,"totalTokens":12,)"
                 R"("cacheHitTokens":0,"cacheMissTokens":0,"source":"compaction","sessionCacheHitTokens":4,)"
                 R"("sessionCacheMissTokens":0,"contextPromptTokens":10}})"});
  }
  {
    event::Event e = Of(Kind::kNotice);
    e.text = "n";
    e.detail = "d";
    e.code = "tool_budget";
    e.level = event::kLevelWarning;
    // The two empty strings in the middle of the receipt leave no members behind.
    e.decision_receipt = Share(provider::DecisionReceipt{"d1", "approval", "", "", "allowed"});
    // The domain kind, its payload and the checkpoint flag are filled in to show that a notice
    // does not send them.
    e.domain_kind = "plan/state";
    e.domain_payload = json::RawMessage(R"({"a":1})");
    e.recovery_checkpoint = true;
    g.push_back({"notice", e,
                 R"({"kind":"notice","text":"n","detail":"d","code":"tool_budget","level":"warn",)"
                 R"("decisionReceipt":{"id":"d1","kind":"approval","outcome":"allowed"}})"});
  }
  {
    event::Event e = Of(Kind::kPhase);
    e.text = "planning";
    e.detail = "x";
    e.source = "planner";
    g.push_back({"phase", e, R"({"kind":"phase","source":"planner","text":"planning","detail":"x"})"});
  }
  {
    event::Event e = Of(Kind::kApprovalRequest);
    // The item id is sent twice, as itemId and as promptId. The promptKind is taken from
    // approval.kind, here "write_access".
    e.item_id = "ap1";
    e.turn_id = "t1";
    e.approval.id = "ap1";
    e.approval.tool = "write_file";
    e.approval.subject = "write a";
    e.approval.reason = "r";
    e.approval.kind = "write_access";
    // The raw tool input is not forwarded; the client sees the subject and reason instead.
    e.approval.raw_input = json::RawMessage(R"({"path":"a"})");
    e.approval.turn_id = "t1";
    // A default write-access record still prints both of its lists as [], and under snake_case
    // names, unlike the camelCase turnId that follows it.
    e.approval.write_access = Share(event::WriteAccessApproval());
    g.push_back({"approval_request", e,
                 R"({"kind":"approval_request","promptId":"ap1","promptKind":"write_access","turnId":"t1",)"
                 R"("approval":{"id":"ap1","tool":"write_file","subject":"write a","reason":"r",)"
                 R"("kind":"write_access","write_access":{"directories":[],"display_directories":[]},)"
                 R"("turnId":"t1"},"itemId":"ap1"})"});
  }
  {
    event::Event e = Of(Kind::kAskRequest);
    e.item_id = "q1";
    // The replay flag has no member in the expected text.
    e.replayed = true;
    e.ask.id = "q1";
    event::AskQuestion q;
    q.id = "x";
    q.prompt = "p?";
    // The question has no options, and its list is still printed as [] so that a reader always
    // finds an array there.
    e.ask.questions = {q};
    g.push_back({"ask_request", e,
                 R"({"kind":"ask_request","promptId":"q1","promptKind":"ask",)"
                 R"("ask":{"id":"q1","questions":[{"id":"x","prompt":"p?","options":[]}]},"itemId":"q1"})"});
  }
  {
    event::Event e = Of(Kind::kTurnDone);
    e.status = "failed";
    e.detail = "Request path: /v1";
    // Code here and the cancelled flag below are dropped for this kind, while the error is
    // flattened to its message string.
    e.code = "ignored";
    e.err = Error::New("provider refused");
    e.cancelled = true;
    e.outcome = "unknown";
    auto receipt = std::make_shared<event::CompletionReceipt>();
    receipt->verdict = "unverified";
    receipt->changes = {event::ReceiptChange{"a.go", true}};
    // Of the three false flags only the first is printed, as "passed". The exit code is held by
    // pointer, which lets a missing code differ from zero; here it points to 1.
    receipt->verifications = {
        event::ReceiptVerification{"go test", false, false, "c1", "", false, std::make_shared<const int64_t>(1)}};
    // Only turn and coverage are set, yet the file and reason lists and both line counts are
    // printed with their empty values.
    checkpoint::TurnChanges diff;
    diff.turn = 2;
    diff.coverage = "complete";
    receipt->diff = Share(diff);
    e.receipt = receipt;
    e.checkpoint_turn = 2;
    provider::FailureDiagnostic diag;
    diag.kind = "auth";
    diag.status = 401;
    e.diagnostic = Share(diag);
    event::RecoveryStatus rs;
    rs.state = "waiting";
    // The recovery object shows only its state, since the waiting flag is false; the retrying
    // golden covers the opposite case.
    e.recovery = Share(rs);
    e.protocol_recovery = Share(provider::ProtocolRecoveryAction{"pr1"});
    e.item_id = "in1";
    g.push_back({"turn_done", e,
                 R"({"kind":"turn_done","status":"failed","detail":"Request path: /v1","err":"provider refused",)"
                 R"("outcome":"unknown","protocolRecovery":{"id":"pr1"},"diagnostic":{"kind":"auth","status":401},)"
                 R"("receipt":{"diff":{"turn":2,"coverage":"complete","files":[],"added":0,"removed":0,"reasons":[]},)"
                 R"("verdict":"unverified","changes":[{"path":"a.go","reviewed":true}],)"
                 R"("verifications":[{"command":"go test","passed":false,"toolCallId":"c1","exitCode":1}]},)"
                 R"("checkpointTurn":2,"recovery":{"state":"waiting"},"itemId":"in1"})"});
  }
  {
    event::Event e = Of(Kind::kCompactionStarted);
    // Only the trigger is set, and the zero count and empty strings vanish. The next golden fills
    // all four fields and expects all four members.
    e.compaction.trigger = "auto";
    g.push_back({"compaction_started", e, R"({"kind":"compaction_started","compaction":{"trigger":"auto"}})"});
  }
  {
    event::Event e = Of(Kind::kCompactionDone);
    e.compaction = event::Compaction{"auto", 10, "s", "a"};
    g.push_back(
        {"compaction_done", e,
         R"({"kind":"compaction_done","compaction":{"trigger":"auto","messages":10,"summary":"s","archive":"a"}})"});
  }
  {
    event::Event e = Of(Kind::kToolProgress);
    e.tool.id = "c1";
    // This is a real newline, whereas the raw literal below holds a backslash and an n, which is
    // its JSON escape. The tool name was never set and is printed as an empty string.
    e.tool.output = "line\n";
    g.push_back(
        {"tool_progress", e,
         R"({"kind":"tool_progress","tool":{"id":"c1","name":"","todos":[],"output":"line\n","readOnly":false}})"});
  }
  {
    event::Event e = Of(Kind::kMCPSurfaceReady);
    e.text = "docs: prompts ready (3 items)";
    // The text contains a closing parenthesis followed by a quote, which would end a plain raw
    // literal early, hence the j delimiter.
    g.push_back({"mcp_surface_ready", e, R"j({"kind":"mcp_surface_ready","text":"docs: prompts ready (3 items)"})j"});
  }
  {
    event::Event e = Of(Kind::kRetrying);
    e.retry_attempt = 1;
    e.retry_max = 3;
    e.retry_scope = "protocol";
    event::RecoveryStatus rs;
    rs.waiting = true;
    e.recovery = Share(rs);
    g.push_back({"retrying", e,
                 R"({"kind":"retrying","recovery":{"waiting":true},"retryAttempt":1,"retryMax":3,)"
                 R"("retryScope":"protocol"})"});
  }
  {
    event::Event e = Of(Kind::kSteer);
    e.text = "go";
    e.message_id = "m";
    e.item_id = "i";
    g.push_back({"steer", e, R"({"kind":"steer","messageId":"m","text":"go","itemId":"i"})"});
  }
  {
    event::Event e = Of(Kind::kGuardianAssessment);
    e.guardian.id = "g";
    e.guardian.tool = "bash";
    e.guardian.subject = "s";
    e.guardian.outcome = "allow";
    e.guardian.risk_level = "low";
    e.guardian.duration_ms = 7;
    // The nested usage has the same shape as in a usage event, camelCase names included, although
    // the guardian's own members use snake_case. The request count is not sent.
    provider::Usage u;
    u.prompt_tokens = 10;
    u.request_count = 1;
    e.guardian.usage = Share(u);
    g.push_back({"guardian_assessment", e,
                 R"({"kind":"guardian_assessment","guardian":{"id":"g","tool":"bash","subject":"s","outcome":"allow",)"
                 R"("risk_level":"low","duration_ms":7,"usage":{"promptTokens":10,"completionTokens":0,)"
                 R"("totalTokens":0,"cacheHitTokens":0,"cacheMissTokens":0,"sessionCacheHitTokens":0,)"
                 R"("sessionCacheMissTokens":0}}})"});
  }
  {
    event::Event e = Of(Kind::kExtensionSurface);
    event::ExtensionSurfacePayload p;
    p.plugin_id = "p";
    p.surface_id = "s";
    // The kind names the view that is filled in below. The generation is left at zero and so
    // omitted; the status golden sets it to 2 and expects it.
    p.kind = "card";
    event::ExtensionCardView card;
    card.title = "t";
    card.fields = {event::ExtensionKeyValue{"k", "v"}};
    card.actions = {event::ExtensionActionRef{"go", "Go"}};
    p.card = Share(card);
    e.extension = Share(p);
    g.push_back(
        {"extension_surface", e,
         R"({"kind":"extension_surface","extension":{"pluginId":"p","surfaceId":"s","kind":"card",)"
         R"("card":{"title":"t","fields":[{"key":"k","value":"v"}],"actions":[{"actionId":"go","label":"Go"}]}}})"});
  }
  {
    event::Event e = Of(Kind::kExtensionStatus);
    event::ExtensionSurfacePayload p;
    p.plugin_id = "p";
    p.surface_id = "s";
    p.generation = 2;
    p.kind = "status";
    // The two empty strings are omitted, and the progress fraction is printed as a plain number.
    p.status = Share(event::ExtensionStatusView{"indexing", "", "", 0.5});
    e.extension = Share(p);
    g.push_back({"extension_status", e,
                 R"({"kind":"extension_status","extension":{"pluginId":"p","surfaceId":"s","generation":2,)"
                 R"("kind":"status","status":{"label":"indexing","progress":0.5}}})"});
  }
  {
    event::Event e = Of(Kind::kStreamAttempt);
    e.message_id = "a1";
    e.attempt_id = "a1";
    // The last field is empty and leaves no member, so a "begin" action shows only its id, attempt
    // and max.
    e.stream_attempt = event::StreamAttemptInfo{"a1", "begin", 1, 4, ""};
    g.push_back({"stream_attempt", e,
                 R"({"kind":"stream_attempt","messageId":"a1","attemptId":"a1",)"
                 R"("streamAttempt":{"id":"a1","action":"begin","attempt":1,"max":4}})"});
  }
  {
    event::Event e = Of(Kind::kContextMaintenance);
    event::ContextMaintenance m;
    m.status = "done";
    m.action = "prune";
    m.saved_tokens = 5;
    e.maintenance = Share(m);
    g.push_back({"context_maintenance", e,
                 R"({"kind":"context_maintenance","maintenance":{"status":"done","action":"prune","savedTokens":5}})"});
  }
  {
    event::Event e = Of(Kind::kWorkspaceChanged);
    event::WorkspaceChangedPayload w;
    // One revision is set, but all five are printed, the rest as zeros.
    w.revisions.content = 3;
    // The new path comes first and the old one second: this entry reads as a rename from "a" to
    // "b".
    w.changes = {event::WorkspacePathChange{"b", "a", "rename"}};
    w.source = "filesystem";
    w.watch_state = "degraded";
    e.workspace = Share(w);
    g.push_back({"workspace_changed", e,
                 R"({"kind":"workspace_changed","workspace":{"revisions":{"content":3,"tree":0,"workingTree":0,)"
                 R"("gitMeta":0,"session":0},"changes":[{"path":"b","oldPath":"a","op":"rename"}],"allPaths":false,)"
                 R"("source":"filesystem","watchState":"degraded"}})"});
  }
  {
    event::Event e = Of(Kind::kTurnPhase);
    // Name and text are equal here, so this golden cannot tell which one feeds "phase";
    // AlwaysListsAndNulls covers the case with text alone.
    e.phase_name = "checking";
    e.text = "checking";
    g.push_back({"turn_phase", e, R"({"kind":"turn_phase","text":"checking","phase":"checking"})"});
  }
  {
    event::Event e = Of(Kind::kCompletionSummary);
    event::CompletionSummaryInfo c;
    // This object prints its zero counts, false flags and empty review too, so fields left unset
    // here still appear in the expected text.
    c.verdict = "pass";
    c.mutations = 2;
    c.changed_files = 1;
    c.checks_passed = 1;
    c.attention = true;
    e.completion = Share(c);
    g.push_back({"completion_summary", e,
                 R"({"kind":"completion_summary","completion":{"verdict":"pass","mutations":2,"changed_files":1,)"
                 R"("checks_passed":1,"checks_failed":0,"checks_suppressed":0,"review":"",)"
                 R"("constraint_degraded":false,"attention":true}})"});
  }
  {
    event::Event e = Of(Kind::kToolResultPreview);
    e.tool.id = "c1";
    e.tool.name = "read_file";
    e.tool.output = "pre";
    g.push_back({"tool_result_preview", e,
                 R"({"kind":"tool_result_preview","tool":{"id":"c1","name":"read_file","todos":[],"output":"pre",)"
                 R"("readOnly":false}})"});
  }
  {
    event::Event e = Of(Kind::kTurnStatus);
    e.status = "queued";
    e.turn_id = "t1";
    e.sequence = 7;
    g.push_back({"turn_status", e, R"({"kind":"turn_status","turnId":"t1","seq":7,"status":"queued"})"});
  }
  {
    event::Event e = Of(Kind::kPromptAnswered);
    // An answered prompt has no request payload to take its kind from, so promptKind comes from
    // the event's own prompt_kind. The interaction state and the domain fields are not sent.
    e.item_id = "i";
    e.interaction_state = "answered";
    e.status = "in_progress";
    e.prompt_kind = "plan";
    e.domain_kind = "plan/state";
    e.domain_payload = json::RawMessage("{}");
    g.push_back(
        {"prompt_answered", e,
         R"({"kind":"prompt_answered","promptId":"i","promptKind":"plan","status":"in_progress","itemId":"i"})"});
  }
  {
    event::Event e = Of(Kind::kMCPInteraction);
    e.item_id = "e1";
    // The schema is raw JSON and must be embedded as an object, not as a quoted string. The empty
    // sixth field is omitted. The turn id sits inside the interaction only, because the event's
    // own turn_id is not set.
    e.mcp_interaction = event::MCPInteraction{
        "e1", "docs", "form", "Need a token", json::RawMessage(R"({"type":"object"})"), "", "el1", "t1"};
    g.push_back({"mcp_interaction", e,
                 R"({"kind":"mcp_interaction","promptId":"e1","promptKind":"mcp",)"
                 R"("mcpInteraction":{"id":"e1","server":"docs","mode":"form","message":"Need a token",)"
                 R"("requestedSchema":{"type":"object"},"elicitationId":"el1","turnId":"t1"},"itemId":"e1"})"});
  }
  {
    event::Event e = Of(Kind::kSessionChanged);
    e.session_id = "s";
    e.session_path = "/p";
    e.session_reset = true;
    g.push_back(
        {"session_changed", e, R"({"kind":"session_changed","sessionId":"s","sessionPath":"/p","sessionReset":true})"});
  }
  {
    event::Event e = Of(Kind::kReadStatus);
    event::ReadStatusPayload r;
    r.read_id = "r";
    r.path = "p";
    r.state = "partial";
    r.sequence = 3;
    // A line range is printed as a two-element array, [1,2], not as an object with named ends.
    r.covered = {provider::LineRange{1, 2}};
    r.source_end = 9;
    r.has_more = true;
    e.read_status = Share(r);
    g.push_back({"read_status", e,
                 R"({"kind":"read_status","readStatus":{"readId":"r","seq":3,"path":"p","state":"partial",)"
                 R"("covered":[[1,2]],"sourceEnd":9,"hasMore":true}})"});
  }
  {
    event::Event e = Of(Kind::kToolStarted);
    e.tool.id = "c1";
    e.tool.name = "bash";
    e.tool.read_only = true;
    e.tool.run_state = "started";
    g.push_back({"tool_started", e,
                 R"({"kind":"tool_started","tool":{"runState":"started","id":"c1","name":"bash","todos":[],)"
                 R"("readOnly":true}})"});
  }
  {
    event::Event e = Of(Kind::kUserMessage);
    e.text = "hello";
    e.message_id = "u1";
    e.source = "executor";
    g.push_back({"user_message", e, R"({"kind":"user_message","messageId":"u1","source":"executor","text":"hello"})"});
  }
  {
    event::Event e = Of(Kind::kSessionOperation);
    event::SessionOperationInfo op;
    op.operation_id = "op";
    op.kind = "compaction";
    op.activity = "summarising";
    op.status = "running";
    e.session_operation = Share(op);
    g.push_back({"session_operation", e,
                 R"({"kind":"session_operation","sessionOperation":{"operationId":"op","kind":"compaction",)"
                 R"("activity":"summarising","status":"running"}})"});
  }
  return g;
}

// Adding a kind means adding a golden and raising both counts. The set catches a repeated name,
// which the size of the table alone would let through.
TEST(ToWireTest, EveryKindHasItsNameAndMemberSet) {
  const std::vector<Golden> goldens = Goldens();
  ASSERT_EQ(goldens.size(), 35u);
  std::set<std::string> names;
  for (const Golden& g : goldens) {
    EXPECT_EQ(Wire(g.event), g.want) << g.name;
    EXPECT_EQ(ToWire(g.event).kind, g.name);
    names.insert(g.name);
  }
  EXPECT_EQ(names.size(), 35u);
}

// Starts from the golden text, not from the event. A member that the reader did not know or
// misread would be missing or altered when printed again. The check on the Result must be fatal,
// since the next line dereferences it.
TEST(ToWireTest, WireEventsReadBack) {
  for (const Golden& g : Goldens()) {
    Result<Event> back = json::Unmarshal<Event>(g.want);
    ASSERT_TRUE(back.ok()) << g.name << ": " << back.error().Message();
    EXPECT_EQ(*json::Marshal(*back), g.want) << g.name;
  }
}

TEST(ToWireTest, UnknownKindCarriesOnlyTheCommonFields) {
  // The value 35 must convert to an empty kind name, so a new kind that takes this number will
  // break the test and needs a higher value here. Of the fields set below, only the message id may
  // come through.
  event::Event e = Of(static_cast<Kind>(35));
  e.message_id = "m";
  e.code = "c";
  e.level = 1;
  e.tool.name = "bash";
  EXPECT_EQ(Wire(e), R"({"kind":"","messageId":"m"})");
  // Values below the range and far above it must give an empty name as well.
  EXPECT_EQ(Wire(Of(static_cast<Kind>(-3))), R"({"kind":""})");
  EXPECT_EQ(eventwire::KindName(static_cast<Kind>(99)), "");
}

TEST(ToWireTest, AlwaysListsAndNulls) {
  event::Event ask = Of(Kind::kAskRequest);
  // Without an item id, neither promptId nor promptKind is printed.
  EXPECT_EQ(Wire(ask), R"({"kind":"ask_request","ask":{"id":"","questions":[]}})");

  event::Event form = Of(Kind::kExtensionSurface);
  event::ExtensionSurfacePayload p;
  p.kind = "form";
  // A form without fields prints null, not the [] used for questions and changes; clients can see
  // the difference, so the two must not be merged.
  p.form = Share(event::ExtensionFormView());
  form.extension = Share(p);
  EXPECT_EQ(
      Wire(form),
      R"({"kind":"extension_surface","extension":{"pluginId":"","surfaceId":"","kind":"form","form":{"fields":null}}})");

  // The event has no workspace payload at all, and the object is still printed in full with zero
  // values.
  EXPECT_EQ(Wire(Of(Kind::kWorkspaceChanged)),
            R"({"kind":"workspace_changed","workspace":{"revisions":{"content":0,"tree":0,"workingTree":0,"gitMeta":0,)"
            R"("session":0},"changes":[],"allPaths":false,"source":"","watchState":""}})");

  event::Event phase = Of(Kind::kTurnPhase);
  // With no phase_name set, the text fills "phase" as well.
  phase.text = "working";
  EXPECT_EQ(Wire(phase), R"({"kind":"turn_phase","text":"working","phase":"working"})");
}

TEST(ToWireTest, FormDefaultsAreKeptOnlyWhenTheyAreJSON) {
  event::Event e = Of(Kind::kExtensionSurface);
  event::ExtensionSurfacePayload p;
  p.kind = "form";
  event::ExtensionFormView form;
  event::ExtensionFormField good;
  good.key = "n";
  // Valid JSON is embedded as it is, so the default arrives as the number 3 and not as a string.
  good.default_value = json::RawMessage("3");
  event::ExtensionFormField bad;
  bad.key = "x";
  // Copied through, this fragment would make the whole document unparsable. The field itself is
  // kept and only its default is left out.
  bad.default_value = json::RawMessage("{nope");
  form.fields = {good, bad};
  p.form = Share(form);
  e.extension = Share(p);
  EXPECT_EQ(Wire(e), R"({"kind":"extension_surface","extension":{"pluginId":"","surfaceId":"","kind":"form",)"
                     R"("form":{"fields":[{"key":"n","default":3},{"key":"x"}]}}})");
}

TEST(ToWireTest, NoticeLevelsAndPromptIdentity) {
  event::Event info = Of(Kind::kNotice);
  // A level that is not a known one is printed as "info" instead of being omitted or failing.
  info.level = 7;
  EXPECT_EQ(Wire(info), R"({"kind":"notice","level":"info"})");

  event::Event approval = Of(Kind::kApprovalRequest);
  approval.item_id = "a1";
  // With an item id present, the kind is worked out afresh and this old value is overwritten;
  // approval.kind is empty, so the result is "approval". Once the id is cleared, the old value
  // passes through untouched.
  approval.prompt_kind = "stale";
  EXPECT_EQ(ToWire(approval).prompt_kind, "approval");
  EXPECT_EQ(ToWire(approval).prompt_id, "a1");
  approval.item_id.clear();
  EXPECT_EQ(ToWire(approval).prompt_kind, "stale");
  EXPECT_EQ(ToWire(approval).prompt_id, "");

  event::Event steer = Of(Kind::kSteer);
  // An item id alone does not make a prompt: a steer event gets no promptId.
  steer.item_id = "i";
  EXPECT_EQ(ToWire(steer).prompt_id, "");
}

TEST(ToWireTest, CitationsWithoutIdentityAreDropped) {
  event::Event e = Of(Kind::kMessage);
  provider::MemoryCitation c;
  // A line number and a kind do not identify a citation. Both copies are dropped, and with nothing
  // left the member disappears altogether.
  c.line_start = 1;
  c.kind = "fact";
  e.memory_citations = {c, c};
  EXPECT_EQ(Wire(e), R"({"kind":"message"})");
  // A note on its own is enough to keep the citation, even without a source.
  c.note = "n";
  EXPECT_EQ(ToWireMemoryCitations({c}).size(), 1u);
}

// Builds a usage whose cost is easy to check by hand. Rates are per million tokens: 1,000,000
// prompt tokens at 3 plus 100,000 completion tokens at 9 give 3 + 0.9 = 3.9 CNY. The 0.1 rate adds
// nothing.
event::Event PricedUsage(std::string model_ref) {
  event::Event e = Of(Kind::kUsage);
  provider::Usage u;
  u.prompt_tokens = 1'000'000;
  u.completion_tokens = 100'000;
  u.total_tokens = 1'100'000;
  e.usage = Share(u);
  e.pricing = Share(provider::Pricing{0.1, 3, 9, "CNY"});
  e.model_ref = std::move(model_ref);
  return e;
}

TEST(ToWireTest, UsageMoney) {
  // Priced through the cost-quote sink.
  event::QuoteContext ctx;
  // Fixes the clock, so the quote does not depend on when the test runs.
  ctx.SetNow([] { return FromUnixMillis(1'790'000'000'000); });
  event::Event e = PricedUsage("acme/model-x");
  // The quote has to be stored on the event before ToWire runs, because the conversion reads it
  // from there.
  e.cost_quote = event::EnsureCostQuote(&ctx, e);
  Event w = ToWire(e);
  ASSERT_TRUE(w.usage.has_value());
  EXPECT_EQ(w.usage->cost, 3.9);
  EXPECT_EQ(w.usage->currency, "¥");
  EXPECT_EQ(w.usage->currency_code, "CNY");
  ASSERT_TRUE(w.usage->cost_quote.has_value());
  EXPECT_EQ(w.usage->cost_quote->billing_mode, "payg");
  const std::string text = *json::Marshal(w);
  // Checks the order of the money members by substring, since the rest of the quote is not pinned
  // here.
  EXPECT_NE(text.find(R"("cost":3.9,"currency":"¥","currencyCode":"CNY","costQuote":{)"), std::string::npos) << text;

  // Subscription-style model names.
  EXPECT_EQ(ToWire(PricedUsage("acme/Token-Plan-large")).usage->cost_quote->billing_mode, "subscription_equivalent");

  // A usage event without pricing, through the sink, says why it has no money.
  event::Event unpriced = PricedUsage("acme/model-x");
  unpriced.pricing.reset();
  unpriced.cost_quote = event::EnsureCostQuote(nullptr, unpriced);
  const std::string u = *json::Marshal(ToWire(unpriced));
  EXPECT_NE(u.find(R"("displayStatus":"unavailable")"), std::string::npos) << u;
  EXPECT_NE(u.find(R"("incompleteReason":"no_price")"), std::string::npos) << u;
  // The colon is part of the search text, so "costQuote" does not count as a match.
  EXPECT_EQ(u.find(R"("cost":)"), std::string::npos) << u;

  // A quote without a selected valuation: no money fields on the usage, but
  // the guardian falls back to the original money.
  billing::CostQuote q;
  q.original = billing::Money{"1.5", "USD"};
  q.display_status = "fallback_original";
  event::Event plain = PricedUsage("acme/model-x");
  // The event still carries pricing that would come to 3.9, but an attached quote takes
  // precedence, so the cost stays 0.
  plain.cost_quote = Share(q);
  Event pw = ToWire(plain);
  EXPECT_EQ(pw.usage->cost, 0);
  EXPECT_EQ(pw.usage->currency, "");
  EXPECT_EQ(pw.usage->display_status, "fallback_original");
  EXPECT_TRUE(pw.usage->cost_quote.has_value());
  const std::string pt = *json::Marshal(pw);
  EXPECT_EQ(pt.find(R"("currencyCode")"), std::string::npos) << pt;
}

TEST(ToWireTest, GuardianUsageCarriesItsCost) {
  event::GuardianResult g;
  g.id = "g";
  provider::Usage u;
  // One million prompt tokens at a rate of 2 cost 2 USD. No quote is attached to the result, so
  // ToWireGuardian has to derive one from the pricing.
  u.prompt_tokens = 1'000'000;
  g.usage = Share(u);
  g.pricing = Share(provider::Pricing{0, 2, 0, "USD"});
  Guardian w = ToWireGuardian(g);
  ASSERT_TRUE(w.usage.has_value());
  EXPECT_EQ(w.usage->cost, 2);
  EXPECT_EQ(w.usage->currency, "$");
  EXPECT_EQ(w.usage->currency_code, "USD");
  EXPECT_TRUE(w.usage->cost_quote.has_value());
  EXPECT_TRUE(w.usage->display_status.empty());
}

TEST(ToWireTest, ReceiptsConvertBothWays) {
  for (const Golden& g : Goldens()) {
    if (g.name != "turn_done") continue;
    const std::optional<CompletionReceipt> wire = ToWire(g.event).receipt;
    ASSERT_TRUE(wire.has_value());
    // Converts the wire receipt back into the event form; the nested diff and the exit code behind
    // its pointer must survive the trip.
    std::shared_ptr<const event::CompletionReceipt> back = CompletionReceiptEvent(wire);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->verdict, "unverified");
    // Fatal, because the next line indexes the first verification.
    ASSERT_EQ(back->verifications.size(), 1u);
    EXPECT_EQ(*back->verifications[0].exit_code, 1);
    ASSERT_NE(back->diff, nullptr);
    EXPECT_EQ(back->diff->turn, 2);
  }
  // An absent receipt becomes a null pointer and not an empty receipt.
  EXPECT_EQ(CompletionReceiptEvent(std::nullopt), nullptr);
  event::Event done = Of(Kind::kTurnDone);
  EXPECT_EQ(Wire(done), R"({"kind":"turn_done"})");
}

}  // namespace
}  // namespace tw::eventwire

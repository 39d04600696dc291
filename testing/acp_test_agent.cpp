// acp_test_agent: the editor-facing server over standard input and output
// on a scripted factory, for tests that drive it with a real editor-side
// client (testing/acp-client). Besides the server's own methods it answers
// two test methods that make the server act as it does inside a turn:
//
//   "_test/turn"  {}: streams a message chunk and a read_file tool call for
//                 session "s1" (cwd /w/p), puts a bash "ls -la" approval to
//                 the editor and, once the controller has the answer, sends
//                 the tool's result; answers {"allow":..,"session":..}.
//   "_test/run"   {"command":..,"timeoutSeconds":..}: runs the command in
//                 an editor terminal as the shell tool would; answers
//                 {"ran":..,"output":..,"error":..}.
//
// With `--sessions DIR` the sessions live in DIR (metadata files, and the
// scripted controllers' durable sessions in DIR/store), so that a later
// process on the same directory sees them.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "acp/client_io.h"
#include "acp/service.h"
#include "acp/update_sink.h"
#include "base/json.h"
#include "testing/acp_scripted.h"

namespace {

using namespace tw;

struct runParams {
  std::string command;
  int64_t timeout_seconds = 0;
};
TW_JSON_FIELDS(runParams, TW_JSON_FIELD(command, "command"), TW_JSON_FIELD(timeout_seconds, "timeoutSeconds"));

struct runResult {
  bool ran = false;
  std::string output;
  std::string error;
};
TW_JSON_FIELDS(runResult, TW_JSON_FIELD(ran, "ran"), TW_JSON_FIELD(output, "output"), TW_JSON_FIELD(error, "error"));

struct turnResult {
  bool allow = false;
  bool session = false;
};
TW_JSON_FIELDS(turnResult, TW_JSON_FIELD(allow, "allow"), TW_JSON_FIELD(session, "session"));

}  // namespace

int main(int argc, char** argv) {
  acp::Conn conn(STDIN_FILENO, STDOUT_FILENO);
  auto factory = std::make_shared<testing::ScriptedACPFactory>();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--sessions") factory->sessions_dir = argv[i + 1];
  }
  acp::service svc(conn, factory, acp::AgentInfo{"tarnwick", "0.0.0-test"});
  svc.registerHandlers();
  WaitGroup* tasks = svc.tasks();

  conn.HandleRequest("_test/turn", [&](const Context&, std::string_view) -> Result<acp::Reply> {
    auto ctrl = std::make_shared<testing::ScriptedACPController>();
    auto sink = std::make_shared<acp::updateSink>(&conn, tasks, "s1", "/w/p", svc.extensionSurfaceSupported());
    sink->bindControllerPrompts(ctrl, false);
    event::Event text;
    text.kind = event::Kind::kText;
    text.text = SharedText(std::string("Looking at the file."));
    sink->Emit(text);
    event::Event call;
    call.kind = event::Kind::kToolDispatch;
    call.tool.id = "call-1";
    call.tool.name = "read_file";
    call.tool.args = R"({"path":"src/a.txt","offset":9})";
    sink->Emit(call);
    event::Event approval;
    approval.kind = event::Kind::kApprovalRequest;
    approval.approval.id = "ap1";
    approval.approval.tool = "bash";
    approval.approval.subject = "ls -la";
    approval.approval.raw_input = json::RawMessage(R"({"command":"ls -la"})");
    sink->Emit(approval);
    if (!ctrl->WaitForCalls(1)) return Error::New("no answer to the approval");
    event::Event result = call;
    result.kind = event::Kind::kToolResult;
    result.tool.output = "a\nb\n";
    sink->Emit(result);
    const auto answer = ctrl->approvals().at(0);
    return acp::Reply::Of(turnResult{answer.allow, answer.session});
  });

  conn.HandleRequest("_test/run", [&](const Context& ctx, std::string_view params) -> Result<acp::Reply> {
    runParams p;
    if (Error err = acp::DecodeParams(params, p)) return err;
    acp::clientIO io(&conn, "s1", svc.clientCapabilities());
    tool::builtin::TerminalRunner::Outcome out =
        io.RunCommand(ctx, p.command, "/w/p", std::chrono::seconds(p.timeout_seconds), std::nullopt);
    return acp::Reply::Of(runResult{out.ran, out.output, out.err.Message()});
  });

  Error end = conn.Serve(Background());
  svc.closeAll();
  tasks->Wait();
  if (end) {
    std::fprintf(stderr, "acp_test_agent: %s\n", end.Message().c_str());
    return 1;
  }
  return 0;
}

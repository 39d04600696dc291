// MCP App tool calls: the interactive view an MCP server attached to a tool
// result calls a tool of its own server on the user's behalf. The call is
// recorded like a tool call of the model (a dispatch event, then a result
// event with a tool message), runs the lifecycle hooks around it and hands
// the raw result back to the view.

#include <chrono>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "agent/tool_call.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/sink.h"
#include "hook/runner.h"
#include "mcpinteraction/broker.h"
#include "plugin/host.h"
#include "plugin/remote_tool.h"

namespace tw::control {

std::pair<std::string, Error> Controller::MCPAppCallTool(const Context& ctx, const std::string& instance_token,
                                                         const std::string& tool_name, std::string_view arguments) {
  (void)ctx;  // the call lives as long as the App instance
  std::shared_ptr<plugin::Host> host = mcp_.hostRef();
  if (!host) return {std::string(), Error::New("no MCP runtime")};
  std::optional<plugin::Host::toolRef> found = host->AppInstanceTool(instance_token, tool_name);
  auto remote = found ? std::dynamic_pointer_cast<const plugin::remoteTool>(found->tool) : nullptr;
  if (!remote) {
    return {std::string(),
            Error::New("app tool call refused: unknown instance, cross-server target, non-app tool, or stale catalog")};
  }
  std::optional<plugin::AppInstance> instance = host->LookupAppInstance(instance_token);
  std::optional<Context> instance_ctx = host->AppInstanceContext(instance_token);
  if (!instance || !instance_ctx || instance_ctx->Done()) {
    return {std::string(), Error::New("app tool call refused: instance is closed")};
  }

  const std::string call_id = "mcp-app-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              std::chrono::system_clock::now().time_since_epoch())
                                                              .count());
  const std::string args = arguments.empty() ? std::string("{}") : std::string(arguments);
  const std::string name = remote->Name();
  event::Tool record;
  record.id = call_id;
  record.name = name;
  record.args = args;
  record.read_only = remote->ReadOnly();
  record.parent_id = instance->CallID;

  event::Event dispatch;
  dispatch.kind = event::Kind::kToolDispatch;
  dispatch.tool = record;
  if (Error err = event::EmitChecked(Sink(), std::move(dispatch))) {
    return {std::string(), Errorf("persist app dispatch: %w", err)};
  }

  // Closing the App view cancels the call; server elicitations during it
  // become prompts of this controller.
  Context call = agent::withCallContext(*instance_ctx, call_id, Sink(), shared_from_this(), false);
  call = mcpinteraction::WithBroker(call, shared_from_this());

  std::string raw;
  std::string text;
  Error exec_err;
  Error record_err;
  bool blocked = false;
  if (hooks_) {
    hook::Runner::Blocked b = hooks_->PreToolUse(call, name, args);
    if (b.blocked) {
      blocked = true;
      text = b.reason.empty() ? std::string("blocked by a PreToolUse hook") : "blocked: " + b.reason;
      exec_err = Error::New("blocked by PreToolUse hook");
      record_err = exec_err;
    }
  }
  if (!blocked) {
    Result<plugin::appToolResult> result = remote->ExecuteForApp(call, args);
    if (!result.ok()) {
      exec_err = result.error();
      record_err = exec_err;
      text = exec_err.Message();
    } else {
      raw = std::move(result->raw);
      text = std::move(result->text);
      if (result->isError) record_err = Error::New("MCP tool returned isError");
    }
    if (hooks_) {
      if (record_err) {
        hooks_->PostToolUseFailure(call, name, args, text, record_err);
      } else {
        hooks_->PostToolUse(call, name, args, text);
      }
    }
  }

  provider::Message message;
  message.role = std::string(provider::kRoleTool);
  message.id = agent::NewMessageID();
  message.tool_call_id = call_id;
  message.name = name;
  message.content = text;
  record.output = text;
  record.err = record_err ? record_err.Message() : std::string();
  event::Event done;
  done.kind = event::Kind::kToolResult;
  done.tool = record;
  done.committed_message = std::make_shared<const provider::Message>(message);
  if (Error err = event::EmitChecked(Sink(), std::move(done))) {
    return {raw, Errorf("persist app result: %w", err)};
  }
  if (executor_) {
    if (agent::SessionPtr conversation = executor_->Session()) conversation->Add(std::move(message));
  }
  return {raw, exec_err};
}

}  // namespace tw::control

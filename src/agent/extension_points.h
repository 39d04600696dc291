#pragma once

// The agent's extension interception points: at the start of a run, over the
// model context and request, over the model's response, around each tool
// call and its permission decision, and around compaction, the runtime's
// extensions (extension/dispatch) may look at and change the agent's work.
// Without a dispatcher every point hands back its very inputs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/provider.h"

namespace tw::extension::dispatch {
class Dispatcher;
}  // namespace tw::extension::dispatch

namespace tw::agent {

// What a tool point decided for a call that ends there: the model-visible
// output, whether the call counts as blocked, and the short error text.
struct extensionToolOutcome {
  std::string output;
  bool blocked = false;
  std::string err_msg;
};

// The parts of a model response that "provider.response" may change.
struct extensionResponse {
  std::string text;
  std::string reasoning;
  std::string signature;
  std::vector<provider::ToolCall> calls;
  std::optional<provider::Usage> usage;
};

// What "permission.decision" is told about a call: its permission name and
// arguments and whether it is read-only.
struct extensionPermissionCall {
  std::string perm_name;
  std::string perm_args;
  bool read_only = false;
};

// "extension blocked <point>: <reason or "no reason given"> — <advice>".
Error extensionBlockedError(std::string_view point, std::string_view reason);
// The request-failure error wrapping err; a cancellation or deadline comes
// back unchanged.
Error extensionRequestFailure(const Error& err);

}  // namespace tw::agent

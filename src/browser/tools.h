#pragma once

// The browser tools over one Executor (executor.h): the fourteen of Tools
// (tabs, open, preview, navigate, snapshot, screenshot, the six element
// actions, downloads, close) and the six of CapabilityTools (query, wait,
// viewport, pointer, diagnostics, record), each an immutable tool::Tool that
// keeps nothing but the executor. Every call first checks that a browser is
// attached and usable; conditions the model must not work around come back
// as the tool core's BlockedError, argument problems as plain errors found
// before the executor is asked.
//
// Every write carries a single-use operationId chosen by the model; element
// actions also carry the documentToken of the snapshot they were planned
// against. The tools remember neither: the executor refuses a reused id and
// a stale token. browser_open and browser_navigate take only http and https
// URLs and about:blank; a local file is browser_preview's.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "browser/executor.h"
#include "tool/tool.h"

namespace tw::browser {

// The fourteen tools, in the order they are registered; exec may be null
// (every call is then blocked: no browser is attached).
std::vector<tool::ToolPtr> Tools(std::shared_ptr<Executor> exec);
// The six capability tools, registered right after Tools.
std::vector<tool::ToolPtr> CapabilityTools(std::shared_ptr<Executor> exec);

namespace internal {

// The pattern every operation id matches: ^[A-Za-z0-9_-]{1,100}$.
inline constexpr std::string_view kOperationIDPattern = "^[A-Za-z0-9_-]{1,100}$";

// "tab <id>: <url>[ <quoted title>][ [loading, temporary]]".
std::string formatTab(const Tab& tab);

// The decoded arguments of an element action.
struct actArgs {
  std::string operation_id;
  std::string tab_id;
  std::string document_token;
  std::string ref;
  std::string text;
  std::string keys;
  std::vector<std::string> options;
  std::vector<std::string> files;
  bool submit = false;
  int64_t delta_x = 0;
  int64_t delta_y = 0;
};

// The arguments of an element action whose allowed field names are
// `allowed`: "invalid args: ..." for undecodable JSON or a field not allowed
// (the first in sorted order), then the operation id, tab and token checks.
Result<actArgs> decodeAct(std::string_view arguments, const std::vector<std::string>& allowed);

// A capability answer as the tool returns it: valid JSON with surrounding
// white space removed, else "invalid browser capability response".
Result<std::string> capabilityAnswer(std::string_view answer);

// The argument fields of a capability call (the tool's step before it
// forwards them): the decoder's error for anything but a JSON object (or
// null), "unknown field %q" for a name not in `fields`.
Result<std::map<std::string, json::RawMessage>> capabilityFields(std::string_view arguments,
                                                                 const std::vector<std::string>& fields);

}  // namespace internal
}  // namespace tw::browser

#pragma once

// A tool call's result as a front end shows it: looked up by the call's
// identifier in the session's conversation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/message.h"

namespace tw::control {

struct ToolResultData {
  std::string Name;
  std::string Args;
  std::string Output;
  std::optional<provider::ToolExecution> Execution;  // the shell execution record
  std::optional<provider::MCPAppPresentation> MCPApp;
  std::vector<provider::PresentedFile> PresentedFiles;

  bool operator==(const ToolResultData&) const = default;
};
TW_JSON_RECORD(ToolResultData, TW_JSON_FIELD(Name, "name"), TW_JSON_FIELD(Args, "args"),
               TW_JSON_FIELD(Output, "output"), TW_JSON_FIELD(Execution, "execution", json::OmitEmpty),
               TW_JSON_FIELD(MCPApp, "mcpApp", json::OmitEmpty),
               TW_JSON_FIELD(PresentedFiles, "presentedFiles", json::OmitEmpty));

// The result of call `id` in `messages`: the newest tool message answering
// it, with the arguments of the nearest assistant call before it; else the
// newest server-side search of that id; none for an empty or unknown id.
std::optional<ToolResultData> lookupToolResult(const std::vector<provider::Message>& messages, std::string_view id);

}  // namespace tw::control

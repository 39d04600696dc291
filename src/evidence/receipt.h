#pragma once

// Receipts built from a tool call's name and JSON arguments, before the
// pipeline adds what the run produced.

#include <string>
#include <string_view>
#include <vector>

#include "evidence/evidence.h"

namespace tw::evidence {

// The receipt of a call: tool name, arguments, success, the mutation flag of
// its effects, command (shell tools), profile ("task"), todos ("todo_write"),
// named paths, and the read/write access flags.
Receipt ReceiptFromToolCall(std::string_view tool_name, std::string_view args, bool success, bool read_only);
// The same with the receipt's arguments sharing the bytes of args (a call's
// own arguments, which the conversation keeps anyway) instead of a copy.
Receipt ReceiptFromToolCall(std::string_view tool_name, const json::RawMessage& args, bool success, bool read_only);
// The distinct trimmed non-empty paths that the arguments name.
std::vector<std::string> ToolCallPaths(std::string_view args);
// The distinct trimmed non-empty paths of paths, in their order.
std::vector<std::string> DistinctPaths(const std::vector<std::string>& paths);

}  // namespace tw::evidence

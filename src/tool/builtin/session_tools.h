#pragma once

// The built-in tools that act on the conversation rather than the
// workspace: todo_write (the turn's task list), compress (context
// compression by the running agent, compressor.h) and the goal tools
// create_goal, get_goal and update_goal (the session goal's owner, bound
// with WithGoalLifecycle). All are stateless values.

#include <string>
#include <string_view>

#include "base/error.h"
#include "tool/tool.h"

namespace tw::tool::builtin {

ToolPtr NewTodoWrite();
ToolPtr NewCompress();
ToolPtr NewCreateGoal();
ToolPtr NewGetGoal();
ToolPtr NewUpdateGoal();

// The first JSON value of text (leading white space skipped) and what
// follows it; the value is empty when text holds no complete value.
std::pair<std::string_view, std::string_view> splitFirstJSONValue(std::string_view text);

// Decodes the first JSON value of text strictly into out (unknown members
// refused). `decode_failed` tells a failure of that value from trailing
// text after it, whose cause is "multiple JSON values are not allowed" for a
// second value and the parser's message otherwise.
template <class T>
Error decodeStrictSingle(std::string_view text, T& out, bool& decode_failed);

}  // namespace tw::tool::builtin

#include "base/json.h"

namespace tw::tool::builtin {

template <class T>
Error decodeStrictSingle(std::string_view text, T& out, bool& decode_failed) {
  auto [first, rest] = splitFirstJSONValue(text);
  decode_failed = true;
  if (first.empty()) return json::UnmarshalStrict(text, out);
  if (Error err = json::UnmarshalStrict(first, out)) return err;
  decode_failed = false;
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r')) ++i;
  if (i == rest.size()) return Error();
  auto second = json::ParseSingle(rest);
  if (second.ok() || second.error().Message() == "multiple JSON values") {
    return Error::New("multiple JSON values are not allowed");
  }
  return second.error();
}

}  // namespace tw::tool::builtin

/*
 * Rebuilds a conversation so that tool calls and their results pair up, and mends cut-off argument
 * JSON. NormalizeMessages asks WellFormed first and returns the input on a yes, so WellFormed has
 * to refuse whatever the rebuild would change. The rebuild walks the list turn by turn: plain
 * messages are kept by reference, and a tool-call turn is taken together with the run of results
 * behind it, which PairToolResults puts in order.
 */
#include "provider/normalize.h"

#include <map>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "provider/argument_check.h"

namespace tw::provider {

namespace {

// Empty arguments pass as they are and are not turned into "{}".
bool ArgumentsOK(const SharedText& arguments) {
  return arguments.empty() || ValidJSONArguments(arguments);
}

bool NeedsArgumentRepair(const Message& m) {
  for (const ToolCall& c : m.tool_calls) {
    if (!ArgumentsOK(c.arguments)) return true;
  }
  return false;
}

bool IsToolCallTurn(const Message& m) {
  return m.role == kRoleAssistant && !m.tool_calls.empty();
}

// The end of the tool-result run that follows messages[i]: the directly
// following messages of role "tool" that are not local-only.
size_t RunEnd(const MessageList& messages, size_t i) {
  size_t j = i + 1;
  while (j < messages.size() && messages[j].role == kRoleTool && !messages[j].local_only) ++j;
  return j;
}

// Whether the history is already well formed (the fast path).
bool WellFormed(const MessageList& messages) {
  size_t i = 0;
  while (i < messages.size()) {
    const Message& m = messages[i];
    if (m.local_only || m.role == kRoleTool) return false;  // a tool message here belongs to no run
    if (!IsToolCallTurn(m)) {
      ++i;
      continue;
    }
    size_t end = RunEnd(messages, i);
    // The count is checked first, which keeps messages[i + 1 + k] below inside the run.
    if (end - (i + 1) != m.tool_calls.size() || NeedsArgumentRepair(m)) return false;
    for (size_t k = 0; k < m.tool_calls.size(); ++k) {
      const ToolCall& call = m.tool_calls[k];
      const Message& result = messages[i + 1 + k];
      if (call.name.empty() || result.tool_call_id != call.id || result.name != call.name) return false;
    }
    i = end;
  }
  return true;
}

// Works on a copy, so the caller's message keeps its cut-off text; arguments that already pass are
// left alone.
Message RepairToolCallArgs(const Message& m) {
  Message out = m;
  for (ToolCall& c : out.tool_calls) {
    if (!ArgumentsOK(c.arguments)) c.arguments = CloseTruncatedJSON(c.arguments);
  }
  return out;
}

Message SynthesisedResult(const ToolCall& call) {
  Message m;
  m.role = std::string(kRoleTool);
  m.tool_call_id = call.id;
  m.name = call.name;
  m.content = std::string(kInterruptedToolResult);
  return m;
}

// Emits one result per call, in call order; results in [begin, end) whose id matches no call are
// never looked up and so drop out.
void PairToolResults(const std::vector<ToolCall>& calls, const MessageList& messages, size_t begin, size_t end,
                     MessageListBuilder& out) {
  std::set<std::string_view> ids;
  bool distinct = true;
  for (const ToolCall& c : calls) {
    if (c.id.empty() || !ids.insert(c.id).second) distinct = false;
  }
  // With an empty or repeated id a result cannot be tied to one call, so the run is kept whole,
  // strays included, and nothing is synthesised.
  if (!distinct) {
    out.KeepRange(messages, begin, end);
    return;
  }
  std::map<std::string_view, size_t> by_id;  // the later result wins
  for (size_t j = begin; j < end; ++j) by_id[messages[j].tool_call_id] = j;
  for (const ToolCall& c : calls) {
    auto it = by_id.find(c.id);
    if (it == by_id.end()) {
      out.Add(SynthesisedResult(c));
      continue;
    }
    out.Keep(messages.ref(it->second));
    // The call's name wins. Mutable is used only on a mismatch, so a matching result stays shared
    // with the input.
    if (messages[it->second].name != c.name) out.Mutable(out.size() - 1).name = c.name;
  }
}

}  // namespace

MessageList NormalizeMessages(const MessageList& messages) {
  const MessageList& in = messages;
  if (WellFormed(in)) return messages;
  // Messages kept as they are stay shared with the input.
  MessageListBuilder out;
  out.Reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const Message& m = in[i];
    if (m.local_only || m.role == kRoleTool) {  // local-only, or an orphan result
      ++i;
      continue;
    }
    if (!IsToolCallTurn(m)) {
      out.Keep(in.ref(i));
      ++i;
      continue;
    }
    size_t end = RunEnd(in, i);
    if (NeedsArgumentRepair(m)) {
      out.Add(RepairToolCallArgs(m));
    } else {
      out.Keep(in.ref(i));
    }
    PairToolResults(m.tool_calls, in, i + 1, end, out);
    // A local-only message ends the run, so a result behind it is met as an orphan and dropped.
    i = end;
  }
  return out.Build();
}

// One pass tracks strings and escapes, so brackets inside a string do not count, and `closers`
// serves as a stack. For {"a":[1,2 it holds }] and is appended in reverse, giving {"a":[1,2]}.
std::string CloseTruncatedJSON(std::string_view text) {
  std::string closers;
  bool in_string = false;
  bool escape = false;
  for (char c : text) {
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      closers.push_back('}');
    } else if (c == '[') {
      closers.push_back(']');
    } else if ((c == '}' || c == ']') && !closers.empty()) {
      closers.pop_back();
    }
  }
  std::string s(text);
  // The dangling backslash must go before the quote is added, or it would escape that quote.
  if (escape) s.pop_back();
  if (in_string) s.push_back('"');
  std::string_view trimmed = s;
  while (!trimmed.empty() &&
         (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r' || trimmed.back() == '\n')) {
    trimmed.remove_suffix(1);
  }
  // A string left open now ends in a quote, so a comma or colon cut off inside it is not taken for
  // punctuation.
  if (!trimmed.empty() && trimmed.back() == ',') {
    s = std::string(trimmed.substr(0, trimmed.size() - 1));
  } else if (!trimmed.empty() && trimmed.back() == ':') {
    s = std::string(trimmed) + "null";
  }
  s.append(closers.rbegin(), closers.rend());
  // Catches what closing cannot mend, such as a half-written literal: {"a":tr becomes {"a":tr} and
  // then {}.
  return json::Valid(s) ? s : std::string("{}");
}

int64_t AutoOutputBudget(bool reasoning, std::string_view effort) {
  if (!reasoning) return 16384;
  std::string e = ToLower(TrimSpace(effort));
  return e == "high" || e == "max" ? 65536 : 32768;
}

}  // namespace tw::provider

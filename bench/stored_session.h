#pragma once

// Stored sessions for the benchmarks that open the built chat on a long
// conversation, written to the session store of workspace `ws` as the
// program itself would find them: `turns` question-and-answer pairs, or
// turns whose answers come after tool calls and their results.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "boot/boot.h"
#include "provider/message.h"
#include "session/persistence.h"
#include "session/session.h"

namespace tw::bench {

// Writes `messages` (each the JSON of one stored message) as one session,
// in batches of 200, and returns the bytes it takes on disk (0 when the
// store could not create it).
inline int64_t SeedStoredMessages(const std::string& ws, const std::string& id,
                                  const std::vector<std::string>& messages) {
  namespace fs = std::filesystem;
  const std::string root = boot::SessionStoreRoot(fs::canonical(ws).string());
  session::FilesystemPersistence store(root);
  session::CreateOptions co;
  co.session_id = id;
  auto s = store.Create(co);
  if (!s.ok()) return 0;
  for (size_t at = 0; at < messages.size(); at += 200) {
    session::Batch b;
    b.operation_id = "seed-" + std::to_string(at);
    for (size_t i = at; i < at + 200 && i < messages.size(); ++i) {
      session::Event e;
      e.kind = "message/complete";
      e.payload = json::RawMessage(R"({"message":)" + messages[i] + "}");
      b.events.push_back(std::move(e));
    }
    (void)(*s)->Append(Background(), b);
  }
  (void)(*s)->Close(Background());
  int64_t bytes = 0;
  for (const auto& f : fs::recursive_directory_iterator(fs::path(root) / id)) {
    if (f.is_regular_file()) bytes += static_cast<int64_t>(f.file_size());
  }
  return bytes;
}

inline std::string StoredMessage(std::string_view role, const std::string& id, const std::string& content,
                                 const std::string& more = "") {
  return std::string(R"({"role":")") + std::string(role) + R"(","id":")" + id + R"(","content":)" +
         json::Quote(content) + more + "}";
}

inline int64_t SeedStoredSession(const std::string& ws, const std::string& id, int turns) {
  const std::string answer =
      "Here is the change, with the reasoning behind it and a short code sample:\n\n```cpp\n"
      "int add(int a, int b) { return a + b; }\n```\n\nThe test covers both the empty and the full case. " +
      std::string(600, 'x');
  std::vector<std::string> messages;
  for (int i = 0; i < turns; ++i) {
    messages.push_back(StoredMessage("user", "m" + std::to_string(i * 2),
                                     "question number " + std::to_string(i) + " about the parser"));
    messages.push_back(StoredMessage("assistant", "m" + std::to_string(i * 2 + 1), answer));
  }
  return SeedStoredMessages(ws, id, messages);
}

// `turns` turns of one question, `calls` tool calls (each its own assistant
// message followed by the tool's result) and a short answer: turns * calls
// tool cards in the resumed transcript. The calls go round the read, search,
// list and shell tools.
inline int64_t SeedStoredToolSession(const std::string& ws, const std::string& id, int turns, int calls) {
  struct call {
    const char* name;
    std::string args, result;
  };
  const std::string lines = "1\tint add(int a, int b) {\n2\t  return a + b;\n3\t}\n";
  std::vector<std::string> messages;
  int n = 0;
  for (int t = 0; t < turns; ++t) {
    messages.push_back(
        StoredMessage("user", "m" + std::to_string(n++), "question number " + std::to_string(t) + " about the parser"));
    for (int k = 0; k < calls; ++k) {
      const std::string file = "src/parser/part_" + std::to_string(t) + "_" + std::to_string(k) + ".cpp";
      const call c[] = {
          {"read_file", R"({"path":)" + json::Quote(file) + "}", lines},
          {"grep", R"({"pattern":"parseExpr","path":"src/parser"})", file + ":12: Node parseExpr(Lexer& lx) {\n"},
          {"ls", R"({"path":"src/parser"})", "lexer.cpp\nparser.cpp\nparser.h\n"},
          {"bash", R"({"command":)" + json::Quote("ctest -R parser_" + std::to_string(k)) + "}",
           "100% tests passed, 0 tests failed out of 12\n"},
      };
      const call& pick = c[k % 4];
      const std::string cid = "call_" + std::to_string(t) + "_" + std::to_string(k);
      messages.push_back(StoredMessage("assistant", "m" + std::to_string(n++), "",
                                       R"(,"tool_calls":[{"id":")" + cid + R"(","name":")" + pick.name +
                                           R"(","arguments":)" + json::Quote(pick.args) + "}]"));
      messages.push_back(StoredMessage("tool", "m" + std::to_string(n++), pick.result,
                                       R"(,"tool_call_id":")" + cid + R"(","name":")" + pick.name + "\""));
    }
    messages.push_back(StoredMessage("assistant", "m" + std::to_string(n++),
                                     "The parser change is in and its tests pass (turn " + std::to_string(t) + ")."));
  }
  return SeedStoredMessages(ws, id, messages);
}

// Text of about `bytes` bytes of varied technical prose: deterministic words
// drawn from `seed`, so that it compresses as real answers and outputs do
// (a run of one letter compresses to almost nothing).
inline std::string ProseText(uint64_t seed, size_t bytes) {
  static const char* const kWords[] = {
      "the",        "parser",   "returns",    "a",       "node",    "for",      "each",      "token",   "and",
      "checks",     "whether",  "lexer",      "reached", "end",     "of",       "input",     "which",   "keeps",
      "state",      "between",  "calls",      "so",      "caller",  "must",     "reset",     "it",      "before",
      "reuse",      "error",    "message",    "names",   "line",    "column",   "where",     "failed",  "test",
      "covers",     "empty",    "full",       "case",    "with",    "nested",   "brackets",  "buffer",  "grows",
      "when",       "needed",   "copy",       "moved",   "instead", "pointer",  "stays",     "valid",   "until",
      "next",       "write",    "function",   "takes",   "context", "option",   "flag",      "default", "value",
      "build",      "target",   "links",      "library", "header",  "declares", "interface", "struct",  "field",
      "expression", "operator", "precedence", "binary",  "unary",   "literal",  "string",    "number",  "scope"};
  constexpr size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::string out;
  out.reserve(bytes + 16);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  int in_sentence = 0;
  while (out.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::string w = kWords[x % kCount];
    if (in_sentence == 0 && !w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
    if (++in_sentence > 8 + static_cast<int>((x >> 20) % 9)) {
      out += (x >> 30) % 5 == 0 ? ".\n\n" : ". ";
      in_sentence = 0;
    } else {
      out += ' ';
    }
  }
  out.resize(bytes);
  return out;
}

// A numbered source excerpt of `lines` lines, as read_file returns it.
inline std::string SourceExcerpt(uint64_t seed, int lines) {
  std::string out;
  for (int i = 1; i <= lines; ++i) {
    const std::string body = ProseText(seed * 131 + static_cast<uint64_t>(i), 24 + (i * 7) % 40);
    out += std::to_string(i) + "\t" + std::string(static_cast<size_t>((i % 4) * 2), ' ') + "auto v" +
           std::to_string(i) + " = parse(\"" + body + "\");\n";
  }
  return out;
}

// `turns` turns as the chat stores them: the turn's start and the user's
// question; a tool round, an assistant reply with its reasoning and a call
// (a read, a search or a shell command, in turn), the call's records and
// its result message; then the answer with its reasoning and the turn's
// end: a commit each for the start, the round and the answer. Every 50 turns
// (about what a 200K-token window holds of them) the model context is
// folded as the context manager records it: a summary and the last turn.
// About 6.7 KB a turn on disk (each event is a frame of its own with its
// payload in base64), a little more than the 5.5 KB a real turn with tool
// calls, outputs and reasoning takes.
inline int64_t SeedRealSizedSession(const std::string& ws, const std::string& id, int turns) {
  namespace fs = std::filesystem;
  const std::string root = boot::SessionStoreRoot(fs::canonical(ws).string());
  session::FilesystemPersistence store(root);
  session::CreateOptions co;
  co.session_id = id;
  auto s = store.Create(co);
  if (!s.ok()) return 0;
  int64_t at_ms = 1767225600000;
  std::vector<provider::Message> turn_messages;
  auto message = [&](provider::Message m) {
    m.created_at = at_ms;
    if (!m.reasoning_content.empty()) m.reasoning_state = "complete";
    turn_messages.push_back(m);
    auto text = m.MarshalJSON();
    session::Event e;
    e.kind = "message/complete";
    e.payload = json::RawMessage(R"({"message":)" + (text.ok() ? *text : std::string("{}")) + "}");
    return e;
  };
  auto event = [](std::string kind, std::string payload) {
    session::Event e;
    e.kind = std::move(kind);
    e.payload = json::RawMessage(std::move(payload));
    return e;
  };
  auto tool = [](const std::string& cid, const std::string& name, const std::string& args, const std::string* output) {
    std::string o = R"({"id":)" + json::Quote(cid) + R"(,"name":)" + json::Quote(name) + R"(,"args":)" +
                    json::Quote(args) + R"(,"runState":")" + (output ? "completed" : "pending") +
                    R"(","diagnostic":null,"resolvedName":)" + json::Quote(name) +
                    R"(,"capabilityId":"","readOnly":true,"truncated":false,"durationMs":12,)"
                    R"("startedAt":0,"endedAt":0,"partial":false,"argChars":)" +
                    std::to_string(args.size()) +
                    R"(,"refreshed":false,"parentId":"","attemptId":"","subagentRef":"","subagentStatus":"",)"
                    R"("subagentErrorCode":"","subagentRetryable":false,"diff":"","added":0,"removed":0,)"
                    R"("profile":null,"execution":null,"presentedFiles":null,"workspaceMutation":false,)"
                    R"("workspacePaths":null,"workspaceAllPaths":false)";
    if (output) o += R"(,"output":)" + json::Quote(*output) + R"(,"error":"","todos":null,"todoWritten":false)";
    return o + "}";
  };
  int n = 0;
  int op = 0;
  auto append = [&](const std::string& turn, std::vector<session::Event> events) {
    session::Batch b;
    b.operation_id = "seed-" + std::to_string(op++);
    b.turn_id = turn;
    b.events = std::move(events);
    at_ms += 700;
    return (*s)->Append(Background(), b).ok();
  };
  for (int t = 0; t < turns; ++t) {
    if (t > 0 && t % 50 == 0) {
      provider::Message summary;
      summary.role = provider::kRoleUser;
      summary.origin = provider::kOriginHost;
      summary.id = "summary-" + std::to_string(t);
      summary.content = "Summary of the conversation so far: " + ProseText(static_cast<uint64_t>(t) * 977, 3000);
      std::string list = "[" + summary.MarshalJSON().value_or("{}");
      for (const provider::Message& m : turn_messages) list += "," + m.MarshalJSON().value_or("{}");
      list += "]";
      if (!append("", {event("model/context-replace", R"({"messages":)" + list + R"(,"reason":"compaction"})")}))
        return 0;
    }
    turn_messages.clear();
    const std::string turn = "turn-" + std::to_string(t);
    const uint64_t seed = static_cast<uint64_t>(t) * 16;
    provider::Message q;
    q.role = provider::kRoleUser;
    q.origin = provider::kOriginUser;
    q.id = "m" + std::to_string(n++);
    q.content = "question number " + std::to_string(t) + " about the parser: " + ProseText(seed, 100);
    if (!append(turn, {event("turn/start", R"({"status":"in_progress"})"), message(q)})) return 0;
    const std::string file = "src/parser/part_" + std::to_string(t % 40) + ".cpp";
    struct call {
      std::string name, args, output;
    };
    const call calls[] = {
        {"read_file", R"({"path":)" + json::Quote(file) + "}", SourceExcerpt(seed + 1, 8)},
        {"grep", R"({"pattern":"parseExpr","path":"src/parser"})",
         file + ":12: Node parseExpr(Lexer& lx) {\n" + file + ":40:   return parseExpr(lx);\n" +
             "src/parser/parser.h:8: Node parseExpr(Lexer& lx);\n"},
        {"bash", R"({"command":)" + json::Quote("ctest -R parser_" + std::to_string(t)) + "}",
         "Test project /work/build\n" + ProseText(seed + 2, 120) + "\n100% tests passed, 0 tests failed out of 12\n"},
    };
    {
      const int k = t % 3;
      const std::string cid = "call_" + std::to_string(t) + "_" + std::to_string(k);
      const std::string attempt = "att_" + std::to_string(t) + "_" + std::to_string(k);
      provider::Message a;
      a.role = provider::kRoleAssistant;
      a.id = "m" + std::to_string(n++);
      a.reasoning_content = ProseText(seed + 3 + static_cast<uint64_t>(k), 150);
      provider::ToolCall c;
      c.id = cid;
      c.name = calls[k].name;
      c.arguments = SharedText(calls[k].args);
      a.tool_calls.push_back(std::move(c));
      std::vector<session::Event> round = {
          event("assistant/attempt", R"({"id":)" + json::Quote(attempt) + R"(,"messageId":)" + json::Quote(a.id) +
                                         R"(,"action":"begin","attempt":1,"max":3,"reason":""})"),
          message(a), event("tool/call", tool(cid, calls[k].name, calls[k].args, nullptr)),
          event("tool/start", R"({"id":)" + json::Quote(cid) + R"(,"name":)" + json::Quote(calls[k].name) + "}")};
      provider::Message r;
      r.role = provider::kRoleTool;
      r.id = "m" + std::to_string(n++);
      r.tool_call_id = cid;
      r.name = calls[k].name;
      r.content = calls[k].output;
      round.push_back(message(r));
      round.push_back(event("tool/result", tool(cid, calls[k].name, calls[k].args, &calls[k].output)));
      if (!append(turn, std::move(round))) return 0;
    }
    provider::Message answer;
    answer.role = provider::kRoleAssistant;
    answer.id = "m" + std::to_string(n++);
    answer.reasoning_content = ProseText(seed + 7, 150);
    answer.content = "Here is the change, with the reasoning behind it and a short code sample:\n\n" +
                     ProseText(seed + 8, 160) + "\n\n```cpp\nint add(int a, int b) { return a + b; }\n```\n\n" +
                     ProseText(seed + 9, 120) + "\n\nThe test covers both the empty and the full case (turn " +
                     std::to_string(t) + ").";
    if (!append(turn, {message(answer), event("turn/end", R"({"status":"completed"})")})) return 0;
  }
  (void)(*s)->Close(Background());
  int64_t bytes = 0;
  for (const auto& f : fs::recursive_directory_iterator(fs::path(root) / id)) {
    if (f.is_regular_file()) bytes += static_cast<int64_t>(f.file_size());
  }
  return bytes;
}

}  // namespace tw::bench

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

}  // namespace tw::bench

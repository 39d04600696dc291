#pragma once

// A stored session for the benchmarks that open the built chat on a long
// conversation: `turns` question-and-answer pairs written to the session
// store of workspace `ws` as the program itself would find them.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "boot/boot.h"
#include "session/persistence.h"
#include "session/session.h"

namespace tw::bench {

// Writes the session and returns the bytes it takes on disk (0 when the
// store could not create it).
inline int64_t SeedStoredSession(const std::string& ws, const std::string& id, int turns) {
  namespace fs = std::filesystem;
  const std::string root = boot::SessionStoreRoot(fs::canonical(ws).string());
  session::FilesystemPersistence store(root);
  session::CreateOptions co;
  co.session_id = id;
  auto s = store.Create(co);
  if (!s.ok()) return 0;
  const std::string answer =
      "Here is the change, with the reasoning behind it and a short code sample:\n\n```cpp\n"
      "int add(int a, int b) { return a + b; }\n```\n\nThe test covers both the empty and the full case. " +
      std::string(600, 'x');
  for (int t = 0; t < turns; t += 100) {
    session::Batch b;
    b.operation_id = "seed-" + std::to_string(t);
    for (int i = t; i < t + 100 && i < turns; ++i) {
      for (int role = 0; role < 2; ++role) {
        session::Event e;
        e.kind = "message/complete";
        const std::string text = role == 0 ? "question number " + std::to_string(i) + " about the parser" : answer;
        e.payload = json::RawMessage(std::string(R"({"message":{"role":")") + (role == 0 ? "user" : "assistant") +
                                     R"(","id":"m)" + std::to_string(i * 2 + role) + R"(","content":)" +
                                     json::Quote(text) + "}}");
        b.events.push_back(std::move(e));
      }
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

}  // namespace tw::bench

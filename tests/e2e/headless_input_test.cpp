// What a headless run takes from standard input: a pipe below the words, a
// pipe that stays silent, a regular file, /dev/null, and no words at all.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "harness.h"

namespace tw::e2e {
namespace {

class HeadlessInputE2E : public RunE2E {
 protected:
  // Runs the shell script in the workspace with $0 the program; its exit
  // status.
  int Shell(const std::string& script) {
    const std::string cmd = "cd '" + ws_ + "' && /bin/sh -c '" + script + "' '" + TARNWICK_BIN + "' >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The text of the user message of request i.
  std::string UserText(size_t i) {
    json::Value body = Body(i);
    std::optional<json::Value> messages = body.Find("messages");
    if (!messages || !messages->IsArray()) return "<none>";
    for (size_t k = messages->size(); k-- > 0;) {
      if (Str(messages->At(k), "role") == "user") return Str(messages->At(k), "content");
    }
    return "<none>";
  }
};

TEST_F(HeadlessInputE2E, PipesFilesAndDevices) {
  std::ofstream(JoinPath(ws_, "input.txt")) << "\n  from a file \n";
  struct Case {
    const char* script;
    const char* user;
  };
  const Case cases[] = {
      {"echo B | \"$0\" run A", "A\n\nB"},
      // Silent for longer than the wait (two seconds from the program's
      // start, which under load can itself take seconds): the late text is
      // not used.
      {"(sleep 6; echo late) | \"$0\" run A", "A"},
      {"\"$0\" run A <input.txt", "A\n\nfrom a file"},
      {"\"$0\" run A </dev/null", "A"},
      // Blank words: the whole pipe, however long it takes.
      {"(echo first; sleep 3; echo second) | \"$0\" run \" \"", "first\nsecond"},
  };
  size_t request = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    server_.Enqueue(StreamResponse(Sse({Answer("ok"), "[DONE]"})));
    EXPECT_EQ(Shell(c.script), 0);
    ASSERT_EQ(server_.request_count(), request + 1);
    EXPECT_EQ(UserText(request), c.user);
    ++request;
  }
  // Nothing at all: the usage hint, exit 2, no request.
  EXPECT_EQ(Shell("\"$0\" run </dev/null"), 2);
  EXPECT_EQ(server_.request_count(), request);
}

}  // namespace
}  // namespace tw::e2e

namespace tw::e2e {
namespace {

// `run --metrics P`: the partial file while the answer streams, the final
// file at the end and no partial file left.
TEST_F(RunE2E, MetricsFileAndItsPartialSnapshot) {
  server_.Enqueue(StreamResponse(Sse({Answer("slow answer"), "[DONE]"}, std::chrono::milliseconds(1500))));
  const std::string path = JoinPath(ws_, "m.json");
  Process p({"run", "--metrics", "m.json", "hello"}, ws_);
  bool partial_seen = false;
  for (int i = 0; i < 3000 && !partial_seen; ++i) {
    std::ifstream in(path + ".partial");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    partial_seen = text.find("\"complete\": false") != std::string::npos;
    if (!partial_seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Outcome o = p.Wait();
  EXPECT_TRUE(partial_seen);
  EXPECT_EQ(o.code, 0) << o.err;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = json::Value::Parse(text);
  ASSERT_TRUE(v.ok()) << text;
  EXPECT_TRUE(v->Find("complete")->AsBool());
  EXPECT_EQ(Str(*v, "outcome"), "success");
  EXPECT_EQ(Str(*v, "arm"), "full");
  EXPECT_EQ(v->Find("prompt_tokens")->NumberText(), "150");
  EXPECT_EQ(v->Find("steps")->NumberText(), "1");
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
}

// A trajectory file that cannot be opened stops the run before any
// request.
TEST_F(RunE2E, AnUnwritableTrajectoryFailsFirst) {
  Outcome o = Run({"run", "--trajectory", JoinPath(ws_, "missing/dir/t.jsonl"), "hello"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind("error: ", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace tw::e2e

// Language servers in a real run: the model asks lsp_diagnostics about a C
// file and gets clangd's finding; the four lsp tools are listed by
// use_capability with their descriptions (not offered directly), and no
// server is left running after the run.

#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include "base/path.h"
#include "harness.h"
#include "proc/command.h"

namespace tw::e2e {
namespace {

// Live clangd processes working in dir.
std::vector<pid_t> clangdIn(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("clangd", 0) != 0) continue;
    char buf[4096];
    const ssize_t n = ::readlink((std::string("/proc/") + e->d_name + "/cwd").c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == dir) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

TEST_F(RunE2E, DiagnosticsFromClangdReachTheModel) {
  if (!proc::LookPath("clangd").ok()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "clangd missing";
    GTEST_SKIP() << "clangd missing (scripts/setup installs it)";
  }
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app) << "[lsp]\nenabled = true\n";
  std::ofstream(JoinPath(ws_, "a.c")) << "int main(void) {\n  return undeclared_thing;\n}\n";
  // Asked twice, so that a server slow to publish on a loaded machine still
  // answers the second time.
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_0", "use_capability", R"({"action":"list","limit":100})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "lsp_diagnostics", R"({"file":"a.c"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_2", "lsp_diagnostics", R"({"file":"a.c"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("One error."), "[DONE]"})));
  const size_t first = server_.request_count();
  Outcome o = Run({"run", "check a.c"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  auto lastTool = [&](size_t request) {
    std::string out = "<none>";
    const json::Value msgs = Body(request).Find("messages").value_or(json::Value());
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (Str(msgs.At(i), "role") == "tool") out = Str(msgs.At(i), "content");
    }
    return out;
  };
  const json::Value tools = Body(first).Find("tools").value_or(json::Value());
  for (size_t i = 0; i < tools.size(); ++i) {
    const json::Value fn = tools.At(i).Find("function").value_or(json::Value());
    EXPECT_NE(Str(fn, "name").rfind("lsp_", 0), 0u) << Str(fn, "name");
  }
  std::map<std::string, std::string> listed;
  const json::Value page = json::Value::Parse(lastTool(first + 1)).value_or(json::Value());
  const json::Value caps = page.Find("capabilities").value_or(json::Value());
  for (size_t i = 0; i < caps.size(); ++i) {
    if (Str(caps.At(i), "name").rfind("lsp_", 0) == 0) listed[Str(caps.At(i), "name")] = Str(caps.At(i), "description");
  }
  EXPECT_EQ(listed, (std::map<std::string, std::string>{
                        {"lsp_definition",
                         "Jump to where a symbol is defined. Give the file, the 1-based line the symbol appears on, "
                         "and the symbol text itself."},
                        {"lsp_references",
                         "List every reference to a symbol across the workspace. Give the file, the 1-based line, "
                         "and the symbol text."},
                        {"lsp_hover",
                         "Show the type signature and documentation for a symbol. Give the file, the 1-based line, "
                         "and the symbol text."},
                        {"lsp_diagnostics",
                         "Report compiler/linter diagnostics (errors, warnings) for a file from its language server. "
                         "Use after editing to check the change compiles."},
                    }))
      << lastTool(first + 1);

  const std::string want =
      "1 diagnostic(s) in a.c:\n2:10 error [clang] Use of undeclared identifier 'undeclared_thing'";
  const std::string once = lastTool(first + 2);
  EXPECT_TRUE(once == want || once == "no diagnostics for a.c") << once;
  EXPECT_EQ(lastTool(first + 3), want);
  EXPECT_TRUE(clangdIn(ws_).empty());
}

}  // namespace
}  // namespace tw::e2e

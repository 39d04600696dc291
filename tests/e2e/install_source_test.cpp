// install_source in a headless run: allowed by a permission rule, the model
// installs a skill folder of the workspace, which lands in the project's
// skill folder; a source on an internal address is refused before anything
// is fetched; a plug-in package from a GitHub repository (a local bare
// repository behind the clone host) is installed at its planned commit.

#include <cstdio>

#include "harness.h"
#include "testing/scoped_env.h"

namespace tw::e2e {
namespace {

class InstallSourceE2E : public RunE2E {};

TEST_F(InstallSourceE2E, InstallsASkillFolderAndRefusesInternalAddresses) {
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  home_.WriteFile("home/.tarnwick/config.toml",
                  config + "[permissions]\nmode = \"deny\"\nallow = [\"install_source\"]\n", 0600);
  fs::create_directories(JoinPath(ws_, "incoming/review"));
  std::ofstream(JoinPath(ws_, "incoming/review/SKILL.md"))
      << "---\nname: review\ndescription: Review a change.\n---\n# Review\n\nRead the diff first.\n";

  const size_t first = server_.request_count();
  const std::string local = R"({"source":")" + JoinPath(ws_, "incoming/review") + R"(","apply":true})";
  const std::string internal = R"({"source":"http://10.1.2.3/x/SKILL.md","kind":"skill","apply":true})";
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "install_source", local), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_2", "install_source", internal), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Install the review skill"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(server_.request_count(), first + 3) << o.err;

  auto result = [&](size_t i) {
    json::Value body = Body(first + i);
    auto msgs = body.Find("messages");
    return msgs ? Str(msgs->At(msgs->size() - 1), "content") : std::string();
  };
  const std::string installed = result(1);
  EXPECT_NE(installed.find(R"("status":"done")"), std::string::npos) << installed;
  EXPECT_TRUE(fs::exists(JoinPath(ws_, ".tarnwick/skills/review/SKILL.md")));
  const std::string refused = result(2);
  EXPECT_NE(refused.find("refusing to fetch internal address 10.1.2.3"), std::string::npos) << refused;
}

std::string Sh(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << line << "\n" << out;
  return std::string(TrimSpace(out));
}

TEST_F(InstallSourceE2E, InstallsAPluginFromAGitHubRepositoryAtItsPlannedCommit) {
  const std::string config = home_.ReadFile("home/.tarnwick/config.toml");
  home_.WriteFile("home/.tarnwick/config.toml",
                  config + "[permissions]\nmode = \"deny\"\nallow = [\"install_source\"]\n", 0600);
  // github.com/o/p is the bare repository repos/o/p.git; the raw and API
  // hosts answer on loopback (a plug-in install does not ask them).
  const std::string repos = home_.Join("repos");
  const std::string work = home_.Join("src/p");
  const std::string tmp = home_.Join("tmp");
  fs::create_directories(tmp);
  home_.WriteFile("src/p/tarnwick-plugin.json",
                  R"({"apiVersion":"tarnwick/plugin/v2","name":"p","version":"1.0.0",)"
                  R"("contributes":{"hooks":{"PreToolUse":[{"match":"bash","command":"bin/check"}]},)"
                  R"("mcpServers":{"docs":{"command":"node","args":["docs.js"]}}}})");
  Sh("git init -q --bare --initial-branch=main '" + repos + "/o/p.git'");
  Sh("git -C '" + work + "' init -q -b main && git -C '" + work + "' add -A && git -C '" + work +
     "' -c user.name=t -c user.email=t@t.test commit -q -m one && git -C '" + work + "' push -q '" + repos +
     "/o/p.git' HEAD:main 2>&1");
  const std::string commit = Sh("git -C '" + work + "' rev-parse HEAD");
  testing::ScopedEnv clone("TARNWICK_GITHUB_CLONE_URL", "file://" + repos);
  testing::ScopedEnv raw("TARNWICK_GITHUB_RAW_URL", server_.url() + "/raw");
  testing::ScopedEnv api("TARNWICK_GITHUB_API_URL", server_.url() + "/api");
  testing::ScopedEnv tmpdir("TMPDIR", tmp);

  const size_t first = server_.request_count();
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_1", "install_source", R"({"source":"https://github.com/o/p","kind":"plugin","apply":true})"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Installed."), "[DONE]"})));
  Outcome o = Run({"run", "--output-format", "json", "Install the plug-in in github.com/o/p"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(server_.request_count(), first + 2) << o.err;
  json::Value body = Body(first + 1);
  auto msgs = body.Find("messages");
  ASSERT_TRUE(msgs);
  const std::string result = Str(msgs->At(msgs->size() - 1), "content");
  auto parsed = json::Value::Parse(result);
  ASSERT_TRUE(parsed.ok()) << result;
  EXPECT_EQ(Str(*parsed, "status"), "done") << result;
  const json::Value action = parsed->Find("actions")->At(0);
  EXPECT_EQ(Str(action, "riskLevel"), "high") << result;
  EXPECT_EQ(Str(action, "commit"), commit) << result;
  EXPECT_NE(result.find("registers shell hooks"), std::string::npos) << result;
  EXPECT_NE(result.find("adds MCP servers"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("hookCount":1)"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("toolCount":1)"), std::string::npos) << result;

  EXPECT_TRUE(fs::exists(home_.Join("home/.tarnwick/plugins/p/tarnwick-plugin.json")));
  const std::string list = home_.ReadFile("home/.tarnwick/plugin-packages.json");
  EXPECT_NE(list.find(R"("commit": ")" + commit + "\""), std::string::npos) << list;
  for (const auto& e : fs::directory_iterator(tmp)) {
    EXPECT_FALSE(HasPrefix(e.path().filename().string(), "tarnwick-plugin-")) << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace tw::e2e

// `tarnwick doctor capabilities`: the report of a real workspace through the
// built program, with no byte of the machine's paths in it, the exit status
// of a broken configuration, and the live probe that leaves nothing running
// and never starts a project server the user has not approved.

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "harness.h"
#include "testing/mcp/peers.h"

namespace tw {
namespace {

using namespace e2e;

// Whether a process of this user runs with the environment entry.
bool ProcessWithEnv(const std::string& entry) {
  // Walks /proc and compares whole entries, so "A=1" does not match a process that has "A=12".
  bool found = false;
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    // Only names that start with a digit are process directories.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process that has ended or may not be read gives an empty text, which matches nothing.
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // Entries in environ are separated by NUL bytes. The separator is built with a length because
    // a plain "\0" literal would convert to an empty string.
    for (const std::string& v : Split(s.str(), std::string(1, '\0'))) found |= v == entry;
  }
  ::closedir(d);
  return found;
}

// The member of an object, or a null value.
json::Value M(const json::Value& v, std::string_view key) {
  std::optional<json::Value> f = v.Find(key);
  return f ? *f : json::Value();
}
// Gives -1 for anything that is not an integer, a value no count can have, so a missing counter
// fails its comparison instead of stopping the test.
int64_t I(const json::Value& v) {
  Result<int64_t> n = v.AsInt64();
  return n.ok() ? *n : -1;
}

class DoctorCapabilitiesE2E : public RunE2E {
 protected:
  // Puts the tables right before the first [[providers]] header. The text must end in a newline,
  // or that header would join its last line; without such a header in the file, insert throws.
  void AddUserPlugins(const std::string& tables) {
    const std::string path = home_.Join("home/.tarnwick/config.toml");
    std::string text = home_.ReadFile("home/.tarnwick/config.toml");
    const size_t at = text.find("[[providers]]");
    text.insert(at, tables);
    home_.WriteFile("home/.tarnwick/config.toml", text, 0600);
  }
  // Fills the workspace with one instruction file, one skill, one command and one hook; the counts
  // of 1 in the report test rest on this. The directories come first because ofstream creates
  // none.
  void Workspace() {
    std::filesystem::create_directories(ws_ + "/.tarnwick/skills/x");
    std::filesystem::create_directories(ws_ + "/.tarnwick/commands");
    std::ofstream(ws_ + "/AGENTS.md") << "Be brief.\n";
    std::ofstream(ws_ + "/.tarnwick/skills/x/SKILL.md") << "---\nname: x\ndescription: the x skill\n---\nDo x.\n";
    std::ofstream(ws_ + "/.tarnwick/commands/review.md") << "---\ndescription: review\n---\nReview $ARGUMENTS\n";
    // The hook's command holds both the workspace path and a made-up token, so a report that
    // printed it unchanged would fail two checks.
    std::ofstream(ws_ + "/.tarnwick/settings.json")
        << R"({"hooks":{"PreToolUse":[{"match":"bash","command":")" << ws_ << R"(/guard.sh --token sk-hook-1"}]}})";
  }
};

TEST_F(DoctorCapabilitiesE2E, ReportsTheWorkspaceWithoutItsPaths) {
  Workspace();
  // With the hook's token this plants four made-up secrets, each in a different place: hook
  // command, server command line, environment and header.
  AddUserPlugins("[[plugins]]\nname = \"srv\"\ncommand = \"" + ws_ +
                 "/bin/srv --api-key sk-arg-2\"\n[plugins.env]\nAPI_TOKEN = \"sk-env-3\"\n"
                 "[plugins.headers]\nAuthorization = \"Bearer sk-head-4\"\n");
  const Outcome o = Run({"doctor", "capabilities", "--json"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(HasPrefix(o.out, "{\n  \"schema_version\": 1,\n")) << o.out;
  EXPECT_EQ(o.out.find(ws_), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(home_.path()), std::string::npos) << o.out;
  for (const char* secret : {"sk-hook-1", "sk-arg-2", "sk-env-3", "sk-head-4"}) {
    EXPECT_EQ(o.out.find(secret), std::string::npos) << secret;
  }
  Result<json::Value> v = json::Value::Parse(o.out);
  ASSERT_TRUE(v.ok()) << o.out;
  EXPECT_EQ(M(*v, "root").AsString(), "<workspace>");
  EXPECT_EQ(I(M(M(*v, "summary"), "instructions")), 1);
  EXPECT_EQ(I(M(M(*v, "summary"), "hooks")), 1);
  EXPECT_EQ(I(M(M(*v, "summary"), "commands")), 1);
  EXPECT_EQ(I(M(M(*v, "summary"), "mcp_servers")), 1);
  EXPECT_NE(o.out.find("\"\\u003cworkspace\\u003e/.tarnwick/skills/x/SKILL.md\""), std::string::npos) << o.out;

  // The same workspace in the text form, which has to hide the path as well.
  const Outcome text = Run({"doctor", "capabilities"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.find(ws_), std::string::npos) << text.out;
  EXPECT_TRUE(
      HasPrefix(text.out, "tarnwick doctor capabilities\nroot: <workspace>  live: false  schema: 1\n\nSummary\n"))
      << text.out;
  for (const char* line :
       {"\nInstructions (1)\n  1. [project depth=0] <workspace>/AGENTS.md (applies to <workspace>)\n",
        "\n  - x [winner] <workspace>/.tarnwick/skills/x/SKILL.md\n", "\nHooks (project_defines=true entries=1)\n",
        "\nMCP (1)\n  - srv transport=stdio "}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }

  // A session that does not exist ends with 1, an unknown flag with 2.
  const Outcome other = Run({"doctor", "session", "b1"});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "error: session not found: b1\n");
  EXPECT_EQ(Run({"doctor", "capabilities", "--bogus"}).code, 2);
}

TEST_F(DoctorCapabilitiesE2E, ABrokenConfigurationExitsOne) {
  Workspace();
  const std::string outside = home_.Join("outside.toml");
  std::ofstream(outside) << "model = \"m\"\n";
  // The project's configuration is a link to a file under home_, outside the workspace; the
  // expected outcome is config.load_failed and exit status 1.
  std::filesystem::create_symlink(outside, ws_ + "/tarnwick.toml");
  const Outcome o = Run({"doctor", "capabilities", "--json"});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("\"code\": \"config.load_failed\""), std::string::npos) << o.out;
  // The error report must not give away the link's place or its target either.
  EXPECT_EQ(o.out.find(ws_), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(home_.path()), std::string::npos) << o.out;
}

TEST_F(DoctorCapabilitiesE2E, LiveProbeListsToolsLeavesNoChildAndSkipsUnapprovedProjectServers) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  // The entry carries the workspace path, which ties it to this test's server; the same name and
  // value go into the plugin's environment below.
  const std::string mark = "TW_DOCTOR_PROBE_MARK=" + ws_;
  AddUserPlugins("[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"" + script +
                 "\", \"stdio\"]\n[plugins.env]\nTW_DOCTOR_PROBE_MARK = \"" + ws_ + "\"\n");
  const std::string marker = home_.Join("mk.probe");
  // If this project server were started, its shell would create the marker file, so the missing
  // file shows that it never ran.
  std::ofstream(ws_ + "/.mcp.json") << R"({"mcpServers":{"proj":{"command":"sh","args":["-c","touch )" << marker
                                    << R"("]}}})";
  const Outcome o = Run({"doctor", "capabilities", "--json", "--live"});
  Result<json::Value> v = json::Value::Parse(o.out);
  ASSERT_TRUE(v.ok()) << o.out << o.err;
  // All three start as false, so a server absent from the list fails the test just like one with
  // the wrong status.
  bool probed = false, echo = false, approval = false;
  for (const json::Value& s : M(M(*v, "mcp"), "servers").Elements()) {
    if (M(s, "name").AsString() == "everything") {
      probed = M(s, "runtime_status").AsString() == "probed";
      for (const json::Value& t : M(s, "tools").Elements()) echo |= M(t, "name").AsString() == "echo";
    }
    if (M(s, "name").AsString() == "proj") approval = M(s, "runtime_status").AsString() == "needs_approval";
  }
  EXPECT_TRUE(probed) << o.out;
  EXPECT_TRUE(echo) << o.out;
  EXPECT_TRUE(approval) << o.out;
  EXPECT_NE(o.out.find("\"code\": \"mcp.launch_approval_required\""), std::string::npos) << o.out;
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Checked after Run has returned, when the server started for the probe must be gone.
  EXPECT_FALSE(ProcessWithEnv(mark)) << "the probe left its server running";
  EXPECT_EQ(o.out.find(ws_), std::string::npos) << o.out;
  // A server that waits for approval is reported but does not turn the exit status into a failure.
  EXPECT_EQ(o.code, 0) << o.out << o.err;
}

}  // namespace
}  // namespace tw

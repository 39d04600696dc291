// `tarnwick mcp` from a shell: the built program in a temporary home, real
// MCP servers from testing/mcp-peers probed before anything is saved, the
// exact split of standard output and standard error and the exit statuses.

#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "harness.h"
#include "testing/mcp/peers.h"

namespace tw::e2e {
namespace {

class MCPCLIE2E : public RunE2E {
 protected:
  std::string UserConfig() const { return home_.ReadFile("home/.tarnwick/config.toml"); }
  // The number of tools the server lists, read from its own answer.
  static int ToolCountIn(const std::string& added) {
    const std::string tail = " — ready with ";
    const size_t at = added.find(tail);
    return at == std::string::npos ? -1 : std::atoi(added.c_str() + at + tail.size());
  }
};

TEST_F(MCPCLIE2E, UsageAndUnknownVerbs) {
  Outcome bare = Run({"mcp"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, "");
  const std::vector<std::string> lines = Split(bare.out, "\n");
  ASSERT_EQ(lines.size(), 43u);  // 42 lines and the final break
  EXPECT_EQ(lines[2], "Usage:");
  Outcome help = Run({"mcp", "help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, bare.out);
  Outcome upper = Run({"mcp", "LIST"});
  EXPECT_EQ(upper.code, 2);
  EXPECT_EQ(upper.err, "unknown mcp subcommand \"LIST\"\n\n");
  EXPECT_EQ(upper.out, bare.out);
  Outcome empty = Run({"mcp", "list"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "no MCP servers configured\n");
  EXPECT_EQ(empty.err, "");
}

TEST_F(MCPCLIE2E, AddProbesTheRealServerThenListGetRemove) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-filesystem");
  Outcome add = Run({"mcp", "add", "fs", "--env", "MY_TOKEN=s3cret", "node", script, ws_});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.err, "");
  const int tools = ToolCountIn(add.out);
  EXPECT_GT(tools, 0) << add.out;
  EXPECT_EQ(add.out, "added MCP server \"fs\" — ready with " + std::to_string(tools) + " tools\n");
  const std::string saved = UserConfig();
  EXPECT_NE(saved.find("base_url    = \"" + server_.url() + "/v1\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("[[plugins]]\nname    = \"fs\"\n"), std::string::npos) << saved;

  Outcome list = Run({"mcp", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("fs               (stdio) [enabled]  MY_TOKEN=\u2026 node " + script)) << list.out;
  EXPECT_EQ(list.out.find("s3cret"), std::string::npos) << list.out;

  Outcome get = Run({"mcp", "get", "fs"});
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_NE(get.out.find("\nenv:\n  MY_TOKEN=<redacted>\n"), std::string::npos) << get.out;
  EXPECT_EQ(get.out.find("s3cret"), std::string::npos) << get.out;

  Outcome rm = Run({"mcp", "remove", "fs"});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "removed MCP server \"fs\"\n");
  Outcome rm2 = Run({"mcp", "remove", "fs"});
  EXPECT_EQ(rm2.code, 1);
  EXPECT_EQ(rm2.out, "");
  EXPECT_EQ(rm2.err, "no MCP server named \"fs\" in config\n");
}

TEST_F(MCPCLIE2E, AServerThatExitsAtOnceIsNotAdded) {
  const std::string before = UserConfig();
  Outcome bad = Run({"mcp", "add", "bad", "--", "/bin/sh", "-c", "exit 0"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("MCP server \"bad\" was not added: ")) << bad.err;
  EXPECT_EQ(UserConfig(), before);
}

TEST_F(MCPCLIE2E, UpdateProbesEverythingAgain) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[[plugins]]\nname = \"ev\"\ncommand = \"node\"\nargs = [" << json::Quote(script) << "]\n";
  const std::string before = UserConfig();
  Outcome upd = Run({"mcp", "update", "ev"});
  ASSERT_EQ(upd.code, 0) << upd.err;
  EXPECT_TRUE(upd.out.starts_with("updated MCP server \"ev\" — candidate handshake passed with ")) << upd.out;
  EXPECT_EQ(UserConfig(), before);
}

}  // namespace
}  // namespace tw::e2e

// The add grammar of MCP servers, and the chat's "/mcp" words and import
// picker over a cc-switch database made with the real sqlite3.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/path.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/mcp_add.h"
#include "proc/command.h"
#include "termtext/termtext.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw::cli::chat {
namespace {

TEST(MCPAddGrammar, Forms) {
  // Members a row leaves out are empty, and the loop compares all of them, so a short row also
  // asserts that no arguments, environment or headers were parsed. A server started by a command
  // has an empty type.
  struct Case {
    std::string line;
    std::string name, type, command, url;
    std::vector<std::string> args;
    std::map<std::string, std::string> env, headers;
  };
  // Two rules to notice in the rows. The last URL flag wins: "--http=... --sse ..." yields type
  // "sse" and the second URL. Flags belong to the grammar only up to the command: in "s --env K=V
  // node s.js --env K=V" the first pair becomes the environment and the second stays in the
  // arguments.
  const std::vector<Case> cases = {
      {"https://www.Example.com/mcp", "example", "http", "", "https://www.Example.com/mcp"},
      {"https://mcp.stripe.com --header Authorization=Bearer",
       "mcp",
       "http",
       "",
       "https://mcp.stripe.com",
       {},
       {},
       {{"Authorization", "Bearer"}}},
      {"http://[::1]:8080/mcp", "1", "http", "", "http://[::1]:8080/mcp"},
      {"https:///mcp", "remote-mcp", "http", "", "https:///mcp"},
      {"fs npx -y @modelcontextprotocol/server-filesystem .",
       "fs",
       "",
       "npx",
       "",
       {"-y", "@modelcontextprotocol/server-filesystem", "."}},
      {"-- npx -y @modelcontextprotocol/server-filesystem .",
       "server-filesystem",
       "",
       "npx",
       "",
       {"-y", "@modelcontextprotocol/server-filesystem", "."}},
      {"-- npx -y some-server@latest", "some-server", "", "npx", "", {"-y", "some-server@latest"}},
      {"-- python3 -m mcp_server_time", "mcp-server-time", "", "python3", "", {"-m", "mcp_server_time"}},
      {"-- node ./dist/index.js", "index", "", "node", "", {"./dist/index.js"}},
      {"-- npx", "mcp-server", "", "npx", ""},
      {"-- uv run", "mcp-server", "", "uv", "", {"run"}},
      {"-- docker run -i --rm image", "docker", "", "docker", "", {"run", "-i", "--rm", "image"}},
      {"s --env K=V node s.js --env K=V", "s", "", "node", "", {"s.js", "--env", "K=V"}, {{"K", "V"}}},
      {"s --env K= node", "s", "", "node", "", {}, {{"K", ""}}},
      {"r --http=https://a.example/mcp --sse https://b.example/sse", "r", "sse", "", "https://b.example/sse"},
      {"r --streamable-http https://a.example/mcp", "r", "http", "", "https://a.example/mcp"},
      {"n -- node a.js --x", "n", "", "node", "", {"a.js", "--x"}},
      {"m --env K=V -- node s.js --env X=Y", "m", "", "node", "", {"s.js", "--env", "X=Y"}, {{"K", "V"}}},
      {"m --env=K=V --env L=W -- -dash", "m", "", "-dash", "", {}, {{"K", "V"}, {"L", "W"}}},
  };
  for (const Case& c : cases) {
    Result<config::PluginEntry> e = parseMCPAdd(tokenizeArgs(c.line));
    // Has to be fatal, since the checks below dereference the result.
    ASSERT_TRUE(e.ok()) << c.line << ": " << e.error().Message();
    EXPECT_EQ(e->name, c.name) << c.line;
    EXPECT_EQ(e->type, c.type) << c.line;
    EXPECT_EQ(e->command, c.command) << c.line;
    EXPECT_EQ(e->url, c.url) << c.line;
    EXPECT_EQ(e->args, c.args) << c.line;
    EXPECT_EQ(e->env, c.env) << c.line;
    EXPECT_EQ(e->headers, c.headers) << c.line;
  }
}

// Compares whole messages, because the chat shows them to the user as they are, prefix included.
TEST(MCPAddGrammar, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "mcp add: missing server name, command, or URL"},
      {"--", "mcp add: -- requires a command argv"},
      {"n --", "mcp add: -- requires a command argv"},
      {"-x node", "mcp add: first argument must be the server name, got \"-x\""},
      {"n --env K node", "mcp add: --env expects KEY=VALUE, got \"K\""},
      {"n --header =v", "mcp add: --header expects KEY=VALUE, got \"=v\""},
      {"n --env", "mcp add: --env needs a value"},
      {"n --nope node", "mcp add: unknown flag \"--nope\""},
      {"n --env K=V --", "mcp add: -- requires a command argv"},
      {"n --http https://a.example node", "mcp add: specify a command OR a --http/--sse URL, not both"},
      {"n", "mcp add: need a command (stdio) or a --http/--sse URL"},
  };
  for (const auto& [line, want] : cases) {
    Result<config::PluginEntry> e = parseMCPAdd(tokenizeArgs(line));
    ASSERT_FALSE(e.ok()) << line;
    EXPECT_EQ(e.error().Message(), want) << line;
  }
  // Lower-casing gives "my_server..v2" between the outer dashes; "_" turns into "-", the two dots
  // collapse into a single "-", and the blanks and dashes at the ends are dropped.
  EXPECT_EQ(sanitizeMCPName("  --My_Server..v2--  "), "my-server-v2");
}

// Styling is stripped so that the tests can compare plain text. An empty transcript gives "",
// which makes a missing answer fail as a mismatch rather than crash.
std::string LastBlock(const chatTUI& chat) {
  return chat.transcript.empty() ? "" : termtext::Strip(chat.transcript.back());
}

class MCPChat : public ::testing::Test {
 protected:
  // Gives the chat a size before any test renders. At 100 columns a picker row, with its name
  // padded to 34, fits on one line.
  void SetUp() override { chat.Update(tui::WindowSizeMsg{100, 30}); }
  // Goes through the composer like a typed line. The returned command is dropped and not run, so
  // the tests can only see what the chat answers at once.
  void Submit(std::string_view text) {
    chat.input.SetValue(text);
    (void)chat.submitComposer();
  }
  // Leave text empty for keys that type nothing. The picker prefers text to key, so a real space
  // bar is Key("space", " ").
  void Key(std::string k, std::string text = "") {
    tui::KeyMsg m;
    m.key = std::move(k);
    m.text = std::move(text);
    (void)chat.Update(tui::Msg(m));
  }
  // ~/.cc-switch/cc-switch.db with these rows switched on.
  void Database(const std::vector<std::pair<std::string, std::string>>& rows) {
    const std::string dir = JoinPath(home.home(), ".cc-switch");
    ::mkdir(dir.c_str(), 0700);
    std::string sql = "CREATE TABLE mcp_servers (id TEXT, name TEXT, server_config TEXT, enabled_tarnwick INTEGER);";
    // The values are pasted into the SQL as they are, so a row must not contain a single quote.
    // The id doubles as the name, and the last column is 1 for each row.
    for (const auto& [id, cfg] : rows)
      sql += "INSERT INTO mcp_servers VALUES ('" + id + "', '" + id + "', '" + cfg + "', 1);";
    // Runs the sqlite3 program, which the machine running the tests must have.
    proc::Cmd cmd = proc::Command("sqlite3", {JoinPath(dir, "cc-switch.db"), sql});
    // A fatal assertion in a helper ends only the helper, not the test that called it; the test
    // therefore still has to check that the picker opened.
    ASSERT_TRUE(cmd.Output().ok());
  }
  // Declared before chat so that the temporary home is set up before the chat is constructed and
  // is removed only after the chat is destroyed.
  testing::TempHome home;
  chatTUI chat;
};

// These lines are answered without reaching a server: the usage and grammar errors come before the
// test for a controller. The "LIST" row pins that subcommands are case-sensitive.
TEST_F(MCPChat, WordsAnswerInPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/mcp list", "no MCP servers configured \xe2\x80\x94 add a [[plugins]] entry in tarnwick.toml"},
      {"/mcp ls", "no MCP servers configured \xe2\x80\x94 add a [[plugins]] entry in tarnwick.toml"},
      {"/mcp connect", "usage: /mcp connect <name>"},
      {"/mcp remove", "usage: /mcp remove <name>"},
      {"/mcp rm", "usage: /mcp remove <name>"},
      {"/mcp add fs --env K node", "mcp add: --env expects KEY=VALUE, got \"K\""},
      {"/mcp LIST",
       "unknown /mcp subcommand LIST \xe2\x80\x94 try: /mcp, /mcp list, /mcp show, /mcp add, "
       "/mcp connect, /mcp import, /mcp remove"},
  };
  for (const auto& [line, want] : cases) {
    Submit(line);
    EXPECT_EQ(LastBlock(chat), "  \xc2\xb7 " + want) << line;
  }
  // The pending connection is faked by inserting the name. Both commands must then answer with the
  // waiting notice, not with "controller not ready".
  chat.mcpConnecting.insert("slow");
  Submit("/mcp connect slow");
  EXPECT_EQ(LastBlock(chat), "  \xc2\xb7 mcp: still connecting slow \xe2\x80\x94 try again when it finishes");
  Submit("/mcp remove slow");
  EXPECT_EQ(LastBlock(chat), "  \xc2\xb7 mcp: still connecting slow \xe2\x80\x94 try again when it finishes");
}

TEST_F(MCPChat, ImportPickerWithoutCandidates) {
  // The data home is moved (TARNWICK_HOME): nothing to import.
  Submit("/mcp import");
  EXPECT_EQ(LastBlock(chat), "  \xc2\xb7 mcp import: no candidates found");
  EXPECT_FALSE(chat.mcpImport);
  testing::ScopedEnv moved("TARNWICK_HOME", "");
  Submit("/mcp import");
  // No database was made in this test, so the lookup now fails at stat. The user must see that
  // error and not the notice about missing candidates. Only the start is compared, since the rest
  // holds a path that varies.
  EXPECT_TRUE(HasPrefix(LastBlock(chat), "  \xc2\xb7 mcp import: stat ")) << LastBlock(chat);
}

TEST_F(MCPChat, ImportPickerTicksAndKeys) {
  testing::ScopedEnv moved("TARNWICK_HOME", "");
  // One row for each outcome: a plain command is ticked, a remote server with a header is not, and
  // a command with an environment is ticked but also carries the "auth/env" reason.
  Database({{"aaa-fs", R"({"command":"node","args":["fs.js"]})"},
            {"bbb-old", R"({"type":"http","url":"https://old.example/mcp","headers":{"Authorization":"x"}})"},
            {"ccc-context7", R"({"command":"node","env":{"KEY":"v"}})"}});
  Submit("/mcp import");
  ASSERT_TRUE(chat.mcpImport) << LastBlock(chat);
  // While the picker is open it takes the place of the composer; the last line of this test checks
  // that the composer returns.
  EXPECT_TRUE(chat.hideComposer());
  const std::vector<std::string> rows = Split(termtext::Strip(chat.renderMCPImport()), "\n");
  const std::string panel = Join(rows, "\n");
  EXPECT_NE(panel.find("Import MCP from cc-switch"), std::string::npos) << panel;
  EXPECT_NE(panel.find("Space select \xc2\xb7 Enter import \xc2\xb7 Esc cancel"), std::string::npos) << panel;
  // The padding is 34 minus the name's width, here 28 blanks, followed by one separating blank.
  // The mark in front shows that the cursor starts on the first row.
  EXPECT_NE(panel.find("\xe2\x80\xba [x] aaa-fs" + std::string(34 - 6, ' ') + " recommended"), std::string::npos)
      << panel;
  EXPECT_NE(panel.find("  [ ] bbb-old" + std::string(34 - 7, ' ') + " auth/env"), std::string::npos) << panel;
  EXPECT_NE(panel.find("  [x] ccc-context7" + std::string(34 - 12, ' ') + " recommended, auth/env"), std::string::npos)
      << panel;
  // Untick everything: "enter" imports nothing.
  Key("space", " ");
  // The first row has just been unticked. "down" and "j" lead to the third row, the second "j"
  // stays there, and the next blank unticks it. The middle row was never ticked, so nothing
  // remains selected.
  Key("down");
  Key("j");
  Key("j");  // stops at the last row
  Key("space", " ");
  Key("x", "x");  // ignored
  ASSERT_TRUE(chat.mcpImport);
  Key("enter");
  // The picker closes even though nothing was chosen; the notice is the only result.
  EXPECT_FALSE(chat.mcpImport);
  EXPECT_EQ(LastBlock(chat), "  \xc2\xb7 mcp import: nothing selected");
  // Esc closes without importing.
  Submit("/mcp import");
  // Each opening reads the database again and makes a new picker, so the ticks removed above do
  // not carry over.
  ASSERT_TRUE(chat.mcpImport);
  Key("esc");
  EXPECT_FALSE(chat.mcpImport);
  Submit("/mcp import");
  ASSERT_TRUE(chat.mcpImport);
  Key("ctrl+c");
  EXPECT_FALSE(chat.mcpImport);
  EXPECT_FALSE(chat.hideComposer());
}

}  // namespace
}  // namespace tw::cli::chat

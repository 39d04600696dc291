// `tarnwick mcp` in process: a temporary home and workspace, the real
// configuration files and activation store, the readiness probe replaced
// where a test needs a server that answers (the end-to-end tests start real
// servers).

#include "cli/mcp_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// One finished run: the status and what each stream received. The code starts at -1, which is none
// of the documented statuses 0, 1 and 2, so a result that was never filled in cannot match an
// expectation.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads back what a command wrote to a temporary stream. The flush pushes out buffered text and
// the rewind goes back to the start; without the rewind the read would begin at the end and find
// nothing. A text of 5000 bytes arrives as 4096, then 904, and the next read of 0 ends the loop.
// The stream is closed here, so the caller must not use it again.
std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Two pieces of process-wide state change for each test, the working directory and the global
// probe; SetUp saves both and TearDown puts them back, so the tests do not depend on their order.
class MCPCommandTest : public ::testing::Test {
 protected:
  // The old directory is saved before anything moves, since TearDown returns to it. The
  // placeholder file gives chdir a workspace directory to enter, and from then on the search for a
  // workspace root starts inside the temporary tree.
  void SetUp() override {
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    ws_ = home_.Join("ws");
    home_.WriteFile("ws/.keep", "");
    ASSERT_EQ(::chdir(ws_.c_str()), 0);
    saved_probe_ = probeMCPReadiness;
    probeMCPReadiness = [this](const config::PluginEntry& e) {
      ++probes_;
      probed_ = e;
      return std::pair<plugin::MCPInstallResult, Error>(result_, result_err_);
    };
  }
  // The probe goes back first, so a failing chdir cannot leave the global pointing into a
  // destroyed fixture. Leaving the workspace happens while home_ still exists.
  void TearDown() override {
    probeMCPReadiness = saved_probe_;
    ASSERT_EQ(::chdir(cwd_), 0);
  }

  // Takes the words after `tarnwick mcp`. Each run has its own pair of streams, so a test can tell
  // results from error lines and sees nothing of an earlier run.
  Ran Run(const std::vector<std::string>& words) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Ran r;
    r.code = mcpCommand(words, out, err);
    r.out = drain(out);
    r.err = drain(err);
    return r;
  }
  // The user's file ("" while there is none).
  std::string UserConfig() const {
    std::ifstream in(home_.Join("home/.tarnwick/config.toml"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempHome home_;
  std::string ws_;
  char cwd_[4096] = {};
  MCPReadinessProbe saved_probe_;
  // In order: Name, State, ToolCount, Action, Message. By default the probe meets a ready server
  // with 3 tools and no error.
  plugin::MCPInstallResult result_{"", "ready", 3, "none", ""};
  Error result_err_;
  // A count that stays the same shows that a command was refused before it reached the probe.
  int probes_ = 0;
  config::PluginEntry probed_;
};

TEST_F(MCPCommandTest, UsageHasItsFortyFiveLinesAndTheNotesColumn) {
  const std::string& u = mcpUsageText();
  ASSERT_TRUE(u.ends_with("available.\n"));
  // The final line break is cut off first; otherwise the split would yield an empty last piece and
  // the count would be one too high.
  const std::vector<std::string> lines = Split(u.substr(0, u.size() - 1), "\n");
  ASSERT_EQ(lines.size(), 45u);
  EXPECT_EQ(lines[0], "Manage MCP servers (global installs use config.toml; project entries stay in project config).");
  // The search starts at 2 to skip the line's own indent, finds the first gap of two spaces after
  // the command, and then the first character behind it: the start of the note, which must be at
  // index 53.
  for (size_t i : {6u, 8u, 9u}) {
    const size_t at = lines[i].find_first_not_of(' ', lines[i].find("  ", 2));
    EXPECT_EQ(at, 53u) << lines[i];
  }
  EXPECT_EQ(lines[15], "  tarnwick mcp auth <name>                          remote OAuth (opens browser)");
  EXPECT_TRUE(lines[9].starts_with("  tarnwick mcp add https://")) << lines[9];
  EXPECT_TRUE(lines[9].ends_with("/mcp       remote HTTP")) << lines[9];
  EXPECT_TRUE(lines[28].ends_with(" --header \"Authorization=Bearer $STRIPE_KEY\"")) << lines[28];
  for (size_t i : {1u, 20u, 25u, 29u, 35u}) EXPECT_EQ(lines[i], "") << i;
}

TEST_F(MCPCommandTest, DispatchSplitsOutputAndStatus) {
  struct Case {
    std::vector<std::string> words;
    int code;
    bool usage_out;
    std::string err;
  };
  // Status 2 stands for words the command cannot use, 1 for a well-formed request that names an
  // unknown server. "LIST" shows that subcommands are case-sensitive, " nope " that a name is
  // trimmed before it is looked up and quoted. Usage goes to out even for an unknown subcommand,
  // while its error line still goes to err.
  const std::vector<Case> cases = {
      {{}, 2, true, ""},
      {{"help"}, 0, true, ""},
      {{"-h"}, 0, true, ""},
      {{"--help"}, 0, true, ""},
      {{"LIST"}, 2, true, "unknown mcp subcommand \"LIST\"\n\n"},
      {{"get"}, 2, false, "usage: tarnwick mcp get <name>\n"},
      {{"remove"}, 2, false, "usage: tarnwick mcp remove <name>\n"},
      {{"rm"}, 2, false, "usage: tarnwick mcp remove <name>\n"},
      {{"enable"}, 2, false, "usage: tarnwick mcp enable <name>\n"},
      {{"disable"}, 2, false, "usage: tarnwick mcp disable <name>\n"},
      {{"retry"}, 2, false, "usage: tarnwick mcp retry <name>\n"},
      {{"update"}, 2, false, "usage: tarnwick mcp update <name>\n"},
      {{"add"}, 2, false, "mcp add: missing server name, command, or URL\n"},
      {{"add", "x", "--env", "K"}, 2, false, "mcp add: --env expects KEY=VALUE, got \"K\"\n"},
      {{"get", "nope"}, 1, false, "no MCP server named \"nope\" in config\n"},
      {{"remove", "nope"}, 1, false, "no MCP server named \"nope\" in config\n"},
      {{"enable", " nope "}, 1, false, "no MCP server named \"nope\" in config\n"},
      {{"update", "nope"}, 1, false, "no MCP server named \"nope\" in config\n"},
      {{"browse", "--limit", "0"}, 2, false, "mcp browse: --limit must be between 1 and 100\n"},
      {{"search", "a", "b"}, 2, false, "mcp browse: provide at most one search query\n"},
      {{"install"}, 2, false, "usage: tarnwick mcp install <registry-name> [--as <local-name>]\n"},
      {{"install", "x", "--as"}, 2, false, "mcp install: --as needs a local name\n"},
  };
  const std::string before = UserConfig();
  for (const Case& c : cases) {
    const std::string label = c.words.empty() ? "(none)" : Join(c.words, " ");
    Ran r = Run(c.words);
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, c.usage_out ? mcpUsageText() : "") << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  // None of the refused commands may have started a server or touched the user's file.
  EXPECT_EQ(probes_, 0);
  EXPECT_EQ(UserConfig(), before);
}

// One server's life from adding to removal. The steps build on each other: each expectation relies
// on the configuration the earlier runs left behind.
TEST_F(MCPCommandTest, AddListGetRemove) {
  Ran empty = Run({"list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "no MCP servers configured\n");

  // Differs from the default 3, so the message below must take its count from the probe's result.
  result_.ToolCount = 14;
  Ran add = Run({"add", "fs", "--env", "MY_TOKEN=s3cret", "node", "srv.js", "/tmp"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "added MCP server \"fs\" — ready with 14 tools\n");
  EXPECT_EQ(add.err, "");
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(probed_.name, "fs");
  const std::string saved = UserConfig();
  EXPECT_NE(saved.find("fs"), std::string::npos) << saved;

  Ran list = Run({"ls"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "fs               (stdio) [enabled]  MY_TOKEN=\u2026 node srv.js /tmp\n");
  EXPECT_EQ(list.out.find("s3cret"), std::string::npos) << list.out;

  Ran get = Run({"get", "fs"});
  ASSERT_EQ(get.code, 0) << get.err;
  // Each further argument gets its own line, indented under the first. The token is hidden because
  // of its key.
  EXPECT_EQ(get.out, "name: fs\ntype: stdio\ncommand: node\nargs: srv.js\n      /tmp\nenv:\n  MY_TOKEN=<redacted>\n");

  Ran again = Run({"add", "fs", "--", "node", "other.js"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "MCP server \"fs\" is already configured; remove it first or choose another name\n");
  EXPECT_EQ(probes_, 1);  // refused before anything starts
  EXPECT_EQ(UserConfig(), saved);

  Ran off = Run({"disable", "fs"});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.out, "disabled MCP server \"fs\" — tools removed from the catalog; authorization retained\n");
  EXPECT_NE(Run({"list"}).out.find("(stdio) [disabled]  "), std::string::npos);
  // Here retry acts on a disabled server, and its message is that of enabling.
  Ran on = Run({"retry", "fs"});
  EXPECT_EQ(on.code, 0);
  EXPECT_EQ(on.out, "enabled MCP server \"fs\" — tools restore from cache; process starts on first call\n");

  Ran rm = Run({"remove", "fs"});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "removed MCP server \"fs\"\n");
  Ran rm2 = Run({"rm", "fs"});
  EXPECT_EQ(rm2.code, 1);
  EXPECT_EQ(rm2.err, "no MCP server named \"fs\" in config\n");
  EXPECT_EQ(Run({"list"}).out, "no MCP servers configured\n");
}

TEST_F(MCPCommandTest, AFailedProbeWritesNothingAndAuthenticationStillSaves) {
  // A file holding only a comment makes an unwanted rewrite visible: the bytes must be the same
  // after the failed add.
  home_.WriteFile("home/.tarnwick/config.toml", "# mine\n", 0600);
  result_ = {"bad", "issue", 0, "retry", "MCP server exited during start"};
  result_err_ = Error::New("exited");
  Ran bad = Run({"add", "bad", "--", "/bin/false"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "MCP server \"bad\" was not added: MCP server exited during start\n");
  EXPECT_EQ(UserConfig(), "# mine\n");

  Ran upd = Run({"update", "none"});
  EXPECT_EQ(upd.code, 1);

  result_ = {"remote", "action_required", 0, "authenticate", "sign in"};
  Ran auth = Run({"add", "https://www.remote.example/mcp"});
  ASSERT_EQ(auth.code, 0) << auth.err;
  EXPECT_EQ(auth.out,
            "added MCP server \"remote\" — authentication required; sign in with `tarnwick mcp auth remote`\n");
  Ran get = Run({"get", "remote"});
  EXPECT_EQ(get.out, "name: remote\ntype: http\nurl: https://www.remote.example/mcp\n");

  // The same answer that let the add through stops an update, which needs a completed handshake.
  Ran failed_update = Run({"update", "remote"});
  EXPECT_EQ(failed_update.code, 1);
  EXPECT_EQ(failed_update.err, "MCP update for \"remote\" was not applied: sign in\n");
  result_ = {"remote", "ready", 2, "none", ""};
  result_err_ = Error();
  Ran ok_update = Run({"update", "remote"});
  EXPECT_EQ(ok_update.code, 0);
  EXPECT_EQ(ok_update.out,
            "updated MCP server \"remote\" — candidate handshake passed with 2 tools; cached schema switched "
            "atomically\n");
}

TEST_F(MCPCommandTest, GetRedactsHeadersAndURLSecrets) {
  // In TOML, auto_start has to stand before [plugins.headers]; after that line it would be read as
  // a header.
  home_.WriteFile("home/.tarnwick/config.toml",
                  "[[plugins]]\nname = \"api\"\ntype = \"http\"\nurl = \"https://x.example/mcp?api_key=abc&q=1\"\n"
                  "auto_start = false\n[plugins.headers]\nAuthorization = \"Bearer zzz\"\nX-Plain = \"v\"\n",
                  0600);
  Ran get = Run({"get", "api"});
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out.find("abc"), std::string::npos) << get.out;
  EXPECT_EQ(get.out.find("zzz"), std::string::npos) << get.out;
  // Hiding works pair by pair: the plain header stays readable next to the hidden one.
  EXPECT_NE(get.out.find("headers:\n  Authorization=<redacted>\n  X-Plain=v\n"), std::string::npos) << get.out;
  EXPECT_TRUE(get.out.ends_with("auto_start: false\n")) << get.out;
  Ran list = Run({"list"});
  EXPECT_EQ(list.out.find("abc"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("zzz"), std::string::npos) << list.out;
}

TEST(RedactMCPConfigValue, HidesSensitiveKeysAndValues) {
  struct Case {
    std::string key, value, want;
  };
  // The first three rows are hidden by key, whatever their case or surrounding spaces. With the
  // harmless key X the value alone decides, by a bearer prefix or a token assignment inside it.
  const std::vector<Case> cases = {
      {"MY_TOKEN", "s3cret", "<redacted>"},
      {" Api-Key ", "x", "<redacted>"},
      {"COOKIE_JAR", "x", "<redacted>"},
      {"PATH", "/usr/bin", "/usr/bin"},
      {"X", "Bearer abc", "<redacted>"},
      {"X", "refresh_token=1", "<redacted>"},
      {"DEBUG", "1", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactMCPConfigValue(c.key, c.value), c.want) << c.key;
}

// Calls the default probe directly, past the replaced global. The shell exits before any
// handshake, so there must be an error together with a result that carries the entry's name and a
// message to show.
TEST_F(MCPCommandTest, TheRealProbeReportsAServerThatExitsAtOnce) {
  config::PluginEntry e;
  e.name = "bad";
  e.command = "/bin/sh";
  e.args = {"-c", "exit 3"};
  auto [result, err] = defaultProbeMCPReadiness(e);
  EXPECT_TRUE(err);
  EXPECT_EQ(result.Name, "bad");
  EXPECT_NE(result.State, "ready");
  EXPECT_FALSE(result.Message.empty());
}

}  // namespace
}  // namespace tw::cli

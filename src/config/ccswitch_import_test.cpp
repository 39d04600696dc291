// MCP import from cc-switch's database, through the real sqlite3 program
// over databases the tests make with it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "config/mcp_edits.h"
#include "config/paths.h"
#include "proc/command.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

// Runs SQL against the database at path with the sqlite3 program.
void Sql(const std::string& path, const std::string& sql) {
  // The path and the SQL travel as two separate arguments, so the quotes and braces of the JSON in
  // a statement need escaping for SQL alone. sqlite3 creates a database file that does not exist
  // yet, which is how MakeTable brings one into being.
  proc::Cmd cmd = proc::Command("sqlite3", {path, sql});
  Result<std::string> out = cmd.Output();
  // A fatal assertion ends only the function it stands in, so a failed statement is recorded here
  // while the calling test runs on.
  ASSERT_TRUE(out.ok()) << out.error().Message();
}

// Makes an SQL text literal by doubling each single quote: it's becomes 'it''s'. Backslashes and
// double quotes have no special meaning inside such a literal, so JSON goes through unchanged.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// gtest builds a new fixture for each test, so every test starts with its own directory and no
// database. The helpers act on whatever file `db` names at the time of the call, which lets a test
// switch databases by assigning to it.
class CCSwitchImport : public ::testing::Test {
 protected:
  void SetUp() override { db = JoinPath(dir.path(), "cc-switch.db"); }
  // Without the column, enabled_other is still there, so the table has a switch but not the one
  // the import needs.
  void MakeTable(bool with_column = true) {
    Sql(db, std::string("CREATE TABLE mcp_servers (id TEXT, name TEXT, server_config TEXT") +
                (with_column ? ", enabled_tarnwick INTEGER" : "") + ", enabled_other INTEGER);");
  }
  // Needs a table made with the enabled_tarnwick column, because the INSERT names it;
  // enabled_other is left NULL.
  void AddRow(std::string_view id, std::string_view name, std::string_view cfg, bool on = true) {
    Sql(db, "INSERT INTO mcp_servers (id, name, server_config, enabled_tarnwick) VALUES (" + Quote(id) + ", " +
                Quote(name) + ", " + Quote(cfg) + ", " + (on ? "1" : "0") + ");");
  }
  testing::TempHome dir;
  std::string db;
};

TEST_F(CCSwitchImport, ReadsSwitchedOnRowsInNameOrder) {
  MakeTable();
  // Inserted first but expected last, so insertion order cannot pass for name order.
  AddRow("zeta", "Zeta", R"({"type":"stdio","command":"node","args":["z.js"],"startup_timeout_seconds":30,
                            "auto_start":true,"tool_timeout_seconds":{"t":5}})");
  // With an empty id, the entry takes its name from the name column.
  AddRow("", "Alpha", R"({"type":"http","url":"https://alpha.example/mcp","headers":{"Authorization":"x"}})");
  AddRow("off", "Off", R"({"command":"node"})", false);
  // The id wins over the name column once its spaces are trimmed, giving "beta" and not "Beta".
  AddRow("  beta  ", "Beta", R"({"command":"uvx","args":["beta-mcp"],"env":{"K":"V"}})");
  Result<std::vector<PluginEntry>> got = loadCCSwitchMCPDB(db);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "Alpha");
  EXPECT_EQ((*got)[0].type, "http");
  EXPECT_EQ((*got)[0].url, "https://alpha.example/mcp");
  EXPECT_EQ((*got)[0].headers.at("Authorization"), "x");
  EXPECT_EQ((*got)[1].name, "beta");
  EXPECT_EQ((*got)[1].env.at("K"), "V");
  EXPECT_EQ((*got)[2].name, "zeta");
  EXPECT_EQ((*got)[2].args, std::vector<std::string>{"z.js"});
  // The outside tool's time-outs and auto-start are not taken over.
  EXPECT_EQ((*got)[2].startup_timeout_seconds, 0);
  EXPECT_FALSE((*got)[2].auto_start.has_value());
  EXPECT_TRUE((*got)[2].tool_timeout_seconds.empty());
  EXPECT_TRUE((*got)[2].source.empty());
}

TEST_F(CCSwitchImport, Failures) {
  // No file.
  Result<std::vector<PluginEntry>> r = loadCCSwitchMCPDB(db);
  ASSERT_FALSE(r.ok());
  // The message matters because sqlite3 itself would open a missing path as a new, empty database.
  EXPECT_NE(r.error().Message().find("no such file or directory"), std::string::npos) << r.error().Message();

  // Without the program's column.
  MakeTable(false);
  r = loadCCSwitchMCPDB(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cc-switch import: enabled_tarnwick is required");

  // Nothing switched on: an empty result.
  std::string other = JoinPath(dir.path(), "other");
  // A second directory is needed because the first database already holds an mcp_servers table
  // without the column, and creating it again would fail.
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  db = JoinPath(other, "cc-switch.db");
  MakeTable();
  AddRow("a", "a", R"({"command":"node"})", false);
  r = loadCCSwitchMCPFromRoot(other);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->empty());

  // A bad row fails the whole read, naming the row.
  AddRow("good", "good", R"({"command":"node"})");
  // The config is valid JSON, but its command is an array where text is expected. The error quotes
  // the name column, "Bad One", not the id, and the good row is not returned either.
  AddRow("bad", "Bad One", R"({"command":["not","text"]})");
  r = loadCCSwitchMCPDB(db);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "cc-switch import: server \"Bad One\" config: ")) << r.error().Message();

  // A row that fails validation.
  Sql(db, "DELETE FROM mcp_servers WHERE id = 'bad';");
  // This config parses, so the failure comes from the later entry check, whose message says
  // "plugin" instead of "server ... config".
  AddRow("nocmd", "nocmd", R"({"type":"stdio"})");
  r = loadCCSwitchMCPDB(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cc-switch import: plugin \"nocmd\": command is required for a stdio server");

  // A relative path that looks like an option or a URI is still a file.
  {
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(other);
    // A directory called "file:x" makes "file:x/db" a real relative path, although sqlite3 can
    // read a leading "file:" as a URI and a leading "-" as an option.
    std::filesystem::create_directories("file:x");
    ASSERT_EQ(::rename("cc-switch.db", "-readonly"), 0);
    r = loadCCSwitchMCPDB("-readonly");
    ASSERT_FALSE(r.ok());  // the nocmd row, read from the file named "-readonly"
    // Getting the nocmd error again proves the rows were read from the renamed file; a name taken
    // as an option or URI could not produce it.
    EXPECT_EQ(r.error().Message(), "cc-switch import: plugin \"nocmd\": command is required for a stdio server");
    ASSERT_EQ(::rename("-readonly", "file:x/db"), 0);
    r = loadCCSwitchMCPDB("file:x/db");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "cc-switch import: plugin \"nocmd\": command is required for a stdio server");
    // The file gets its old name back so that `db` exists for the last check, which must fail for
    // want of the program and not of the file.
    ASSERT_EQ(::rename("file:x/db", "cc-switch.db"), 0);
    std::filesystem::current_path(cwd);
  }

  // No sqlite3 on the PATH.
  testing::ScopedEnv path("PATH", JoinPath(dir.path(), "empty-bin"));
  // This has to stay the last step, since the Sql helper finds sqlite3 through the same PATH.
  r = loadCCSwitchMCPDB(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cc-switch import: sqlite3 not found to read " + db);
}

TEST_F(CCSwitchImport, ParseErrorsOfTheOutput) {
  // An object at the top level is refused; the rows must come as an array.
  Result<std::vector<ccSwitchMCPRow>> rows = parseCCSwitchRows("{\"id\":1}");
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(HasPrefix(rows.error().Message(), "cc-switch import: parse sqlite output: "));
  rows = parseCCSwitchRows(R"([{"id":"a","name":"b","server_config":"{}"}])");
  ASSERT_TRUE(rows.ok());
  // server_config is still unparsed text at this stage.
  EXPECT_EQ((*rows)[0].ServerConfig, "{}");
}

TEST_F(CCSwitchImport, Classification) {
  // Reasons are compared as a whole list, so their order counts as well as their content.
  struct Case {
    PluginEntry e;
    bool recommended;
    std::vector<std::string> reasons;
  };
  auto entry = [](std::string name, std::string type, std::string command, std::vector<std::string> args,
                  StringMap env = {}) {
    PluginEntry e;
    e.name = std::move(name);
    e.type = std::move(type);
    e.command = std::move(command);
    e.args = std::move(args);
    e.env = std::move(env);
    return e;
  };
  // Type, command and arguments match regardless of case: " SSE " is also trimmed, and
  // "/usr/bin/NPX" counts by its last path part. Two @latest arguments give one reason, and under
  // plain node they give none. Environment values cost github its recommendation, while context7
  // keeps it and lists both reasons.
  const std::vector<Case> cases = {
      {entry("fs", "stdio", "node", {"fs.js"}), true, {"recommended"}},
      {entry("old", " SSE ", "", {}), false, {"unsupported sse"}},
      {entry("Chrome-DevTools", "", "node", {}), false, {"browser/heavy"}},
      {entry("pinned", "", "/usr/bin/NPX", {"-y", "pkg@Latest", "x@latest"}), false, {"@latest"}},
      {entry("pinned-node", "", "node", {"pkg@latest"}), true, {"recommended"}},
      {entry("github", "", "node", {}, {{"TOKEN", "x"}}), false, {"auth/env"}},
      {entry("context7", "", "node", {}, {{"KEY", "x"}}), true, {"recommended", "auth/env"}},
      {entry("my-flomo", "", "uvx", {"flomo@latest"}, {{"K", "v"}}), false, {"@latest", "auth/env", "personal"}},
  };
  for (const Case& c : cases) {
    MCPImportCandidate got = classifyMCPImportCandidate(c.e);
    EXPECT_EQ(got.Recommended, c.recommended) << c.e.name;
    EXPECT_EQ(got.Reasons, c.reasons) << c.e.name;
  }
  EXPECT_TRUE(isCommonDocMCP("exa-search"));
  EXPECT_FALSE(isCommonDocMCP("github"));
}

TEST_F(CCSwitchImport, ImportIntoTheUserFile) {
  // With the data home moved, the import finds nothing.
  Result<std::vector<PluginEntry>> moved = LoadCCSwitchMCP();
  ASSERT_TRUE(moved.ok());
  // Here a missing database is an empty success, unlike loadCCSwitchMCPDB, which fails on a
  // missing file.
  EXPECT_TRUE(moved->empty());
  Result<MCPImportCounts> none = ImportCCSwitchMCP();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->given, 0);

  // An empty value counts as no moved data home, so the database is looked up in .cc-switch under
  // the home directory and the user file lies there too.
  testing::ScopedEnv home("TARNWICK_HOME", "");
  const std::string root = JoinPath(dir.home(), ".cc-switch");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  db = JoinPath(root, "cc-switch.db");
  MakeTable();
  AddRow("fs", "fs", R"({"command":"node","args":["fs.js"]})");
  AddRow("web", "web", R"({"type":"http","url":"https://web.example/mcp"})");
  Result<std::vector<MCPImportCandidate>> cands = LoadCCSwitchMCPCandidates();
  ASSERT_TRUE(cands.ok()) << cands.error().Message();
  ASSERT_EQ(cands->size(), 2u);
  EXPECT_EQ((*cands)[0].Entry.name, "fs");

  // "web" already in the user file: replaced, counted as updated.
  const std::string user = UserConfigPath();
  ASSERT_FALSE(user.empty());
  // Checked before anything is written, so that the import can only change a file inside the
  // temporary home.
  ASSERT_TRUE(HasPrefix(user, dir.home())) << user;
  // WriteFile takes a path relative to the test directory, so the prefix and its slash are cut
  // off: with "/tmp/t", six characters long, "/tmp/t/home/c.toml" is cut at 7 and leaves
  // "home/c.toml".
  dir.WriteFile(user.substr(dir.path().size() + 1),
                "[[plugins]]\nname = \"web\"\ntype = \"http\"\nurl = \"https://old.example/mcp\"\n");
  Result<MCPImportCounts> counts = ImportCCSwitchMCP();
  ASSERT_TRUE(counts.ok()) << counts.error().Message();
  // The two given entries split into fs, which is new, and web, which matches an existing name.
  EXPECT_EQ(counts->given, 2);
  EXPECT_EQ(counts->added, 1);
  EXPECT_EQ(counts->updated, 1);
  const std::string text = dir.ReadFile(user.substr(dir.path().size() + 1));
  EXPECT_NE(text.find("https://web.example/mcp"), std::string::npos) << text;
  // The old address must be gone, which shows that the table was replaced and not joined by a
  // second "web".
  EXPECT_EQ(text.find("old.example"), std::string::npos) << text;
  EXPECT_NE(text.find("fs.js"), std::string::npos) << text;
}

}  // namespace
}  // namespace tw::config

/*
 * Runs the collection on throw-away homes and workspaces, and the redaction, ordering and
 * rendering functions on fixed inputs. The collection tests write configuration or asset files
 * under a temporary home, call Collect or a single collector, and compare the statuses, issue
 * codes and display paths that come back. Several also search the JSON for the temporary
 * directory, because an absolute path anywhere in a report breaks its promise to be pasteable.
 * Tests that start a real server compare process lists, look for a marker file or lend a running
 * host. The text layout tests fill a Report by hand, so they depend on no file.
 */
#include "capdiag/capdiag.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/load.h"
#include "plugin/host.h"
#include "pluginpkg/installed.h"
#include "testing/mcp/peers.h"
#include "testing/temp_home.h"

namespace tw::capdiag {
namespace {

// The children of this process, from every thread's list, but for the
// process group watcher, a fork of this program that lives as long as it.
std::set<std::string> ChildPids() {
  // Stays empty when /proc cannot be opened, so a before-and-after comparison then holds
  // trivially.
  std::set<std::string> out;
  std::error_code ec;
  // The watcher runs the same executable as this process, so a child's exe link is enough to tell
  // it apart from a started server.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Linux keeps a separate children list for each thread. Reading only the main thread's list
  // would miss a server started from another one.
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    // A thread may end between readdir and this open. The stream then fails and the loop below
    // reads nothing from it.
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    for (std::string pid; in >> pid;) {
      // When the link cannot be read, as for a child that has ended but was not waited for, the
      // result is an empty path. It differs from self, so such a child still counts.
      if (std::filesystem::read_symlink("/proc/" + pid + "/exe", ec) == self) continue;
      out.insert(pid);
    }
  }
  ::closedir(d);
  // The ids are kept as text in a set, so two snapshots compare equal whatever order the threads
  // were listed in.
  return out;
}

// ---------------------------------------------------------------------------
// Redaction

TEST(Sanitize, Table) {
  const std::string long_letters(1000, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   \n\t ", ""},
      {"first line\n    second\tline\n\n  third", "first line second line third"},
      {"auth failed: bearer abc, retry", "auth failed: Bearer <redacted>, retry"},
      {"env PATH=/a:/b;x", "env PATH=<redacted>;x"},
      {"env PATH=/a:/b", "env PATH=<redacted>"},
      {"MYPATH=/secret/dir;y", "MYPATH=<redacted>;y"},
      {"GET https://example.com/mcp?token=abc failed", "GET http<external>/mcp"},
      {"is this ok? yes", "is this ok? yes"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeErrText(c.in), c.want) << c.in;
  const std::string cut = sanitizeErrText(long_letters);
  // 400 letters are kept and the ellipsis takes three bytes in UTF-8, so the result may be longer
  // than the cap by those three.
  EXPECT_EQ(cut.size(), 403u);
  EXPECT_EQ(cut, std::string(400, 'a') + "…");
}

// The accented letter takes the 400th and 401st bytes. Cutting at exactly 400 would leave half of
// it and make the text invalid UTF-8, so the cut moves back to 399 bytes before the ellipsis is
// added.
TEST(Sanitize, CutKeepsUTF8Whole) {
  // 399 letters, then a two-byte letter across byte 400.
  const std::string text = std::string(399, 'a') + "é" + std::string(50, 'b');
  const std::string out = sanitizeErrText(text);
  EXPECT_EQ(out, std::string(399, 'a') + "…");
}

TEST(Sanitize, KeyValueAndBearerPieces) {
  EXPECT_EQ(redactKeyValue("PATH=/x", "PATH="), "PATH=<redacted>");
  // The key is matched with its case, so "Path=" is not "PATH=" and the text comes back unchanged.
  EXPECT_EQ(redactKeyValue("a Path=/x b", "PATH="), "a Path=/x b");
  // The comma ends the first value and the blank ends the second. Both separators stay, which
  // keeps the rest of the message readable.
  EXPECT_EQ(redactKeyValue("A PATH=1,B PATH=2 c", "PATH="), "A PATH=<redacted>,B PATH=<redacted> c");
  // The word bearer is found in any case but written back as "Bearer", and the token ends before
  // the double quote, so quoted headers keep their closing quote.
  EXPECT_EQ(redactBearer("Authorization: BEARER sk-123\"x"), "Authorization: Bearer <redacted>\"x");
  EXPECT_EQ(redactBearer("bearer tok"), "Bearer <redacted>");
}

TEST(Sanitize, PathsInDisplayForm) {
  // The one-argument sanitiser is given no home, so the "~" expected below must come from the
  // surroundings of the process. The temporary home therefore has to exist before the calls.
  tw::testing::TempHome home;
  const std::string tmp = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(sanitizeErrText("open " + JoinPath(tmp, "f.txt") + ": denied"), "open <external>/f.txt: denied");
  EXPECT_EQ(sanitizeErrText("read " + JoinPath(home.home(), "notes/a.md")), "read ~/notes/a.md");
  // A slash with nothing after it is no path and must not become "<external>".
  EXPECT_EQ(sanitizeErrText("ends in a lone /"), "ends in a lone /");
  const std::string root = home.Join("home/ws");
  // Both paths lie below the home directory, yet the more specific names win over "~". The comma
  // after a.go ends the first path and is kept.
  EXPECT_EQ(sanitizeErrTextWithPaths("x " + root + "/src/a.go, y " + home.data_home() + "/config.toml", root,
                                     home.home(), home.data_home()),
            "x <workspace>/src/a.go, y <tarnwick-home>/config.toml");
  // Only the first word survives, so neither the script path nor the token can show. The expected
  // value goes through displayPath because a bare program name has no root to be relative to.
  EXPECT_EQ(redactCommandDisplay("  node   /x/server.js --token abc", "", "", ""), displayPath("node", "", "", ""));
  EXPECT_EQ(redactCommandDisplay("/opt/bin/srv --token abc", "", "", ""), "<external>/srv");
  EXPECT_EQ(redactCommandDisplay("   ", "", "", ""), "");
}

TEST(DisplayPath, Table) {
  // The workspace and the data home both lie inside the home directory. They have to be tried
  // before "~", or "/home/u/ws" would come out as "~/ws".
  const std::string h = "/home/u", w = "/home/u/ws", d = "/home/u/.tarnwick";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"(builtin:guide/SKILL.md)", "(builtin:guide/SKILL.md)"},
      {"/home/u/ws", "<workspace>"},
      {"/home/u/ws/a/../b.md", "<workspace>/b.md"},
      {"/home/u/.tarnwick/skills/x/SKILL.md", "<tarnwick-home>/skills/x/SKILL.md"},
      {"/home/u/other/f", "~/other/f"},
      {"/home/u", "~"},
      {"/etc/passwd", "<external>/passwd"},
      {"/", "<external>"},
  };
  // The path is normalised before it is compared: "/home/u/ws/a/../b.md" becomes "/home/u/ws/b.md"
  // and then "<workspace>/b.md". The root directory has no last element, so "<external>" stands
  // without a suffix.
  for (const Case& c : cases) EXPECT_EQ(displayPath(c.in, w, h, d), c.want) << c.in;
}

// ---------------------------------------------------------------------------
// Issue order and the empty report

TEST(Report, IssueOrder) {
  // Severity needs a rank of its own, since alphabetical order would put info before warning.
  // Among the errors the hook issue moves ahead of the two MCP ones, and those differ only in
  // their names, so "a" comes before "b" although it was added later.
  std::vector<Issue> issues = {
      {"warning", "skill.missing_description", "skills", "w", "", "", "", ""},
      {"error", "mcp.missing_url", "mcp", "b", "", "", "", ""},
      {"info", "skill.shadowed", "skills", "i", "", "", "", ""},
      {"error", "mcp.missing_url", "mcp", "a", "", "", "", ""},
      {"error", "hook.missing_command", "hooks", "z", "", "", "", ""},
  };
  sortIssues(issues);
  std::vector<std::string> got;
  for (const Issue& i : issues) got.push_back(i.code + "/" + i.name);
  EXPECT_EQ(got, (std::vector<std::string>{"hook.missing_command/z", "mcp.missing_url/a", "mcp.missing_url/b",
                                           "skill.missing_description/w", "skill.shadowed/i"}));
}

// Gives each test its own home with an empty workspace inside it. As the workspace is below the
// home, a path in it is shown as "<workspace>" only if the roots are tried in the right order.
class CollectTest : public ::testing::Test {
 protected:
  // Sets both homes explicitly, so a collection reads the temporary directories and not those of
  // the user who runs the tests.
  Options Opts() {
    Options o;
    o.Root = root_;
    o.Home = home_.home();
    o.DataHome = home_.data_home();
    return o;
  }
  // Takes a path relative to the workspace. home_.WriteFile starts one level above the home
  // directory instead, which is why user-level files are written as "home/.tarnwick/…".
  void Write(std::string_view rel, std::string_view text) { home_.WriteFile(JoinPath("home/ws", rel), text); }
  tw::testing::TempHome home_;
  // Initialised from home_, so it must stay declared after it: members are built in the order of
  // their declaration.
  std::string root_ = home_.Join("home/ws");
  // Some tests write nothing into the workspace, so the folder has to be made here.
  void SetUp() override { std::filesystem::create_directories(root_); }
};

TEST_F(CollectTest, EmptyWorkspaceKeepsEveryKeyAndList) {
  const Report r = Collect(Opts());
  const std::string j = ReportJSON(r);
  EXPECT_TRUE(HasPrefix(j,
                        "{\n  \"schema_version\": 1,\n  \"root\": \"\\u003cworkspace\\u003e\",\n  \"live\": false,\n"
                        "  \"summary\": {"))
      << j;
  size_t at = 0;
  for (const char* key : {"\"summary\"", "\"instructions\"", "\"skills\"", "\"commands\"", "\"hooks\"", "\"plugins\"",
                          "\"mcp\"", "\"issues\""}) {
    // Each search starts at the previous hit, so a key found only before it makes the test fail.
    const size_t next = j.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << "\n" << j;
    at = next;
  }
  // Empty lists are written as [] and not left out or written as null, so a reader of the JSON can
  // loop over them without a check.
  EXPECT_NE(j.find("\"packages\": []"), std::string::npos) << j;
  EXPECT_NE(j.find("\"servers\": []"), std::string::npos) << j;
  EXPECT_NE(j.find("\"issues\": []"), std::string::npos) << j;  // the built-in skills name known tools
  EXPECT_EQ(j.find("null"), std::string::npos) << j;
  EXPECT_EQ(r.summary.errors, 0);
  EXPECT_EQ(r.summary.mcp_servers, 0);
  EXPECT_EQ(j.find(home_.path()), std::string::npos);

  const Report u = CollectWithRuntimeUnavailable(Opts());
  EXPECT_EQ(u.summary.infos, r.summary.infos + 1);
  // The extra issue is an info, the lowest severity, and the list was empty before, so it is the
  // last one.
  EXPECT_EQ(u.issues.back().code, "mcp.runtime_unavailable");
}

TEST_F(CollectTest, BrokenConfigIsOneErrorOnDefaults) {
  // A file the loader rejects as a whole (a syntax error only skips the
  // file, with a load warning, and raises nothing here).
  home_.WriteFile("outside.toml", "model = \"m\"\n");
  // The link sits in the workspace but its target does not. The target holds valid TOML, so the
  // failure comes from the link and not from the text.
  std::filesystem::create_symlink(home_.Join("outside.toml"), root_ + "/tarnwick.toml");
  const Report r = Collect(Opts());
  // Stops here on an empty list, since the following lines read element 0. Errors sort first, so
  // the load failure is expected there.
  ASSERT_FALSE(r.issues.empty());
  EXPECT_EQ(r.issues[0].code, "config.load_failed");
  EXPECT_EQ(r.issues[0].severity, "error");
  EXPECT_TRUE(HasPrefix(r.issues[0].message, "failed to load configuration: ")) << r.issues[0].message;
  EXPECT_EQ(r.issues[0].remediation, "Fix tarnwick.toml / config.toml syntax, then re-run doctor capabilities");
  // The loader's message may name the file, so the error text must have passed the path redaction
  // before it reached the issue.
  EXPECT_EQ(r.issues[0].message.find(home_.path()), std::string::npos) << r.issues[0].message;
  EXPECT_TRUE(HasErrors(r));
}

// ---------------------------------------------------------------------------
// Workspace asset collectors

TEST_F(CollectTest, InstructionsAtRootAndSubFolder) {
  // Makes the workspace a repository. The collection below starts in the sub folder and still has
  // to find the AGENTS.md one level up.
  std::filesystem::create_directories(root_ + "/.git");
  Write("AGENTS.md", "root rules\n");
  Write("sub/AGENTS.md", "sub rules\n");
  // Formats against the workspace and not against the sub folder where the collection starts;
  // otherwise the second document would read "<workspace>/AGENTS.md".
  const PathFormatter fmt = [&](std::string_view p) { return displayPath(p, root_, home_.home(), home_.data_home()); };
  const InstructionsResult r = collectInstructions(root_ + "/sub", home_.home(), home_.data_home(), fmt);
  ASSERT_EQ(r.docs.size(), 2u);
  EXPECT_EQ(r.docs[0].path, "<workspace>/AGENTS.md");
  EXPECT_EQ(r.docs[0].scope, "project");
  // Order counts from 1 and runs from the outer folder to the inner one, so the file nearest to
  // the starting folder comes last.
  EXPECT_EQ(r.docs[0].order, 1);
  EXPECT_EQ(r.docs[1].path, "<workspace>/sub/AGENTS.md");
  EXPECT_EQ(r.docs[1].order, 2);
  EXPECT_EQ(r.docs[1].directory, "<workspace>/sub");
}

// The two files import each other. The collection has to end and report the loop as a warning. The
// check accepts any code that starts with "instruction.", but the source must be a workspace file
// in display form.
TEST_F(CollectTest, InstructionImportCycleNamesTheImporter) {
  Write("AGENTS.md", "@a.md\n");
  Write("a.md", "@AGENTS.md\n");
  const Report r = Collect(Opts());
  bool found = false;
  for (const Issue& i : r.issues) {
    if (HasPrefix(i.code, "instruction.")) {
      found = true;
      EXPECT_EQ(i.severity, "warning");
      EXPECT_EQ(i.settings_tab, "memory");
      EXPECT_TRUE(HasPrefix(i.source, "<workspace>/")) << i.source;
    }
  }
  EXPECT_TRUE(found) << ReportJSON(r);
}

TEST_F(CollectTest, SkillsWithBrokenFrontMatterAndShadowing) {
  // The list in the front matter is never closed, so it does not parse as YAML.
  Write(".tarnwick/skills/x/SKILL.md", "---\nname: x\ndescription: [unclosed\n---\nbody\n");
  Write(".tarnwick/skills/good/SKILL.md", "---\nname: good\ndescription: does good\n---\nbody\n");
  // The same name as the workspace skill, but in the data home. The workspace copy must win, and
  // this one must point to it through winner_path.
  home_.WriteFile("home/.tarnwick/skills/good/SKILL.md", "---\nname: good\ndescription: global\n---\nbody\n");
  const Report r = Collect(Opts());
  const std::string j = ReportJSON(r);
  EXPECT_EQ(j.find(home_.path()), std::string::npos) << j;
  bool shadowed = false, saw_x = false;
  for (const AssetEntry& e : r.skills.entries) {
    if (e.name == "good" && e.status == "shadowed") {
      shadowed = true;
      EXPECT_EQ(e.path, "<tarnwick-home>/skills/good/SKILL.md");
      EXPECT_EQ(e.winner_path, "<workspace>/.tarnwick/skills/good/SKILL.md");
    }
    if (e.path == "<workspace>/.tarnwick/skills/x/SKILL.md") saw_x = true;
  }
  EXPECT_TRUE(shadowed) << j;
  // A broken skill may show up as an entry or only as the source of an issue. Either is enough, as
  // long as its display path can be found.
  bool reported_x = saw_x;
  for (const Issue& i : r.issues) {
    if (i.source == "<workspace>/.tarnwick/skills/x/SKILL.md") reported_x = true;
  }
  EXPECT_TRUE(reported_x) << "the broken skill is shown with its display path\n" << j;
  EXPECT_GE(r.summary.skills, 1);
}

// Both files define "review", one in the workspace and one in the user's home. The project's copy
// is the winner, and the summary counts 1 and not 2 because shadowed copies are left out of it.
TEST_F(CollectTest, CommandsLaterDirectoryWins) {
  Write(".tarnwick/commands/review.md", "---\ndescription: project review\n---\nReview $ARGUMENTS\n");
  home_.WriteFile("home/.tarnwick/commands/review.md", "---\ndescription: user review\n---\nReview\n");
  const Report r = Collect(Opts());
  int winners = 0, shadowed = 0;
  for (const AssetEntry& e : r.commands.entries) {
    if (e.name != "review") continue;
    // Adds the comparison as 0 or 1, so two winners for one name would show up as 2.
    winners += e.status == "winner";
    shadowed += e.status == "shadowed";
    if (e.status == "shadowed") {
      EXPECT_FALSE(e.winner_path.empty());
    }
  }
  EXPECT_EQ(winners, 1) << ReportJSON(r);
  EXPECT_EQ(shadowed, 1) << ReportJSON(r);
  EXPECT_EQ(r.summary.commands, 1);
}

TEST_F(CollectTest, HooksInTheEventsOrderWithTheirChecks) {
  std::string hooks;
  // Serves both as the input and as the expected order of the entries, so the array must follow
  // the collector's own event order.
  const char* events[] = {"PreToolUse",   "PostToolUse",  "PostToolUseFailure", "PermissionRequest", "UserPromptSubmit",
                          "Stop",         "StopFailure",  "PostLLMCall",        "SessionStart",      "SessionEnd",
                          "SubagentStop", "Notification", "PreCompact"};
  for (const char* ev : events) {
    if (!hooks.empty()) hooks += ",";
    // Each command carries an absolute path and an argument, so the loop over the entries can
    // check that neither gets through.
    hooks += std::string("\"") + ev + "\":[{\"command\":\"" + home_.path() + "/bin/guard --token s3cret\"}]";
  }
  // One blank command under an unknown event should raise two issues at once. The unclosed bracket
  // is an invalid regular expression.
  hooks += R"(,"BeforeTool":[{"command":" "}],"PostToolUse":[{"command":"x","match":"("}])";
  // The later PostToolUse member replaces the earlier one in JSON reading.
  Write(".tarnwick/settings.json", "{\"hooks\":{" + hooks + "}}");
  HooksResult r = collectHooks(root_, home_.home(), home_.data_home(), nullptr, [&](std::string_view p) {
    return displayPath(p, root_, home_.home(), home_.data_home());
  });
  std::vector<std::string> order;
  for (const HookEntry& e : r.report.entries) {
    // Records an event only when it differs from the one before. Entries of one event must
    // therefore stand together: if they were split, the event would appear twice and the
    // comparison below would fail.
    if (order.empty() || order.back() != e.event) order.push_back(e.event);
    // Just the two events that come before a tool call and before a prompt is handled can block;
    // the other events in the list must report false.
    EXPECT_EQ(e.blocking, e.event == "PreToolUse" || e.event == "UserPromptSubmit") << e.event;
    EXPECT_EQ(e.command.find("s3cret"), std::string::npos);
    EXPECT_EQ(e.command.find(home_.path()), std::string::npos) << e.command;
  }
  std::vector<std::string> known;
  for (const std::string& ev : order) {
    // The place of the unknown event among the known ones is left open.
    if (ev != "BeforeTool") known.push_back(ev);
  }
  // PostToolUse was written last in the JSON, yet it is expected second, so the order comes from
  // the collector and not from the file. It also shows that a hook with an invalid matcher is
  // still listed.
  EXPECT_EQ(known, std::vector<std::string>(std::begin(events), std::end(events)));
  std::set<std::string> codes;
  for (const Issue& i : r.issues) codes.insert(i.code + "/" + i.name);
  EXPECT_TRUE(codes.count("hook.missing_command/BeforeTool"));
  EXPECT_TRUE(codes.count("hook.unknown_event/BeforeTool"));
  EXPECT_TRUE(codes.count("hook.invalid_matcher/PostToolUse"));
  EXPECT_TRUE(r.report.project_defines_hooks);
}

// Three packages fail to be active for different reasons: "off" has a readable manifest but is
// switched off, "bad" is enabled but its manifest breaks off in the middle, and "gone" names a
// folder that is never created.
TEST_F(CollectTest, PluginPackagesDisabledAndIncompatible) {
  home_.WriteFile("pk/off/tarnwick-plugin.json", R"({"apiVersion": "tarnwick/plugin/v2", "name": "off"})");
  home_.WriteFile("pk/bad/tarnwick-plugin.json", R"({"apiVersion": "tarnwick/plugin/v2", "name": )");
  for (auto [name, enabled] : {std::pair{"off", false}, std::pair{"bad", true}}) {
    pluginpkg::InstalledPlugin row;
    row.name = name;
    row.root = home_.Join(std::string("pk/") + name);
    row.enabled = enabled;
    // Upsert returns an error value that is true on failure, so false means the row was stored.
    ASSERT_FALSE(pluginpkg::Upsert(home_.data_home(), row));
  }
  pluginpkg::InstalledPlugin gone;
  gone.name = "gone";
  gone.root = home_.Join("pk/gone");
  ASSERT_FALSE(pluginpkg::Upsert(home_.data_home(), gone));
  const PluginsResult r = collectPlugins(
      home_.data_home(), [&](std::string_view p) { return displayPath(p, root_, home_.home(), home_.data_home()); });
  EXPECT_EQ(r.report.state_path, "<tarnwick-home>/plugin-packages.json");
  ASSERT_EQ(r.report.packages.size(), 3u);
  // The rows were stored as off, bad, gone and come back sorted by name.
  EXPECT_EQ(r.report.packages[0].name, "bad");
  EXPECT_EQ(r.report.packages[0].status, "invalid_manifest");
  EXPECT_EQ(r.report.packages[1].name, "gone");
  EXPECT_EQ(r.report.packages[1].status, "missing_root");
  EXPECT_EQ(r.report.packages[2].name, "off");
  EXPECT_EQ(r.report.packages[2].status, "disabled");
  for (const Issue& i : r.issues) EXPECT_EQ(i.message.find(home_.path()), std::string::npos) << i.message;
}

// An empty state file is not valid JSON and is reported, unlike an absent one, which the empty
// workspace test expects to raise no issue.
TEST_F(CollectTest, UnreadablePluginStateIsOneIssue) {
  home_.WriteFile("home/.tarnwick/plugin-packages.json", "");
  const PluginsResult r = collectPlugins(home_.data_home(), [](std::string_view p) { return std::string(p); });
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].code, "plugin.state_read_failed");
  EXPECT_TRUE(r.report.packages.empty());
}

// ---------------------------------------------------------------------------
// MCP servers

TEST(MCPHelpers, Table) {
  // The type is trimmed and lower-cased, "streamable-http" becomes "http", and a blank type means
  // stdio. An unknown type is kept in lower case, so that the issue about it can name it.
  EXPECT_EQ(transportOf(" Streamable-HTTP "), "http");
  EXPECT_EQ(transportOf("  sse "), "sse");
  EXPECT_EQ(transportOf(""), "stdio");
  EXPECT_EQ(transportOf("WebSocket"), "websocket");
  // The port stays, while the user name, password, path and query are dropped. Text without a host
  // gives a placeholder instead of being echoed, as it could hold anything.
  EXPECT_EQ(urlHostOnly("https://user:pw@example.com:8443/mcp?token=abc"), "example.com:8443");
  EXPECT_EQ(urlHostOnly("not a url"), "<url>");
  EXPECT_EQ(urlHostOnly(" "), "");
  // Keys that are blank are dropped and the values never appear.
  EXPECT_EQ(sortedKeys({{"B", "1"}, {"A", "2"}, {" ", "3"}}), (std::vector<std::string>{"A", "B"}));
  // Zero selects the default of 5 s and not the lower bound. Other values are clamped: 500 ms
  // rises to 1 s and two minutes fall to 60 s.
  EXPECT_EQ(probeTimeout(Duration::zero()), std::chrono::seconds(5));
  EXPECT_EQ(probeTimeout(std::chrono::milliseconds(500)), std::chrono::seconds(1));
  EXPECT_EQ(probeTimeout(std::chrono::minutes(2)), std::chrono::seconds(60));
  // The whole string is taken as one program name, so "sh -c true" is not found although "sh" is.
  EXPECT_FALSE(commandExists("sh -c true"));
  EXPECT_TRUE(commandExists("sh"));
  EXPECT_FALSE(commandExists(" "));
}

TEST_F(CollectTest, ConfiguredServersAsDeclared) {
  // In TOML a [plugins.headers] or [plugins.env] table belongs to the [[plugins]] entry just
  // before it, so the order of these lines decides which server gets the header and which the
  // variables.
  home_.WriteFile("home/.tarnwick/config.toml",
                  "[[plugins]]\nname = \"ws\"\ntype = \"websocket\"\nurl = \"wss://h.example/x?key=secret\"\n"
                  "[[plugins]]\nname = \"blank\"\ncommand = \" \"\n"
                  "[[plugins]]\nname = \"remote\"\ntype = \"Streamable-HTTP\"\nurl = "
                  "\"https://api.example.com/mcp?api_key=sk-abc\"\n"
                  "[plugins.headers]\nAuthorization = \"Bearer sk-live-123456\"\n"
                  "[[plugins]]\nname = \"local\"\ncommand = \"" +
                      home_.path() + "/bin/srv --token sk-arg-999\"\n[plugins.env]\nB = \"x\"\nA = \"sk-env-777\"\n");
  const Report r = Collect(Opts());
  const std::string j = ReportJSON(r);
  // One value for each place a secret can sit in: URL query, header, command argument and
  // environment. Only the names of headers and variables may be reported.
  for (const char* secret : {"secret", "sk-abc", "sk-live-123456", "sk-arg-999", "sk-env-777"}) {
    EXPECT_EQ(j.find(secret), std::string::npos) << secret << "\n" << j;
  }
  EXPECT_EQ(j.find(home_.path()), std::string::npos) << j;
  std::map<std::string, MCPServerInfo> by;
  // Indexing the map creates an empty record for a missing name, so a server that was not reported
  // fails the comparisons below instead of crashing the test.
  for (const MCPServerInfo& s : r.mcp.servers) by[s.name] = s;
  EXPECT_EQ(by["remote"].transport, "http");
  EXPECT_EQ(by["remote"].url_host, "api.example.com");
  EXPECT_EQ(by["remote"].header_keys, std::vector<std::string>{"Authorization"});
  EXPECT_EQ(by["local"].env_keys, (std::vector<std::string>{"A", "B"}));
  // The program lies in the temporary directory but outside both the home and the workspace, hence
  // "<external>".
  EXPECT_EQ(by["local"].command, "<external>/srv");
  EXPECT_EQ(by["ws"].transport, "websocket");
  std::set<std::string> codes;
  for (const Issue& i : r.issues) codes.insert(i.code + "/" + i.name);
  EXPECT_TRUE(codes.count("mcp.invalid_transport/ws"));
  // One fault gives one issue: a server with an unknown transport that has a URL is not also told
  // that the URL is missing, and a blank command is not also looked up as a program.
  EXPECT_FALSE(codes.count("mcp.missing_url/ws"));
  EXPECT_TRUE(codes.count("mcp.missing_command/blank"));
  EXPECT_FALSE(codes.count("mcp.command_not_found/blank"));
  EXPECT_TRUE(codes.count("mcp.command_not_found/local"));
  // Servers are sorted by name; "ws" was declared first.
  EXPECT_EQ(r.mcp.servers.front().name, "blank");
}

TEST_F(CollectTest, LiveProbeListsToolsAndLeavesNoChild) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  home_.WriteFile("home/.tarnwick/config.toml",
                  "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"" + script + "\", \"stdio\"]\n");
  // Taken before the probe, because the test program may already have children of its own.
  const std::set<std::string> before = ChildPids();
  Options o = Opts();
  o.Live = true;
  o.Timeout = std::chrono::seconds(60);
  o.Host = std::make_shared<plugin::Host>();  // ignored with Live
  const Report r = Collect(o);
  ASSERT_EQ(r.mcp.servers.size(), 1u) << ReportJSON(r);
  const MCPServerInfo& s = r.mcp.servers[0];
  EXPECT_EQ(s.runtime_status, "probed") << ReportJSON(r);
  EXPECT_GT(s.tool_count, 0);
  // Looks for one tool by name, so the list must come from the server's real answer and not just
  // from a count.
  bool echo = false;
  for (const MCPToolInfo& t : s.tools) echo |= t.name == "echo";
  EXPECT_TRUE(echo) << ReportJSON(r);
  // No waiting is needed, since the probe closes its private host before Collect returns.
  EXPECT_EQ(ChildPids(), before) << "the probe left a child running";
  // The script is an argument of node, and arguments must not appear in the report.
  EXPECT_EQ(ReportJSON(r).find(script), std::string::npos);
}

TEST_F(CollectTest, ProjectServerAwaitingApprovalIsNeverStarted) {
  // The server's command would create this file if it were started, so its absence at the end
  // shows that no launch took place.
  const std::string marker = home_.Join("mk.probe");
  Write(".mcp.json", R"({"mcpServers":{"proj":{"command":"sh","args":["-c","touch )" + marker + R"("]}}})");
  Options o = Opts();
  o.Live = true;
  o.Timeout = std::chrono::seconds(5);
  const Report r = Collect(o);
  // The server is still listed although it is not started, so the user can see what awaits
  // approval.
  ASSERT_EQ(r.mcp.servers.size(), 1u) << ReportJSON(r);
  EXPECT_EQ(r.mcp.servers[0].runtime_status, "needs_approval") << ReportJSON(r);
  bool issue = false;
  for (const Issue& i : r.issues) issue |= i.code == "mcp.launch_approval_required" && i.name == "proj";
  EXPECT_TRUE(issue) << ReportJSON(r);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CollectTest, SessionHostMergeShowsRunningServers) {
  TW_REQUIRE_MCP_PEER(script, "@modelcontextprotocol/server-everything");
  // This server is configured but absent from the host, while "running" is in the host but in no
  // configuration. The merge has to show both.
  home_.WriteFile("home/.tarnwick/config.toml", "[[plugins]]\nname = \"off\"\ncommand = \"sh\"\nauto_start = false\n");
  plugin::Spec spec;
  spec.Name = "running";
  spec.Command = "node";
  spec.Args = {script, "stdio"};
  spec.Authorized = true;
  plugin::StartPolicy policy;
  policy.SkipPersistence = true;
  policy.PerPluginTimeout = std::chrono::seconds(60);
  Result<plugin::Host::StartResult> started = plugin::Host::Start(Background(), {spec}, policy);
  // Must stop on failure, because started->host is used below.
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Options o = Opts();
  o.Host = started->host;
  const Report r = Collect(o);
  // Closed only after Collect, which has to see the server connected. The report is a value of its
  // own and can still be read afterwards.
  started->host->Close();
  std::map<std::string, MCPServerInfo> by;
  for (const MCPServerInfo& s : r.mcp.servers) by[s.name] = s;
  EXPECT_EQ(by["running"].runtime_status, "connected") << ReportJSON(r);
  // No configuration declares this server, so it is not an effective definition even though it is
  // connected.
  EXPECT_FALSE(by["running"].effective);
  EXPECT_EQ(by["running"].start_intent, "automatic");
  EXPECT_GT(by["running"].tool_count, 0);
  EXPECT_EQ(by["off"].runtime_status, "disabled") << ReportJSON(r);
  // The bindings are not written to the JSON, so they can be checked only on the report itself.
  EXPECT_FALSE(r.mcp.bindings.empty());
}

// Skills, commands and hooks show their counts in the heading and print no "(none)" line, unlike
// the other lists. The last section ends without a blank line.
TEST(RenderText, AnEmptyReportShowsEveryHeadingAndNone) {
  Report r;
  EXPECT_EQ(RenderText(r),
            "tarnwick doctor capabilities\n"
            "root: <workspace>  live: false  schema: 1\n\n"
            "Summary\n"
            "  errors=0 warnings=0 infos=0\n"
            "  instructions=0 skills=0 commands=0 hooks=0 plugins=0 mcp=0\n\n"
            "Issues (0)\n  (none)\n\n"
            "Instructions (0)\n  (none)\n\n"
            "Skills (winners=0 shadowed=0)\n\n"
            "Commands (winners=0 shadowed=0)\n\n"
            "Hooks (project_defines=false entries=0)\n\n"
            "Plugins (0)\n  (none)\n\n"
            "MCP (0)\n  (none)\n");
}

TEST(RenderText, EverySectionInItsLayout) {
  Report r;
  r.live = true;
  // Set by hand in member order: errors, warnings, infos, instructions, skills, commands, hooks,
  // plugins, MCP servers. The renderer prints these numbers and recomputes nothing: it shows
  // commands=1 although the commands section below has no winner.
  r.summary = {1, 1, 0, 2, 3, 1, 1, 1, 2};
  // The second issue has no name, source or remedy, so the colon follows the code directly and the
  // "source:" and "fix:" lines are missing. The settings tab is not printed.
  r.issues = {{"error", "mcp.start_failed", "mcp", "srv", "<workspace>/.mcp.json", "did not start", "check it", "mcp"},
              {"warning", "skill.shadowed", "skills", "", "", "two copies", "", ""}};
  // The first document has no directory, so its line lacks the "(applies to …)" part.
  r.instructions.docs = {{"~/.tarnwick/AGENTS.md", "user", "", 0, 1},
                         {"<workspace>/sub/AGENTS.md", "project", "<workspace>/sub", 1, 2}};
  // A root without a scope loses the whole "scope=" part, not just the value.
  r.skills.roots = {{"<workspace>/.tarnwick/skills", "project", "ok"}, {"~/.tarnwick/skills", "", "missing"}};
  // Six entries give three lines: the two shadowed copies and the disabled one appear only as
  // numbers in the heading.
  r.skills.entries = {{"a", "", "", "<workspace>/.tarnwick/skills/a/SKILL.md", "winner", "", "", ""},
                      {"a", "", "", "~/.tarnwick/skills/a/SKILL.md", "shadowed", "x", "", ""},
                      {"b", "", "", "<workspace>/.tarnwick/skills/b/SKILL.md", "winner", "", "", ""},
                      {"b", "", "", "~/.tarnwick/skills/b/SKILL.md", "shadowed", "x", "", ""},
                      {"c", "", "", "<workspace>/.tarnwick/skills/c/SKILL.md", "winner", "", "", ""},
                      {"d", "", "", "<workspace>/.tarnwick/skills/d/SKILL.md", "disabled", "", "", ""}};
  r.skills.winners = 3;
  r.skills.shadowed = 2;
  r.skills.disabled = 1;
  // Broken entries are listed beside the winners, but just with their status and path; the error
  // text is left to the issues.
  r.commands.entries = {{"bad", "", "", "<workspace>/.tarnwick/commands/bad.md", "error", "", "no body", ""}};
  r.commands.parse_errors = 1;
  r.hooks.project_defines_hooks = true;
  r.hooks.sources = {{"project", "<workspace>/.tarnwick/settings.json", "ok", 1, ""}};
  // The text line gives the event, scope, match and blocking flag, and not the command.
  r.hooks.entries = {{"PreToolUse", "", "guard", "", "", 0, "project", "<workspace>/.tarnwick/settings.json", true}};
  PluginPackageInfo pkg;
  pkg.name = "kit";
  pkg.enabled = true;
  pkg.root = "<tarnwick-home>/plugins/kit";
  pkg.skills = 2;
  pkg.themes = 1;
  // A declared runtime process earns a line of its own, so the reader cannot overlook it among the
  // counts.
  pkg.runtime = true;
  pkg.status = "ok";
  r.plugins.packages = {pkg};
  MCPServerInfo srv;
  srv.name = "srv";
  srv.source = "project";
  srv.source_path = "<workspace>/.mcp.json";
  srv.transport = "stdio";
  srv.start_intent = "auto";
  // The failed server fills each optional line: source path, startup, error and stderr. The second
  // server leaves them empty, and its runtime status too, so it takes a single line.
  srv.runtime_status = "failed";
  srv.error = "exit 1";
  srv.startup_stage = "initialize";
  srv.startup_elapsed_ms = 42;
  srv.stderr_text = "boom";
  MCPServerInfo up;
  up.name = "up";
  up.source = "user";
  up.effective = true;
  up.transport = "http";
  up.start_intent = "lazy";
  // The count is printed from this member, even though the list of tools is empty.
  up.tool_count = 4;
  r.mcp.servers = {srv, up};
  EXPECT_EQ(RenderText(r),
            "tarnwick doctor capabilities\n"
            "root: <workspace>  live: true  schema: 1\n\n"
            "Summary\n"
            "  errors=1 warnings=1 infos=0\n"
            "  instructions=2 skills=3 commands=1 hooks=1 plugins=1 mcp=2\n\n"
            "Issues (2)\n"
            "  [error] mcp.start_failed srv: did not start\n"
            "    source: <workspace>/.mcp.json\n"
            "    fix: check it\n"
            "  [warning] skill.shadowed: two copies\n\n"
            "Instructions (2)\n"
            "  1. [user depth=0] ~/.tarnwick/AGENTS.md\n"
            "  2. [project depth=1] <workspace>/sub/AGENTS.md (applies to <workspace>/sub)\n\n"
            "Skills (winners=3 shadowed=2 disabled=1)\n"
            "  root <workspace>/.tarnwick/skills status=ok scope=project\n"
            "  root ~/.tarnwick/skills status=missing\n"
            "  - a [winner] <workspace>/.tarnwick/skills/a/SKILL.md\n"
            "  - b [winner] <workspace>/.tarnwick/skills/b/SKILL.md\n"
            "  - c [winner] <workspace>/.tarnwick/skills/c/SKILL.md\n\n"
            "Commands (winners=0 shadowed=0 errors=1)\n"
            "  - bad [error] <workspace>/.tarnwick/commands/bad.md\n\n"
            "Hooks (project_defines=true entries=1)\n"
            "  source [project] <workspace>/.tarnwick/settings.json status=ok hooks=1\n"
            "  - PreToolUse scope=project match=\"\" blocking=true\n\n"
            "Plugins (1)\n"
            "  - kit enabled=true status=ok skills=2 commands=0 prompts=0 hooks=0 mcp=0 themes=1\n"
            "    runtime: FULL TRUST (declares a runtime process)\n"
            "    root: <tarnwick-home>/plugins/kit\n\n"
            "MCP (2)\n"
            "  - srv transport=stdio intent=auto source=project effective=false runtime=failed\n"
            "    source_path: <workspace>/.mcp.json\n"
            "    startup: stage=initialize elapsed_ms=42\n"
            "    error: exit 1\n"
            "    stderr: boom\n"
            "  - up transport=http intent=lazy source=user effective=true tools=4\n");
}

// The match holds a double quote, a backslash and a line feed. Each is escaped, turning six
// characters into nine, so a matcher cannot end its quotes early or break the entry over two
// lines.
TEST(RenderText, AHookMatchIsQuoted) {
  Report r;
  r.hooks.entries = {{"PostToolUse", "a\"b\\c\n", "", "", "", 0, "user", "", false}};
  EXPECT_NE(RenderText(r).find("  - PostToolUse scope=user match=\"a\\\"b\\\\c\\n\" blocking=false\n"),
            std::string::npos)
      << RenderText(r);
}

}  // namespace
}  // namespace tw::capdiag

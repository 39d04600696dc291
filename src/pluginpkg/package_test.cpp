/*
 * Checks how a plugin folder on disk becomes a Package: ParseDir picks one manifest, reads it by
 * that kind's rules and returns either the package with its warnings or an error, whose text is
 * mostly compared word for word. Some tests read fixed trees under testdata, while those built on
 * PackageDir write files to a temporary folder and parse it, often several times, so what one step
 * writes is still there for the next. The remaining tests call the path, name, hook and MCP
 * helpers directly, or fill in a Package by hand and ask it for its references. Changing a
 * message, a sort order or a default in the reader will therefore show up here.
 */
#include "pluginpkg/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstdio>
#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "extensioncontract/extensioncontract.h"
#include "pluginpkg/internal.h"
#include "testing/temp_home.h"

namespace tw::pluginpkg {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// An empty folder and a folder that does not exist are both expected to give exactly this text, so
// a caller cannot tell the two apart by the message.
constexpr const char* kMissingManifests =
    "no tarnwick-plugin.json, .codex-plugin/plugin.json, or .claude-plugin/plugin.json found";

// Puts extra in as raw text just before the closing brace, so a non-empty value has to bring its
// own leading comma. With no argument the result is the smallest native manifest these tests
// accept, a package named "p".
std::string NativeManifest(std::string_view extra = "") {
  return R"({"apiVersion": "tarnwick/plugin/v2", "name": "p")" + std::string(extra) + "}";
}

// A package folder in a temporary directory.
class PackageDir : public ::testing::Test {
 protected:
  // The tests count on this creating the parent folders and replacing a file that is already
  // there, since they write nested paths directly and rewrite the same manifest between parses.
  void Write(std::string_view rel, std::string_view content) { dir_.WriteFile(rel, content); }
  Result<ParsedPackage> Parse() { return ParseDir(dir_.path()); }
  // Folds both outcomes into one string so that a table can hold them in a single column: the
  // error message, or "(parsed)" on success. Warnings are dropped, so a test that cares about them
  // has to call Parse itself. The manifest stays on disk afterwards.
  std::string Error(std::string_view manifest) {
    Write("tarnwick-plugin.json", manifest);
    Result<ParsedPackage> p = Parse();
    return p.ok() ? std::string("(parsed)") : p.error().Message();
  }
  // GoogleTest builds a new fixture object for each test, so files carry over between the parses
  // of one test but not from one test to another.
  tw::testing::TempDir dir_;
};

// ---------------------------------------------------------------------------
// The fixture trees.

TEST(Fixtures, NativePackageReadsWhole) {
  // The path is relative, so the test has to run with the folder that holds testdata as its
  // working directory.
  Result<ParsedPackage> r = ParseDir("testdata/native");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const Package& p = r->package;
  EXPECT_THAT(r->warnings, IsEmpty());
  EXPECT_EQ(p.manifest_kind, "tarnwick");
  EXPECT_EQ(p.manifest.api_version, "tarnwick/plugin/v2");
  EXPECT_EQ(p.manifest.name, "acme-native");
  EXPECT_EQ(p.manifest.version, "1.2.0");
  EXPECT_THAT(p.manifest.skills, ElementsAre("skills"));
  EXPECT_THAT(p.manifest.commands, ElementsAre("commands"));
  ASSERT_EQ(p.manifest.hooks.count("PreToolUse"), 1u);
  const Hook& h = p.manifest.hooks.at("PreToolUse")[0];
  EXPECT_TRUE(h.args_set);
  EXPECT_EQ(h.command, "bin/check");
  ASSERT_TRUE(p.manifest.runtime);
  EXPECT_EQ(p.manifest.runtime->priority, 10);
  // The manifest keeps the command unexpanded, and the install folder is filled in only when a
  // caller asks for it with a root of its own choosing.
  EXPECT_EQ(ExpandRuntimeCommand(p.manifest.runtime->command, "/opt/acme"), "/opt/acme/bin/runtime");
  ASSERT_EQ(p.Requires().size(), 1u);
  EXPECT_EQ(p.Requires()[0].VersionRange, ">=2.0");
  ASSERT_EQ(p.ProvidesCapabilities().size(), 1u);
  EXPECT_EQ(p.ProvidesCapabilities()[0].Key.String(), "acme/tool/lint");
  EXPECT_EQ(p.compatibility.status, "full");
  // ElementsAre also checks the order, so the mapped list has to keep this sequence of
  // capabilities; the Claude test below expects agents between commands and hooks.
  EXPECT_THAT(p.compatibility.mapped, ElementsAre("skills", "commands", "hooks", "mcp"));

  const CapabilitySummary s = p.CapabilitySummary();
  EXPECT_EQ(s.skills, 1);
  EXPECT_EQ(s.commands, 1);
  EXPECT_EQ(s.hooks, 2);
  EXPECT_EQ(s.mcp_servers, 1);
  EXPECT_EQ(s.themes, 1);
  EXPECT_TRUE(s.runtime);
  const Inventory inv = p.Inventory();
  ASSERT_EQ(inv.commands.size(), 1u);
  EXPECT_EQ(inv.commands[0].name, "lint");
  EXPECT_EQ(inv.commands[0].arg_hint, "<file>");
  ASSERT_EQ(inv.hooks.size(), 2u);
  EXPECT_EQ(inv.hooks[0].event, "PreToolUse");
  ASSERT_EQ(inv.mcp_servers.size(), 1u);
  EXPECT_EQ(inv.mcp_servers[0].transport, "stdio");
  EXPECT_TRUE(inv.mcp_servers[0].auto_start);
}

TEST(Fixtures, ClaudePackageMapsWhatItCanAndSaysWhatItSkips) {
  Result<ParsedPackage> r = ParseDir("testdata/claude");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const Package& p = r->package;
  EXPECT_EQ(p.manifest_kind, "claude");
  EXPECT_EQ(p.manifest.name, "acme");
  EXPECT_THAT(p.manifest.skills, ElementsAre("skills"));
  EXPECT_THAT(p.manifest.commands, ElementsAre("commands"));
  EXPECT_THAT(p.manifest.agents, ElementsAre("agents"));
  // A hook that can never fire costs a warning, not the parse. The same hook is still found in the
  // manifest further down.
  EXPECT_THAT(r->warnings, ElementsAre("hooks/hooks.json: PreToolUse hook \"x\" matcher \"WebSearch\" names a Claude "
                                       "tool Tarnwick has no equivalent for, so it will never fire"));
  EXPECT_EQ(p.compatibility.status, "partial");
  // "hooks" is listed both here and under skipped, because the hook was imported but cannot do its
  // job. The skipped entry goes with the status "partial" where the other fixtures have "full".
  EXPECT_THAT(p.compatibility.mapped, ElementsAre("skills", "commands", "agents", "hooks", "mcp"));
  ASSERT_EQ(p.compatibility.skipped.size(), 1u);
  EXPECT_EQ(p.compatibility.skipped[0].capability, "hooks");
  EXPECT_EQ(p.compatibility.skipped[0].path, "hooks/hooks.json");

  const Hook& h = p.manifest.hooks.at("PreToolUse")[0];
  EXPECT_EQ(h.match, "WebSearch");
  EXPECT_EQ(h.payload_format, "claude");
  EXPECT_TRUE(h.shell_command);
  EXPECT_EQ(h.cwd, ".");
  EXPECT_EQ(h.description, "Claude-compatible hook from hooks/hooks.json");

  ASSERT_EQ(p.manifest.mcp_servers.size(), 1u);
  // Dereferencing begin() needs a non-empty map, which is why the size is asserted first.
  const auto& [id, server] = *p.manifest.mcp_servers.begin();
  // "my server" contains a space and so cannot serve as an id. The space becomes a dash and eight
  // hex digits are added; ServersAndNames below works out how they are derived.
  EXPECT_TRUE(RE2::FullMatch(id, "my-server_[0-9a-f]{8}")) << id;
  EXPECT_EQ(server.type, "http");
  ASSERT_TRUE(server.auto_start.has_value());
  EXPECT_FALSE(*server.auto_start);
  EXPECT_TRUE(server.imported);
  EXPECT_EQ(server.display_name, "my server");
  // An explicit false has to survive being written out. A server with no auto_start is reported as
  // starting automatically (see ThemesAndServersInTheInventory), so leaving the false out of the
  // JSON would turn the server on.
  Result<std::string> json = json::Marshal(server);
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, HasSubstr(R"("auto_start":false)"));

  const std::vector<AgentRef> agents = p.agentRefs();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].name, "reviewer");
  EXPECT_EQ(agents[0].invocation, "/reviewer");
  EXPECT_EQ(agents[0].model, "fast");
  EXPECT_THAT(agents[0].allowed_tools, ElementsAre("read_file", "grep"));
  const std::vector<CommandRef> commands = p.commandRefs();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].invocation, "/lint");
}

TEST(Fixtures, CodexPackageGetsItsStartHookAndInstructions) {
  Result<ParsedPackage> r = ParseDir("testdata/codex");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const Package& p = r->package;
  EXPECT_EQ(p.manifest_kind, "codex");
  EXPECT_THAT(p.manifest.skills, ElementsAre("skills"));
  EXPECT_THAT(p.manifest.commands, IsEmpty());  // no conventional folders for Codex packages
  const std::vector<Hook>& start = p.manifest.hooks.at("SessionStart");
  ASSERT_EQ(start.size(), 2u);
  // The script's command carries the folder that was given to ParseDir, whereas the context file
  // below stays relative and is paired with the cwd ".".
  EXPECT_EQ(start[0].command, "testdata/codex/hooks/session-start-codex");
  EXPECT_EQ(start[0].description, "Codex-compatible session start hook from acme-codex");
  EXPECT_EQ(start[1].context_file, "CLAUDE.md");
  EXPECT_EQ(start[1].cwd, ".");
  EXPECT_EQ(start[1].description, "Plugin CLAUDE.md startup context from acme-codex");
  EXPECT_EQ(p.compatibility.status, "full");
}

// ---------------------------------------------------------------------------
// Choosing the manifest.

TEST_F(PackageDir, WithoutAManifestNamesAllThree) {
  Result<ParsedPackage> empty = Parse();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), kMissingManifests);
  Result<ParsedPackage> gone = ParseDir(dir_.Join("nowhere"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), kMissingManifests);
}

TEST_F(PackageDir, TheFirstManifestDecides) {
  Write(".claude-plugin/plugin.json", R"({"name": "claude-one"})");
  Write(".codex-plugin/plugin.json", "{not json");
  Result<ParsedPackage> broken = Parse();
  ASSERT_FALSE(broken.ok());  // never bypassed for the valid Claude manifest
  // With the broken Codex manifest gone, the Claude one is still in the folder, so the next parse
  // shows the native manifest winning over a valid rival.
  fs::remove(dir_.Join(".codex-plugin/plugin.json"));
  Write("tarnwick-plugin.json", NativeManifest());
  Result<ParsedPackage> native = Parse();
  ASSERT_TRUE(native.ok()) << native.error().Message();
  EXPECT_EQ(native->package.manifest_kind, "tarnwick");
  EXPECT_EQ(native->package.manifest.name, "p");
}

TEST_F(PackageDir, CodexLikeManifestRules) {
  struct Case {
    std::string manifest;
    std::string want;  // the error, or the skills list joined by ","
  };
  // Paths are cleaned before they are sorted and made unique, so "b", "./a" and "a" end as "a,b".
  // An empty string cleans to ".", the package root, while null means no skills at all. An array
  // of objects is accepted, but a single object is a type error. None of the named folders exists
  // here, so a missing folder does not fail the parse.
  const std::vector<Case> cases = {
      {R"({"name": "p", "skills": "./skills/"})", "skills"},
      {R"({"name": "p", "skills": ["b", "./a", "a"]})", "a,b"},
      {R"({"name": "p", "skills": [{"path": "x"}]})", "x"},
      {R"({"name": "p", "skills": ""})", "."},
      {R"({"name": "p", "SKILLS": null})", ""},
      {R"({"name": "p", "skills": 3})", "skills must be a path string, string array, or object array"},
      {R"({"name": "p", "skills": {"path": "x"}})", "skills must be a path string, string array, or object array"},
      {R"({"name": "p", "commands": ["../up"]})",
       R"(plugin path "../up" must be relative and stay inside the plugin root)"},
      {R"({"version": "1"})", R"(invalid plugin name "")"},
  };
  for (const Case& c : cases) {
    Write(".claude-plugin/plugin.json", c.manifest);
    Result<ParsedPackage> r = Parse();
    const std::string got = r.ok() ? Join(r->package.manifest.skills, ",") : r.error().Message();
    EXPECT_EQ(got, c.want) << c.manifest;
  }
}

// Folders with conventional names are picked up when the manifest does not mention that kind of
// content. The default is decided for each kind separately, as the second half shows.
TEST_F(PackageDir, ClaudeConventionFolders) {
  Write(".claude-plugin/plugin.json", R"({"name": "p"})");
  Write("skills/demo/SKILL.md", "---\ndescription: d\n---\nbody\n");
  Write("commands/go.md", "Go $1\n");
  Result<ParsedPackage> r = Parse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(r->package.manifest.skills, ElementsAre("skills"));
  EXPECT_THAT(r->package.manifest.commands, ElementsAre("commands"));
  EXPECT_EQ(r->package.compatibility.status, "full");

  // The skills folder is still on disk, but a declared list replaces the default instead of adding
  // to it. Commands are not declared, so their default stays.
  Write(".claude-plugin/plugin.json", R"({"name": "p", "skills": ["extra"]})");
  r = Parse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(r->package.manifest.skills, ElementsAre("extra"));
  EXPECT_THAT(r->package.manifest.commands, ElementsAre("commands"));
}

TEST_F(PackageDir, CodexStartScriptMustBeAFile) {
  Write(".codex-plugin/plugin.json", R"({"name": "p"})");
  // A folder takes the script's name here. Checking only that the path exists would import a start
  // hook that cannot run; with nothing else to map, the status becomes "none".
  fs::create_directories(dir_.Join("hooks/session-start-codex"));
  Result<ParsedPackage> r = Parse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(r->package.manifest.hooks, IsEmpty());
  EXPECT_EQ(r->package.compatibility.status, "none");
}

// ---------------------------------------------------------------------------
// Paths and names.

TEST(PathRule, Table) {
  struct Case {
    std::string in;
    std::string want;  // cleaned path, or "!" for a refusal
  };
  // The check looks at the path after cleaning: "a/../b" stays inside and gives "b", while
  // "a/../.." ends above the root and is refused. Backslashes count as separators, so "a\b"
  // becomes "a/b" and "\x" is absolute. A letter and colon followed by a separator is a drive path
  // and refused on any platform, but "x:y" is an ordinary name.
  const std::vector<Case> cases = {
      {"../x", "!"}, {"/x", "!"},     {"C:/x", "!"},    {"C:\\x", "!"}, {"\\x", "!"},
      {"..", "!"},   {"a/../b", "b"}, {"a\\b", "a/b"},  {"", "."},      {"./skills/", "skills"},
      {" a ", "a"},  {"a/..", "."},   {"a/../..", "!"}, {"x:y", "x:y"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = cleanPortableRelativePath(c.in);
    if (c.want == "!") {
      ASSERT_FALSE(r.ok()) << c.in;
      // The message quotes what the caller wrote, trimmed but not cleaned, so a refused "a/../.."
      // appears in that form.
      EXPECT_EQ(r.error().Message(), Sprintf("plugin path %q must be relative and stay inside the plugin root",
                                             std::string(TrimSpace(c.in))));
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // A blank path is an error here, although cleanPortableRelativePath turns an empty one into ".".
  // What comes back is an error object that tests false when the path is fine, which is how the
  // next test uses it.
  EXPECT_EQ(validateRelativePath("  ").Message(), "plugin path is required");
}

// The rule trims the text it is given, not the names inside it: "./ ki"
// names the folder " ki", and what the rule gave validates as it stands.
TEST_F(PackageDir, KeptPathsAreTheNamesAsWritten) {
  fs::create_directories(dir_.Join(" ki"));
  // The folder " .." begins with a space and is an ordinary name. If the text were trimmed again
  // after "./" is removed, "./ ../x" would turn into "../x" and point outside the package.
  fs::create_directories(dir_.Join(" ../x"));
  Write(" ki/SKILL.md", "---\ndescription: d\n---\nbody");
  Write("tarnwick-plugin.json", NativeManifest(R"(, "contributes": {"skills": ["./ ki", "./ ../x", "./ /y"]})"));
  Result<ParsedPackage> r = Parse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The order is by byte value: after the shared space come '.', '/' and 'k'. The folder " /y"
  // does not exist, and the parse still succeeds.
  EXPECT_THAT(r->package.manifest.skills, ElementsAre(" ../x", " /y", " ki"));
  for (const std::string& p : r->package.manifest.skills) {
    EXPECT_FALSE(validateRelativePath(p)) << p;
    // The added "./" and "/." shield the spaces of the name from trimming, and cleaning then
    // removes both, so a kept path comes back unchanged however often it is cleaned.
    EXPECT_EQ(*cleanPortableRelativePath("./" + p + "/."), p);
  }
  // The first ".." only undoes the folder named " " and the second leaves the root. The leading
  // space is still in the message, unlike in the messages of cleanPortableRelativePath.
  EXPECT_EQ(validateRelativePath(" /../../z").Message(),
            "plugin path \" /../../z\" must be relative and stay inside the plugin root");
}

TEST(NameRule, Table) {
  // Surrounding spaces are ignored, and the first character may be a letter or a digit but not
  // punctuation.
  for (const char* ok : {" my-plugin ", "x.y_z-1", "a", "0"}) EXPECT_TRUE(IsValidName(ok)) << ok;
  // The length limit is 64, so 65 letters fail here and 64 pass below. The two escaped bytes are
  // one accented letter in UTF-8, refused because it is not ASCII.
  for (std::string bad : {std::string(65, 'a'), std::string("-x"), std::string("x y"), std::string("\xC3\xA9"),
                          std::string(""), std::string(".x")}) {
    EXPECT_FALSE(IsValidName(bad)) << bad;
  }
  EXPECT_TRUE(IsValidName(std::string(64, 'a')));
}

TEST(Hooks, NormaliseAndJSON) {
  HookTable in;
  Hook shell;
  shell.command = " run.sh ";
  shell.shell = " Bash ";
  Hook blank;
  blank.command = "  ";
  in[" Stop "] = {shell, blank};
  // Normalising trims the event name, drops the hook whose command is blank, and trims and
  // lowercases the shell. The test never sets shell_command, yet it reads true afterwards for the
  // hook that names a shell.
  HookTable out = normalizeHooks(in);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out["Stop"].size(), 1u);
  EXPECT_EQ(out["Stop"][0].shell, "bash");
  EXPECT_TRUE(out["Stop"][0].shell_command);
  EXPECT_EQ(out["Stop"][0].command, "run.sh");

  // An empty args array and a missing one mean different things, so each text has to come back
  // exactly as it went in.
  for (const char* text : {R"({"command":"x","args":[]})", R"({"command":"x"})"}) {
    Result<Hook> h = json::Unmarshal<Hook>(text);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    Result<std::string> again = json::Marshal(*h);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, text);
  }
  // A null counts as args being present, and the key is recognised whatever its case.
  Result<Hook> null_args = json::Unmarshal<Hook>(R"({"command":"x","ARGS":null})");
  ASSERT_TRUE(null_args.ok());
  EXPECT_TRUE(null_args->args_set);
  EXPECT_EQ(cloneHookEnv({{" ", "v"}, {"K", "v"}}), (StringTable{{"K", "v"}}));
}

TEST_F(PackageDir, ManifestValidation) {
  struct Case {
    std::string contributes;
    std::string want;  // "" when valid
  };
  // The presence of args, even an empty array, switches off the shell check, so "ZSH" fails in the
  // first case and passes in the second. Without a shell the command is taken as a path: "../x" is
  // refused, though an absolute "/bin/true" is allowed. With bash, "../x --y" is script text and
  // not checked as a path. A context file has to be relative in any case.
  const std::vector<Case> cases = {
      {R"("hooks": {"Stop": [{"command": "x", "shell": "ZSH"}]})",
       R"(hook shell "zsh" is not supported (use auto, bash, powershell, pwsh, or cmd))"},
      {R"("hooks": {"Stop": [{"command": "x", "shell": "ZSH", "args": []}]})", ""},
      {R"("hooks": {"Stop": [{"command": "../x"}]})",
       R"(plugin path "../x" must be relative and stay inside the plugin root)"},
      {R"("hooks": {"Stop": [{"command": "/bin/true"}]})", ""},
      {R"("hooks": {"Stop": [{"command": "../x --y", "shell": "bash"}]})", ""},
      {R"("hooks": {"Stop": [{"contextFile": "/etc/passwd"}]})",
       R"(plugin path "/etc/passwd" must be relative and stay inside the plugin root)"},
      {R"("mcpServers": {"bad name": {"command": "x"}})", R"(invalid MCP server name "bad name")"},
  };
  for (const Case& c : cases) {
    const std::string got = Error(NativeManifest(R"(, "contributes": {)" + c.contributes + "}"));
    EXPECT_EQ(got, c.want.empty() ? "(parsed)" : c.want) << c.contributes;
  }
}

// ---------------------------------------------------------------------------
// The native manifest.

TEST_F(PackageDir, NativeVersionAndStrictness) {
  struct Case {
    std::string manifest;
    std::string want;  // the error, a prefix of it ending in "…", or "(parsed)"
  };
  // Unknown keys are refused at each level tried here, yet "Name" is accepted because case is
  // ignored. The priority limits are inclusive: 1000 passes and 1001 fails. "provider:plugin/p/n"
  // is one part short and is an error, not a provider called "plugin" with the model "p/n". Two
  // capabilities clash when namespace, kind and id agree, even if their versions differ, and the
  // error carries the index of the second.
  const std::vector<Case> cases = {
      {R"({"apiVersion": " tarnwick/plugin/v2 ", "name": "p"})", "(parsed)"},
      {R"({"apiVersion": "tarnwick/plugin/v1", "name": "p"})",
       R"(tarnwick-plugin.json: unsupported apiVersion "tarnwick/plugin/v1": want exact tarnwick/plugin/v2)"},
      {R"({"apiVersion": "", "name": "p"})",
       "tarnwick-plugin.json: missing apiVersion; native manifests must declare tarnwick/plugin/v2"},
      {R"({"apiVersion": null, "name": "p"})",
       "tarnwick-plugin.json: missing apiVersion; native manifests must declare tarnwick/plugin/v2"},
      {R"({"apiVersion": 2, "name": "p"})", "tarnwick-plugin.json: apiVersion must be a string"},
      {NativeManifest(R"(, "bogus": 1)"), "tarnwick-plugin.json: …"},
      {NativeManifest(R"(, "contributes": {"bogus": 1})"), "contributes: …"},
      {R"({"apiVersion": "tarnwick/plugin/v2", "Name": "p"})", "(parsed)"},
      {NativeManifest(R"(, "contributes": {"skills": [{"path": "a", "x": 1}]})"), "contributes.skills[0]: …"},
      {NativeManifest(R"(, "contributes": {"skills": 3})"),
       "contributes.skills must be a path string, string array, or object array"},
      {NativeManifest(R"(, "contributes": {"hooks": {"PreToolUse": [{"command": "x", "bogus": 1}]}})"),
       "contributes.hooks.PreToolUse[0]: …"},
      {NativeManifest(R"(, "runtime": {"command": "x", "priority": 1000})"), "(parsed)"},
      {NativeManifest(R"(, "runtime": {"command": "x", "priority": -1000})"), "(parsed)"},
      {NativeManifest(R"(, "runtime": {"command": "x", "priority": 1001})"),
       "runtime.priority 1001 out of range [-1000, 1000]"},
      {NativeManifest(R"(, "runtime": {"command": "x", "timeoutMillis": -1})"),
       "runtime.timeoutMillis -1 must not be negative"},
      {NativeManifest(R"(, "runtime": {"command": " "})"), "runtime.command is required when a runtime is declared"},
      {NativeManifest(R"(, "runtime": {"command": "x", "args": ["a", " "]})"), "runtime.args[1] must not be empty"},
      {NativeManifest(R"(, "runtime": {"command": "x", "intercepts": ["tool.sideways"]})"),
       R"(runtime.intercepts: unknown interceptor point "tool.sideways")"},
      {NativeManifest(R"(, "runtime": {"command": "x", "replaces": ["tool:"]})"),
       R"(runtime.replaces: invalid tool slot "tool:": empty or whitespace tool name)"},
      {NativeManifest(R"(, "runtime": {"command": "x", "replaces": ["tool:a b"]})"),
       R"(runtime.replaces: invalid tool slot "tool:a b": empty or whitespace tool name)"},
      {NativeManifest(R"(, "runtime": {"command": "x", "replaces": ["provider:a/m", "provider:plugin/p/n/m"]})"),
       "(parsed)"},
      {NativeManifest(R"(, "runtime": {"command": "x", "replaces": ["provider:plugin/p/n"]})"),
       R"(runtime.replaces: invalid provider slot "provider:plugin/p/n": want provider:<name>/<model> or )"
       "provider:plugin/<plugin>/<name>/<model>"},
      {NativeManifest(R"(, "runtime": {"command": "x", "replaces": ["everything"]})"),
       R"(runtime.replaces: unknown slot "everything")"},
      {NativeManifest(R"(, "runtime": {"command": "x", "capabilities": ["magic"]})"),
       R"(runtime.capabilities: unknown capability "magic" (want one of: interceptors, strategies, providers, ui))"},
      {NativeManifest(R"(, "provides": {})"), "provides must be an array"},
      {NativeManifest(R"(, "provides": [{"namespace": "a", "kind": "tool", "id": "x", "version": "1.0.0"}])"),
       R"(provides[0]: capability a/tool/x: schemaHash is required for kind "tool")"},
      {NativeManifest(R"(, "provides": [{"namespace": "a", "kind": "k", "id": "x", "version": "1"},)"
                      R"({"namespace": "a", "kind": "k", "id": "x", "version": "2"}])"),
       "provides[1]: duplicate capability a/k/x"},
  };
  for (const Case& c : cases) {
    const std::string got = Error(c.manifest);
    // A trailing "…" marks an error of which only the beginning is fixed. The character takes
    // several bytes in UTF-8, so its length is measured and not assumed to be one.
    if (HasSuffix(c.want, "…")) {
      EXPECT_THAT(got, StartsWith(c.want.substr(0, c.want.size() - std::string("…").size()))) << c.manifest;
      // Keeps a case whose wanted text is nothing but "…" from passing on a manifest that parsed,
      // since an empty prefix matches everything.
      EXPECT_NE(got, "(parsed)") << c.manifest;
    } else {
      EXPECT_EQ(got, c.want) << c.manifest;
    }
  }
}

// The strict native reader has to keep the same distinction as the plain JSON one: null args are
// present and empty, absent args are not set. Validation depends on it, as ManifestValidation
// shows for shells.
TEST_F(PackageDir, NativeArgsPresenceIsKept) {
  Write("tarnwick-plugin.json",
        NativeManifest(R"(, "contributes": {"hooks": {"Stop": [{"command": "x", "args": null}, {"command": "y"}]}})"));
  Result<ParsedPackage> r = Parse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::vector<Hook>& stop = r->package.manifest.hooks.at("Stop");
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_TRUE(stop[0].args_set);
  EXPECT_THAT(stop[0].args, IsEmpty());
  EXPECT_FALSE(stop[1].args_set);
}

TEST_F(PackageDir, NativeDeclaredPaths) {
  // Inside namespace tw the name testing is found as tw::testing, so this is the project's class
  // and not GoogleTest's function of the same name. That is also why the GoogleTest names here are
  // written with a leading "::".
  testing::TempDir outside;
  fs::create_directories(outside.Join("skills"));
  // The target really exists, so the refusal is about where the link leads and not about a missing
  // folder.
  fs::create_symlink(outside.Join("skills"), dir_.Join("linked"));
  EXPECT_EQ(Error(NativeManifest(R"(, "contributes": {"skills": "linked"})")),
            R"(skills path "linked" escapes the plugin root through a symlink)");

  // A path or glob that finds nothing only warns.
  Write("tarnwick-plugin.json", NativeManifest(R"(, "contributes": {"skills": "absent", "themes": ["t/*.json"]})"));
  Result<ParsedPackage> r = Parse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(r->warnings,
              ElementsAre(R"(skills path "absent" does not exist)", R"(theme glob "t/*.json" matched no files)"));
  EXPECT_EQ(r->package.compatibility.status, "full");  // contributes nothing, still full

  // The glob now matches a folder. That is an error, not a warning, and the message names the
  // pattern from the manifest instead of the folder it matched.
  fs::create_directories(dir_.Join("t/sub.json"));
  EXPECT_EQ(Error(NativeManifest(R"(, "contributes": {"themes": ["t/*.json"]})")),
            R"(theme "t/*.json" is not a regular file)");
}

// Reading a package never follows a link out of it: a command folder's
// "root -> /" counts nothing of the host, and a Claude-style package's
// folders that lead outside are refused or left out.
TEST_F(PackageDir, LinksOutOfThePackageAreNotFollowed) {
  Write(".claude-plugin/plugin.json", R"({"name": "p"})");
  Write("commands/go.md", "Go $1\n");
  // Following this link would walk the whole file system of the host and count its files as
  // commands. The count and the inventory are both checked, and each has to report just go.md.
  fs::create_directory_symlink("/", dir_.Join("commands/root"));
  Result<ParsedPackage> r = Parse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->package.CapabilityCounts().commands, 1);
  ASSERT_EQ(r->package.Inventory().commands.size(), 1u);
  EXPECT_EQ(r->package.Inventory().commands[0].name, "go");

  testing::TempDir outside;
  outside.WriteFile("demo/SKILL.md", "---\ndescription: d\n---\nbody\n");
  outside.WriteFile("x.md", "X\n");
  // Here the conventional folder itself leads outside. The manifest does not ask for it, so it is
  // left out and the parse succeeds.
  fs::create_directory_symlink(outside.path(), dir_.Join("skills"));
  fs::create_directories(dir_.Join(".claude"));
  fs::create_directory_symlink(outside.path(), dir_.Join(".claude/commands"));
  r = Parse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(r->package.manifest.skills, IsEmpty());
  EXPECT_THAT(r->package.manifest.commands, ElementsAre("commands"));

  // Naming the same linked folder in the manifest turns the silent omission into an error.
  Write(".claude-plugin/plugin.json", R"({"name": "p", "skills": ["skills"]})");
  r = Parse();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), R"(skills path "skills" escapes the plugin root through a symlink)");
}

// The variable is replaced only at the start of a command, so "run ${TARNWICK_PLUGIN_ROOT}/x" is
// returned unchanged. A trailing slash on the root is dropped.
TEST(NativeRuntime, ExpandCommand) {
  EXPECT_EQ(ExpandRuntimeCommand("${TARNWICK_PLUGIN_ROOT}/bin/x", "/p/r"), "/p/r/bin/x");
  EXPECT_EQ(ExpandRuntimeCommand("${TARNWICK_PLUGIN_ROOT}", "/p/r/"), "/p/r");
  EXPECT_EQ(ExpandRuntimeCommand("run ${TARNWICK_PLUGIN_ROOT}/x", "/p"), "run ${TARNWICK_PLUGIN_ROOT}/x");
}

// ---------------------------------------------------------------------------
// Claude compatibility files.

TEST(ClaudeHooks, ReasonsAndImports) {
  Manifest m;
  // The function adds hooks to m and returns a reason for whatever it could not carry over. The
  // Stop hook is imported in spite of its three notes. Of the five PreToolUse entries two remain:
  // the prompt and the plain zsh hook are refused with a reason, and the one without a command is
  // dropped without any.
  const std::vector<std::string> reasons = appendClaudeHooksText(R"({"hooks": {
    "PostLLMCall": [{"hooks": [{"command": "a"}]}],
    " Stop ": [{"hooks": [{"command": "s", "timeout": 5, "if": "x", "asyncRewake": true}]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": [
      {"type": "prompt", "command": "p"},
      {"type": "command"},
      {"command": "z", "shell": "zsh"},
      {"command": "z", "shell": "zsh", "args": ["1"]},
      {"command": "b", "shell": "Bash", "timeout": -3}
    ]}]}})",
                                                                 "hooks/hooks.json", m);
  EXPECT_THAT(reasons, ::testing::UnorderedElementsAre(
                           R"(unsupported Claude hook event "PostLLMCall")",
                           R"(Stop hook "s" has a conditional "if": "x" that Tarnwick does not evaluate — it runs )"
                           "unconditionally instead of only for the matching case",
                           R"(Stop hook "s" uses "asyncRewake", which Tarnwick does not support — it runs )"
                           "synchronously instead",
                           R"(Stop hook "s" cannot block the turn the way Claude's contract does — Tarnwick's Stop )"
                           "hook is observation-only and never forces the loop to continue",
                           R"(unsupported hook type "prompt" for PreToolUse)",
                           R"(PreToolUse hook "z" uses unsupported shell "zsh")"));
  ASSERT_EQ(m.hooks["Stop"].size(), 1u);
  // The timeout is multiplied by 1000 on import, 5 becoming 5000, and the negative one below ends
  // as 0.
  EXPECT_EQ(m.hooks["Stop"][0].timeout, 5000);
  const std::vector<Hook>& pre = m.hooks["PreToolUse"];
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_TRUE(pre[0].args_set);
  // This is the zsh entry that has args. It is kept, but the shell it named is cleared.
  EXPECT_EQ(pre[0].shell, "");
  EXPECT_EQ(pre[1].shell, "bash");
  EXPECT_EQ(pre[1].timeout, 0);
}

// A catch-all matcher is a valid one and draws no note; a matcher written
// for the tools whose input differs here notes each of them once.
TEST(ClaudeHooks, WideMatchersNoteEachToolOnceAndDuplicatesImportOnce) {
  Manifest m;
  const char* doc = R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [{"command": "a", "description": "one"}]},
                                                 {"matcher": "", "hooks": [{"command": "b"}]}]}})";
  EXPECT_THAT(appendClaudeHooksText(doc, "hooks/hooks.json", m), IsEmpty());
  ASSERT_EQ(m.hooks["PreToolUse"].size(), 2u);
  Manifest named;
  // The first matcher covers two of the tools whose input differs and the second one more,
  // TaskOutput. "Web.*" matches WebFetch again, which has been noted already, so three reasons
  // come back and not four.
  std::vector<std::string> reasons = appendClaudeHooksText(
      R"({"hooks": {"PreToolUse": [{"matcher": "WebFetch|NotebookEdit", "hooks": [{"command": "a"}]},
                                  {"matcher": ".*Output", "hooks": [{"command": "b"}]},
                                  {"matcher": "Web.*", "hooks": [{"command": "c"}]}]}})",
      "hooks/hooks.json", named);
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_THAT(reasons[0], HasSubstr("Claude WebFetch"));
  EXPECT_THAT(reasons[1], HasSubstr("Claude NotebookEdit"));
  EXPECT_THAT(reasons[2], HasSubstr("Claude TaskOutput"));
  // The matcher and command equal those of a hook already in m, so nothing is added although the
  // description and the source file differ. The first import wins and keeps its description.
  appendClaudeHooksText(
      R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [{"command": "a", "description": "2"}]}]}})",
      ".claude/settings.json", m);
  ASSERT_EQ(m.hooks["PreToolUse"].size(), 2u);
  EXPECT_EQ(m.hooks["PreToolUse"][0].description, "one");
  // The pattern is not a valid regular expression, and even so no reason is reported.
  EXPECT_THAT(
      appendClaudeHooksText(R"({"hooks": {"PreToolUse": [{"matcher": "(", "hooks": [{"command": "c"}]}]}})", "h", m),
      IsEmpty());
}

// A matcher never fires only if each of its alternatives names a tool without an equivalent; one
// usable name or an empty alternative is enough to make it false. A pattern has to match the whole
// tool name, so "Web" does not include WebFetch, and an invalid pattern includes nothing.
TEST(ClaudeHooks, MatcherTests) {
  EXPECT_TRUE(claudeMatcherNeverFires("WebSearch|ExitPlanMode"));
  EXPECT_FALSE(claudeMatcherNeverFires("WebSearch|Bash"));
  EXPECT_FALSE(claudeMatcherNeverFires("WebSearch|"));
  EXPECT_FALSE(claudeMatcherNeverFires("*"));
  EXPECT_TRUE(claudeMatcherIncludesTool("Web.*", "WebFetch"));
  EXPECT_FALSE(claudeMatcherIncludesTool("Web", "WebFetch"));
  EXPECT_FALSE(claudeMatcherIncludesTool("(", "WebFetch"));
}

TEST(ClaudeMCP, ServersAndNames) {
  Manifest m;
  // The type is worked out when it is missing or foreign: a URL alone gives "http", and "local"
  // becomes "stdio". Reasons come back in order of server name, so "odd" precedes "web" although
  // the document has them the other way round.
  const std::vector<std::string> reasons = appendClaudeMCPText(R"({"mcpServers": {
    "ok": {"url": "https://x.test"},
    "local": {"type": "local", "command": "srv", "args": [" a ", ""]},
    "bare": {},
    "web": {"type": "sse"},
    "odd": {"type": "carrier-pigeon"},
    "!!!": {"command": "c"}
  }})",
                                                               m);
  EXPECT_THAT(reasons, ElementsAre(R"(MCP server "bare" has no command)",
                                   R"(MCP server "odd" has unsupported )"
                                   R"(transport "carrier-pigeon")",
                                   R"(MCP server "web" has no URL)"));
  ASSERT_EQ(m.mcp_servers.count("ok"), 1u);
  EXPECT_EQ(m.mcp_servers["ok"].type, "http");
  EXPECT_EQ(m.mcp_servers["local"].type, "stdio");
  EXPECT_EQ(m.mcp_servers["local"].args, (std::vector<std::string>{"a"}));
  bool found_server = false;
  // "!!!" has no character an id could use, so a generated name takes its place. Only the prefix
  // is checked here.
  for (const auto& [name, s] : m.mcp_servers) found_server = found_server || HasPrefix(name, "server_");
  EXPECT_TRUE(found_server);

  // FNV-1a of the trimmed name and the identity JSON, as 8 hex digits.
  const std::string id = claudeMCPServerID("my server", "http", "", {}, {}, "https://x.test", {});
  // These are the standard 32-bit FNV-1a start value and, below, its prime. The hash is worked out
  // again here so that a change to the field order of the JSON, or writing its empty fields, is
  // noticed: either would give the same server a new id.
  uint32_t h = 2166136261u;
  // The unsigned type keeps bytes above 127 from being sign-extended before the XOR, and uint32_t
  // makes the multiplication wrap as the hash requires.
  for (unsigned char c : std::string("my server") + R"({"type":"http","url":"https://x.test"})") {
    h ^= c;
    h *= 16777619u;
  }
  char want[32];
  std::snprintf(want, sizeof(want), "my-server_%08x", h);
  EXPECT_EQ(id, want);
  // A name that is valid once trimmed is used as it is, without a hash.
  EXPECT_EQ(claudeMCPServerID(" ok ", "stdio", "x", {}, {}, "", {}), "ok");
  // However long the name, the id stays within the 64 characters that IsValidName allows for
  // names.
  EXPECT_EQ(claudeMCPServerID(std::string(80, 'a') + " b", "stdio", "x", {}, {}, "", {}).size(), 64u);
}

TEST(Lists, Helpers) {
  // The three helpers differ in what they keep. splitCSV strips the brackets and quotes and skips
  // empty items; uniqueSorted trims before comparing, so "b " and "b" become one; cleanStringList
  // trims and drops blanks but leaves duplicates.
  EXPECT_THAT(splitCSV(R"([ "a", 'b' ,, c ])"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(uniqueSorted({"b ", "a", "", "b"}), ElementsAre("a", "b"));
  EXPECT_THAT(cleanStringList({" x ", "", "x"}), ElementsAre("x", "x"));
}

// ---------------------------------------------------------------------------
// Contributions.

TEST_F(PackageDir, SkillSearch) {
  Write("skills/a/SKILL.md", "---\ndescription: A\n---\nbody\n");
  Write("skills/a/extra.md", "not searched inside a skill folder\n");
  Write("skills/README.md", "readme\n");
  Write("skills/my skill/SKILL.md", "no front matter\n");
  Write("skills/x/y/z/w/SKILL.md", "---\nname: deep\nrunAs: subagent\n---\n");
  Write("skills/x/y/z/w/loose.md", "too deep\n");
  Write("skills/x/y/z/shallow.md", "---\ncontext: FORK\n---\n");
  Write("skills/Assets/hidden.md", "skipped\n");
  Write("skills/.git/x.md", "skipped\n");
  Write("skills/.notes.md", "skipped\n");
  Package p;
  p.root = dir_.path();
  // "skills/a" is also reached through "skills", and its skill still has to be listed once.
  p.manifest.skills = {"skills", "skills/a"};
  std::vector<std::string> got;
  for (const SkillRef& s : p.skillRefs()) got.push_back(s.name + ":" + s.run_as);
  // A skill takes its name from the front matter ("deep"), then from its folder ("a"). "my skill"
  // is not a valid name, so that one falls back to the file's own, "SKILL". Both runAs "subagent"
  // and context "FORK" give a subagent, the latter in any case. Capitals sort before small
  // letters.
  EXPECT_THAT(got, ElementsAre("README:inline", "SKILL:inline", "a:inline", "deep:subagent", "shallow:subagent"));
}

TEST_F(PackageDir, ThemesAndServersInTheInventory) {
  Write("themes/dark.json", "{}");
  Write("themes/light.json", "{}");
  Package p;
  p.root = dir_.path();
  // The glob already matches dark.json, so naming it again must not list the theme twice.
  p.manifest.themes = {"themes/*.json", "themes/dark.json"};
  // With no type given, the URL alone makes this server "http", while a declared type such as
  // "SSE" is reported as written.
  p.manifest.mcp_servers["u"].url = "https://x.test";
  p.manifest.mcp_servers["s"].type = "SSE";
  p.manifest.hooks["Stop"] = {Hook{}, Hook{}};
  p.manifest.hooks["PreToolUse"] = {Hook{}};
  std::vector<std::string> themes;
  for (const ThemeRef& t : p.themeRefs()) themes.push_back(t.name);
  EXPECT_THAT(themes, ElementsAre("dark", "light"));
  const std::vector<MCPServerRef> servers = p.mcpServerRefs();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].transport, "SSE");
  EXPECT_EQ(servers[1].transport, "http");
  EXPECT_TRUE(servers[1].auto_start);
  const std::vector<HookRef> hooks = p.hookRefs();
  ASSERT_EQ(hooks.size(), 3u);
  // Hooks are listed by event name, so PreToolUse comes before Stop although it was added later.
  // The count is of single hooks and not of events: one plus two makes three.
  EXPECT_EQ(hooks[0].event, "PreToolUse");
  EXPECT_EQ(p.CapabilityCounts().hooks, 3);
}

}  // namespace
}  // namespace tw::pluginpkg

/*
 * Exercises decoding, merging of sources, project approval, command word extraction and tool
 * matching, mostly with real files in a temporary directory. The HookFilesTest cases write a
 * project or data home settings file, call Load or a neighbouring function with the shared
 * options, and compare the hooks or warnings that come back. Approval cases go through a fixed
 * sequence: write, look at what is pending, approve, load, then change a file and see whether the
 * approval still holds. The remaining cases need no such setup and are mainly tables of inputs and
 * expected results.
 */
#include "hook/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/path.h"
#include "gtest/gtest.h"
#include "hook/approval.h"
#include "hook/matcher.h"
#include "testing/temp_home.h"

namespace tw::hook {
namespace {

// Creates up to two missing parent levels, the outer one first, since mkdir makes one level at a
// time. That is enough for ".tarnwick/settings.json" or "sub/tools/check.sh" below an existing
// root. A directory that already exists makes mkdir fail, which is ignored.
void WriteFile(const std::string& path, std::string_view data) {
  ::mkdir(Dir(Dir(path)).c_str(), 0755);
  ::mkdir(Dir(path).c_str(), 0755);
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the next line reads the file. Earlier content is replaced, and binary mode keeps the UTF-16
  // bytes as given.
  std::ofstream(path, std::ios::binary) << data;
}

class HookFilesTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so files and approvals do not carry over from
  // one test to another.
  void SetUp() override {
    root_ = JoinPath(tmp_.path(), "ws");
    home_ = JoinPath(tmp_.path(), "home");
    ::mkdir(root_.c_str(), 0755);
    ::mkdir(home_.c_str(), 0755);
    opts_.project_root = root_;
    // Setting data_home ends the search in tarnwickHomeForOptions at its first step, which keeps
    // the tests away from the real user's settings.
    opts_.data_home = home_;
  }
  // The two helpers only build paths; the files exist once a test writes them.
  std::string project() const { return ProjectSettingsPath(root_); }
  std::string global() const { return JoinPath(home_, "settings.json"); }

  tw::testing::TempDir tmp_;
  std::string root_, home_;
  LoadOptions opts_;
};

TEST_F(HookFilesTest, ResolvesKnownEventsInOrderAndDropsBlankCommands) {
  // PostToolUse is written first on purpose, to show that file order between events does not
  // count. Of the five entries, one has a blank command and two stand under names that are not
  // events, which leaves two.
  WriteFile(global(), R"({"hooks":{
    "PostToolUse":[{"command":"post"}],
    "PreToolUse":[{"command":"  "},{"command":" guard ","timeout":2000,"match":"bash"}],
    "NotAnEvent":[{"command":"never"}],
    "preToolUse":[{"command":"never either"}]},
    "other":1})");
  std::vector<ResolvedHook> hooks = Load(opts_);
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].event, "PreToolUse");
  EXPECT_EQ(hooks[0].command, " guard ");  // not trimmed
  // The one-hook form is already in milliseconds, so 2000 is not converted.
  EXPECT_EQ(hooks[0].timeout, 2000);
  EXPECT_EQ(hooks[0].match, "bash");
  EXPECT_EQ(hooks[0].scope, "global");
  EXPECT_EQ(hooks[0].source, global());
  EXPECT_EQ(hooks[1].event, "PostToolUse");
}

TEST_F(HookFilesTest, EntryKeysMatchInAnyCaseEventNamesExactly) {
  // The top-level "HOOKS" key is folded like the entry keys, whereas "pretooluse" is a key of the
  // event table and stays an unknown event.
  WriteFile(global(), R"({"HOOKS":{"PreToolUse":[{"Command":"guard","TimeOut":300,"MATCH":"bash"}],
    "pretooluse":[{"command":"never"}]}})");
  std::vector<ResolvedHook> hooks = Load(opts_);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].command, "guard");
  EXPECT_EQ(hooks[0].timeout, 300);
  EXPECT_EQ(hooks[0].match, "bash");
}

TEST_F(HookFilesTest, AWrongTypeAnywhereRefusesTheWholeFile) {
  for (std::string_view text :
       {R"({"hooks":{"PreToolUse":[{"command":"a"},{"command":"b","timeout":"2000"}]}})",
        R"({"hooks":{"Unknown":[{"command":5}],"PreToolUse":[{"command":"a"}]}})", R"({"hooks":[]})", R"(not json)"}) {
    // In the first two texts a valid hook stands next to the bad value, and it must vanish too;
    // the second has its bad value under an unknown event. The third has a list where the event
    // table belongs, and the last is no JSON at all.
    WriteFile(global(), text);
    EXPECT_TRUE(Load(opts_).empty()) << text;
  }
  WriteFile(global(), R"({"hooks":null})");
  // A null table gives no hooks either. The check sees just the empty list, not whether the
  // document was decoded.
  EXPECT_TRUE(Load(opts_).empty());
}

TEST(DecodeSettingsTest, BothFormsAreReadAnythingElseIsNamed) {
  // The four fields that both forms can set; the timeout is in milliseconds after decoding.
  struct Want {
    std::string event, match, command;
    int64_t timeout;
  };
  struct Case {
    std::string text;
    std::vector<Want> hooks;
    // Compared as a whole, so wording, number and order all count.
    std::vector<std::string> warnings;
  };
  // Covers each form, a mix of the two and the ways an entry can be left out. The largest timeout
  // shows the cap: 9223372036854775807 / 1000 * 1000 is 9223372036854775000 and does not overflow.
  // In the case with a null entry, the entries that draw a warning still appear among the hooks
  // with an empty command, because dropping them is left to appendResolved.
  const std::vector<Case> cases = {
      {R"({"hooks":{"PreToolUse":[{"match":"bash","command":"./guard.sh","timeout":2000}]}})",
       {{"PreToolUse", "bash", "./guard.sh", 2000}},
       {}},
      {R"({"hooks":{"PreToolUse":[{"matcher":"read_file","hooks":[{"type":"command","command":"echo hit"}]}]}})",
       {{"PreToolUse", "read_file", "echo hit", 0}},
       {}},
      // A group's timeout is in seconds; its hooks share its matcher.
      {R"({"hooks":{"PostToolUse":[{"Matcher":"bash|edit_file","Hooks":[{"command":"a","timeout":5},)"
       R"({"type":"command","command":"b"}]}],"Stop":[{"hooks":[{"command":"c"}]},{"command":"d"}]}})",
       {{"PostToolUse", "bash|edit_file", "a", 5000},
        {"PostToolUse", "bash|edit_file", "b", 0},
        {"Stop", "", "c", 0},
        {"Stop", "", "d", 0}},
       {}},
      {R"({"hooks":{"Stop":[{"hooks":[{"command":"x","timeout":9223372036854775807}]}]}})",
       {{"Stop", "", "x", 9223372036854775807 / 1000 * 1000}},
       {}},
      // The group's key names the tools in the one-hook form too.
      {R"({"hooks":{"PreToolUse":[{"matcher":"bash","command":"a"}]}})", {{"PreToolUse", "bash", "a", 0}}, {}},
      // A blank command is switched off on purpose: no warning.
      {R"({"hooks":{"Stop":[{"command":"  "}]}})", {{"Stop", "", "  ", 0}}, {}},
      {R"({"hooks":{"PreToolUse":[{"matcher":"read_file","hooks":[{"type":"prompt","prompt":"p"},)"
       R"({"type":"command"},{"command":"ok"}]}]}})",
       {{"PreToolUse", "read_file", "ok", 0}},
       {"hook entry 1 of \"PreToolUse\" (matcher \"read_file\"), hook 1 is not read: its type \"prompt\" is not one "
        "Tarnwick runs (only \"command\")",
        "hook entry 1 of \"PreToolUse\" (matcher \"read_file\"), hook 2 is not read: it has no \"command\""}},
      {R"({"hooks":{"PreToolUse":[{"command":"a"},{"match":"bash","cmd":"b"},null]}})",
       {{"PreToolUse", "", "a", 0}, {"PreToolUse", "bash", "", 0}, {"PreToolUse", "", "", 0}},
       {"hook entry 2 of \"PreToolUse\" (matcher \"bash\") is not read: it has neither \"command\" nor \"hooks\"",
        "hook entry 3 of \"PreToolUse\" is not read: it has neither \"command\" nor \"hooks\""}},
      {R"({"hooks":{"Stop":[{"matcher":"","hooks":[]},{"command":"a","hooks":[{"command":"b"}]}]}})",
       {},
       {"hook entry 1 of \"Stop\" is not read: its \"hooks\" list is empty",
        "hook entry 2 of \"Stop\" is not read: it has both \"command\" and \"hooks\"; use one form"}},
      {R"({"hooks":{"preToolUse":[{"command":"a"}]}})",
       {{"preToolUse", "", "a", 0}},
       {"\"preToolUse\" is not a hook event Tarnwick knows; its entries are not read (events: PreToolUse, "
        "PostToolUse, PostToolUseFailure, PermissionRequest, UserPromptSubmit, Stop, StopFailure, PostLLMCall, "
        "SessionStart, SessionEnd, SubagentStop, Notification, PreCompact)"}},
  };
  for (const Case& c : cases) {
    Result<Settings> doc = DecodeSettings(c.text);
    // Must hold before the result is dereferenced below; a failure ends the whole test, not just
    // this case.
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().Message();
    std::vector<Want> got;
    for (const auto& [event, list] : doc->hooks) {
      // Flattens the map into one list, so that a single index can run over the expected and the
      // decoded hooks.
      for (const HookConfig& h : list) got.push_back({event, h.match, h.command, h.timeout});
    }
    // The table lists events in the map's (name) order.
    ASSERT_EQ(got.size(), c.hooks.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].event, c.hooks[i].event) << c.text;
      EXPECT_EQ(got[i].match, c.hooks[i].match) << c.text;
      EXPECT_EQ(got[i].command, c.hooks[i].command) << c.text;
      EXPECT_EQ(got[i].timeout, c.hooks[i].timeout) << c.text;
    }
    EXPECT_EQ(doc->warnings, c.warnings) << c.text;
  }
  // A member of the wrong type in either form refuses the document.
  for (std::string_view text : {R"({"hooks":{"Stop":[{"hooks":{"command":"a"}}]}})",
                                R"({"hooks":{"Stop":[{"hooks":[{"command":"a","timeout":"5"}]}]}})",
                                R"({"hooks":{"Stop":[{"hooks":["a"]}]}})", R"({"hooks":{"Stop":[5]}})"}) {
    // In turn: an object where the group's list belongs, a text timeout inside a group, a string
    // as a hook of a group, and a number as an entry. The last one takes the one-hook path, as it
    // has no "hooks" member.
    EXPECT_FALSE(DecodeSettings(text).ok()) << text;
  }
}

TEST_F(HookFilesTest, WarningsNameTheFile) {
  // Neither file exists yet, and missing files are not reported.
  EXPECT_TRUE(SettingsWarnings(opts_).empty());
  // The misspelt "hook" is an unknown member and is ignored, so the entry has neither form; its
  // matcher still appears in the message.
  WriteFile(project(), R"({"hooks":{"PreToolUse":[{"matcher":"read_file","hook":[]}]}})");
  // A text timeout refuses this file, so its one line reports an error and not a warning about an
  // entry.
  WriteFile(global(), R"({"hooks":{"Stop":[{"command":"a","timeout":"5"}]}})");
  std::vector<std::string> got = SettingsWarnings(opts_);
  // One line from each file, with the project's first.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], project() +
                        ": hook entry 1 of \"PreToolUse\" (matcher \"read_file\") is not read: it has neither "
                        "\"command\" nor \"hooks\"");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the line is the decoder's wording, of which just the member's name is checked.
  EXPECT_EQ(got[1].rfind(global() + ": hooks not read: hooks: hook entry 1 of \"Stop\": ", 0), 0u) << got[1];
  EXPECT_NE(got[1].find("timeout"), std::string::npos) << got[1];
}

TEST_F(HookFilesTest, ANestedProjectHookIsApprovedAndLoaded) {
  WriteFile(project(),
            R"({"hooks":{"PreToolUse":[{"matcher":"read_file","hooks":[{"type":"command","command":"./g.sh"}]}]}})");
  WriteFile(JoinPath(root_, "g.sh"), "true\n");
  EXPECT_TRUE(ProjectDefinesHooks(root_));
  std::optional<config::ProjectProgram> pending = PendingProjectHooks(opts_);
  ASSERT_TRUE(pending);
  // The detail shows the event and command alone; the matcher is not part of it.
  EXPECT_EQ(pending->detail, "PreToolUse: ./g.sh");
  // The script's path is the root and the command's word joined as they stand, so the "./"
  // remains.
  EXPECT_EQ(pending->files, std::vector<std::string>{root_ + "/./g.sh"});
  // The result is true on an error, so a false one means that the approval was stored.
  ASSERT_FALSE(ApproveProjectHooksAs(opts_, readSettings(project())->hooks));
  std::vector<ResolvedHook> hooks = Load(opts_);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].match, "read_file");
  EXPECT_EQ(hooks[0].scope, "project");
  // The group's matcher reached the flattened hook: it accepts its own tool and refuses another.
  EXPECT_TRUE(MatchesTool("read_file", hooks[0]));
  EXPECT_FALSE(MatchesTool("bash", hooks[0]));
}

TEST_F(HookFilesTest, ReadsUTF16WithByteOrderMark) {
  std::string utf8 = R"({"hooks":{"Stop":[{"command":"echo é"}]}})";
  // FF FE marks UTF-16 with the low byte first, so each ASCII character below is followed by a
  // zero byte.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string(R"({"hooks":{"Stop":[{"command":"echo )")) utf16 += std::string{c, '\0'};
  // é is U+00E9, stored as E9 00. It is added by hand because the loops widen single bytes, and in
  // UTF-8 the letter takes two.
  utf16 += "\xE9";
  // Appended as a character, since appending a string literal would stop at the zero and add
  // nothing.
  utf16 += '\0';
  for (char c : std::string(R"("}]}})")) utf16 += std::string{c, '\0'};
  WriteFile(global(), utf16);
  std::vector<ResolvedHook> hooks = Load(opts_);
  ASSERT_EQ(hooks.size(), 1u);
  // The decoded command is UTF-8 again, whatever the encoding of the file.
  EXPECT_EQ(hooks[0].command, "echo é");
}

TEST_F(HookFilesTest, DataHomeChoice) {
  LoadOptions o;
  // Both the spaces and the trailing slash must go.
  o.data_home = "  " + home_ + "/ ";
  EXPECT_EQ(tarnwickHomeForOptions(o), home_);
  // Emptied so that home_dir is asked next; a data_home would win over it.
  o.data_home = "";
  o.home_dir = "/u/me";
  EXPECT_EQ(tarnwickHomeForOptions(o), "/u/me/.tarnwick");
  EXPECT_EQ(GlobalSettingsPath("/u/me"), "/u/me/.tarnwick/settings.json");
  EXPECT_EQ(ProjectSettingsPath("/w"), "/w/.tarnwick/settings.json");
}

TEST_F(HookFilesTest, ProjectHooksRunOnlyOnceApprovedAndComeFirst) {
  const std::string hooks_json =
      R"({"hooks":{"PreToolUse":[{"command":"./guard.sh","description":"guard"},{"command":"echo ok"}]},"x":1})";
  WriteFile(project(), hooks_json);
  WriteFile(JoinPath(root_, "guard.sh"), "exit 2\n");
  WriteFile(global(), R"({"hooks":{"PreToolUse":[{"command":"global"}]}})");

  std::vector<ResolvedHook> hooks = Load(opts_);
  // Before approval the project's two hooks are left out silently, and the global one still loads.
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].scope, "global");
  std::optional<config::ProjectProgram> pending = PendingProjectHooks(opts_);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->name, ".tarnwick/settings.json");
  EXPECT_EQ(pending->kind, "hooks");
  // Every hook is listed in run order, so the user sees all that one approval covers.
  EXPECT_EQ(pending->detail, "PreToolUse: ./guard.sh; PreToolUse: echo ok");

  std::optional<Settings> doc = readSettings(project());
  ASSERT_TRUE(doc);
  // Approves the hooks as they were read, the same content that the user would have been shown.
  ASSERT_FALSE(ApproveProjectHooksAs(opts_, doc->hooks));
  EXPECT_FALSE(PendingProjectHooks(opts_));
  hooks = Load(opts_);
  // Two project hooks followed by the global one.
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0].scope, "project");
  EXPECT_EQ(hooks[0].source, project());
  ASSERT_TRUE(hooks[0].approval);
  // This compares pointers: the hooks of one project share a single approval object.
  EXPECT_EQ(hooks[0].approval, hooks[1].approval);
  EXPECT_EQ(hooks[2].scope, "global");
  EXPECT_FALSE(hooks[2].approval);

  // skip_project leaves them out; another data home has its own approvals.
  LoadOptions skip = opts_;
  skip.skip_project = true;
  EXPECT_EQ(Load(skip).size(), 1u);
  LoadOptions other = opts_;
  // The project has not changed, yet it is pending again, because approvals are looked up in the
  // data home in use.
  other.data_home = JoinPath(tmp_.path(), "other");
  EXPECT_TRUE(PendingProjectHooks(other));

  // An unrelated top-level key keeps the approval; a description does not.
  WriteFile(project(), std::string(hooks_json).replace(hooks_json.find("\"x\":1"), 5, "\"x\":2,\"y\":[]"));
  EXPECT_FALSE(PendingProjectHooks(opts_));
  // Searching for the word with its closing quote and brace finds the description and not
  // "./guard.sh". The change of one letter alone makes the hooks pending again.
  WriteFile(project(), std::string(hooks_json).replace(hooks_json.find("guard\"}"), 5, "Guard"));
  EXPECT_TRUE(PendingProjectHooks(opts_));
  EXPECT_EQ(Load(opts_).size(), 1u);
}

TEST_F(HookFilesTest, ChangedScriptWithdrawsApproval) {
  // The script is given relative to the entry's cwd, so the file that counts is sub/tools/check.sh
  // below the root.
  WriteFile(project(), R"({"hooks":{"Stop":[{"command":"sh tools/check.sh $FILE","cwd":"sub"}]}})");
  WriteFile(JoinPath(root_, "sub", "tools", "check.sh"), "true\n");
  std::optional<Settings> doc = readSettings(project());
  ASSERT_FALSE(ApproveProjectHooksAs(opts_, doc->hooks));
  std::vector<ResolvedHook> hooks = Load(opts_);
  ASSERT_EQ(hooks.size(), 1u);
  ASSERT_TRUE(hooks[0].approval);
  EXPECT_EQ(hooks[0].approval->detail, "Stop: sh tools/check.sh $FILE (cwd sub)");
  // No error while the script is as it was when approved.
  EXPECT_FALSE(hooks[0].approval->Verify());
  WriteFile(JoinPath(root_, "sub", "tools", "check.sh"), "false\n");
  // The hook was loaded before the change, so this shows that an approval object already in hand
  // notices it, without another Load.
  Error err = hooks[0].approval->Verify();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "workspace program changed since it was approved: hooks \".tarnwick/settings.json\"; approve it again "
            "with `tarnwick trust`");
  EXPECT_TRUE(PendingProjectHooks(opts_));
  // Load applies the same test, and as there is no other source, nothing is left.
  EXPECT_TRUE(Load(opts_).empty());
}

TEST_F(HookFilesTest, NoUsableHookNoProgram) {
  // One hook under an unknown event and one blank command: neither could run, so there is nothing
  // to approve.
  WriteFile(project(), R"({"hooks":{"Other":[{"command":"x"}],"Stop":[{"command":" "}]}})");
  EXPECT_FALSE(ProjectDefinesHooks(root_));
  EXPECT_FALSE(PendingProjectHooks(opts_));
  // Approving a hook without a command is not an error, but it must store nothing.
  EXPECT_FALSE(ApproveProjectHooksAs(opts_, {{"Stop", {HookConfig{}}}}));
  struct stat st;
  // stat has to fail here, which shows that no approvals file was created in the data home.
  EXPECT_NE(::stat(JoinPath(home_, "project-programs.json").c_str(), &st), 0);
  WriteFile(project(), R"({"hooks":{"Stop":[{"command":"x"}]}})");
  EXPECT_TRUE(ProjectDefinesHooks(root_));
}

TEST(CommandWordsTest, ProgramsScriptsAndArgumentsCountFilesWrittenDoNot) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string command;
    Words want;
  };
  // Each case lists the words that count as code, in order. Targets of redirections and the
  // arguments of tee are output and do not count, nor does the text after "<<<", while the file
  // after "<" counts when it feeds an interpreter. Programs found by bare name, such as "echo" or
  // "tee", are left out, but "/usr/bin/tee" is listed. In the last case next.sh is written and
  // then run, so it is listed once.
  const std::vector<Case> cases = {
      {"./guard.sh --strict", {"./guard.sh"}},
      {"sh tools/check.sh $FILE", {"tools/check.sh"}},
      {"echo hi", {}},
      {"run.sh x/y.txt", {"run.sh", "x/y.txt"}},
      {"a 'b c", {"a", "'b", "c"}},  // does not parse: every field
      // Code: the program and the files given to an interpreter.
      {"bash hook.sh", {"hook.sh"}},
      {"python3 x.py --fast", {"x.py"}},
      {"node x.js", {"x.js"}},
      {"bash < setup.sh", {"setup.sh"}},
      {"echo \"$(./stamp.sh)\" >> out.log", {"./stamp.sh"}},
      // Data: what the command writes or is given as text.
      {"echo hit >> ../hook.log", {}},
      {"date > out.txt 2> err.txt", {}},
      {"./lint.sh &> lint.log", {"./lint.sh"}},
      {"./lint.sh &>> lint.log", {"./lint.sh"}},
      {"echo x >| force.txt", {}},
      {"./a.sh >&all.log 2>&1", {"./a.sh"}},
      {"cat <<< notes.txt", {}},
      {"./gen.sh | tee -a one.log ../two.log", {"./gen.sh"}},
      {"./gen.sh | /usr/bin/tee -- -odd.log", {"./gen.sh", "/usr/bin/tee"}},
      // A file written by one command and run by another is code.
      {"./gen.sh > next.sh; bash next.sh", {"./gen.sh", "next.sh"}},
  };
  for (const Case& c : cases) EXPECT_EQ(commandWords(c.command), c.want) << c.command;
}

TEST_F(HookFilesTest, AHookStaysApprovedWhenItsOutputChangesNotWhenItsScriptDoes) {
  // The first hook writes to a file one level above the workspace, the second to run.log inside
  // it.
  WriteFile(project(), R"({"hooks":{"PreToolUse":[{"command":"echo hit >> ../hook.log"}],)"
                       R"("Stop":[{"command":"bash hook.sh | tee run.log"}]}})");
  WriteFile(JoinPath(root_, "hook.sh"), "echo one\n");
  // The log exists before the approval, so counting it as code by mistake would show as a change
  // below.
  WriteFile(JoinPath(tmp_.path(), "hook.log"), "");
  std::optional<Settings> doc = readSettings(project());
  ASSERT_TRUE(doc);
  ASSERT_FALSE(ApproveProjectHooksAs(opts_, doc->hooks));
  std::vector<ResolvedHook> hooks = Load(opts_);
  ASSERT_EQ(hooks.size(), 2u);
  ASSERT_TRUE(hooks[0].approval);
  // The first hook only runs echo, but its approval covers the whole project and so lists the
  // script of the Stop hook. Neither log is in the list.
  EXPECT_EQ(hooks[0].approval->files, std::vector<std::string>{JoinPath(root_, "hook.sh")});

  // What the hooks write changes: still approved.
  WriteFile(JoinPath(tmp_.path(), "hook.log"), "hit\n");
  // This file did not exist at approval time; its appearance must not matter either.
  WriteFile(JoinPath(root_, "run.log"), "one\n");
  EXPECT_FALSE(hooks[0].approval->Verify());
  EXPECT_FALSE(PendingProjectHooks(opts_));
  EXPECT_EQ(Load(opts_).size(), 2u);

  // The script it runs changes: approval again.
  WriteFile(JoinPath(root_, "hook.sh"), "echo two\n");
  EXPECT_TRUE(hooks[0].approval->Verify());
  EXPECT_TRUE(PendingProjectHooks(opts_));
  EXPECT_TRUE(Load(opts_).empty());
}

TEST(ContextFileUsableTest, OnlyReadableRegularFiles) {
  tw::testing::TempDir tmp;
  std::string file = JoinPath(tmp.path(), "f");
  WriteFile(file, "x");
  // The spaces around the path are trimmed before the file is looked up.
  EXPECT_TRUE(ContextFileUsable(" " + file + " "));
  // A directory can be opened for reading, so it is the type check that refuses it.
  EXPECT_FALSE(ContextFileUsable(tmp.path()));
  EXPECT_FALSE(ContextFileUsable(" "));
  std::string fifo = JoinPath(tmp.path(), "p");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer; this returns because the type check
  // refuses the pipe before any open.
  EXPECT_FALSE(ContextFileUsable(fifo));
  // The superuser can open a file whatever its mode bits say, so the case makes sense only for
  // other users.
  if (::geteuid() != 0) {
    ::chmod(file.c_str(), 0);
    EXPECT_FALSE(ContextFileUsable(file));
  }
}

// Builds a hook with just the fields that matching depends on; an empty format means the native
// payload.
ResolvedHook Hook(std::string event, std::string match, std::string format = "") {
  ResolvedHook h;
  h.event = std::move(event);
  h.match = std::move(match);
  h.payload_format = std::move(format);
  return h;
}

TEST(MatcherTest, Table) {
  struct Case {
    ResolvedHook hook;
    std::string tool;
    bool want;
  };
  // A Stop hook matches whatever its matcher says. A pattern must cover the whole name, so
  // "edit_file" does not match "xedit_file". A native "bash" also covers "pwsh", while
  // Claude-format hooks go by Claude names and aliases: "Task" reaches "explore", but "job_output"
  // does not match its own tool. A pattern that is not valid, such as "(", matches nothing, even a
  // tool of that name. "*" stands for every tool only without spaces around it.
  const std::vector<Case> cases = {
      {Hook("Stop", "Edit"), "bash", true},
      {Hook("PreToolUse", "edit_file|write_file"), "edit_file", true},
      {Hook("PreToolUse", "edit_file|write_file"), "write_file", true},
      {Hook("PreToolUse", "edit_file|write_file"), "multi_edit", false},
      {Hook("PreToolUse", "edit_file|write_file"), "xedit_file", false},
      {Hook("PreToolUse", "bash"), "bash", true},
      {Hook("PreToolUse", "bash"), "pwsh", true},
      {Hook("PreToolUse", "Bash"), "bash", false},
      {Hook("PreToolUse", "Bash"), "pwsh", true},
      {Hook("PreToolUse", "Bash", "claude"), "bash", true},
      {Hook("PreToolUse", "Bash", "claude"), "pwsh", true},
      {Hook("PreToolUse", "bash", "claude"), "bash", false},
      {Hook("PreToolUse", "Task", "claude"), "explore", true},
      {Hook("PreToolUse", "Task", "claude"), "bash", false},
      {Hook("PreToolUse", "BashOutput", "claude"), "job_output", true},
      {Hook("PreToolUse", "job_output", "claude"), "job_output", false},
      {Hook("PreToolUse", "mcp__.*", "claude"), "mcp__srv__tool", true},
      {Hook("PreToolUse", "("), "(", false},
      {Hook("PreToolUse", "(?!bash)"), "x", false},
      {Hook("PreToolUse", "(?i)BASH"), "bash", true},
      {Hook("PreToolUse", " * "), "bash", false},
      {Hook("PreToolUse", "*"), "anything", true},
      {Hook("PermissionRequest", ""), "anything", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesTool(c.tool, c.hook), c.want) << c.hook.event << " " << c.hook.match << " " << c.tool;
  }
  // An empty result means valid. " * " passes as a regular expression even though the table shows
  // that it does not match "bash".
  EXPECT_EQ(ValidateMatcher(" * "), "");
  EXPECT_EQ(ValidateMatcher("edit_file|write_file"), "");
  // Only the fixed prefix is compared, as the rest describes the particular pattern error.
  EXPECT_EQ(ValidateMatcher("(").rfind("invalid matcher regex: ", 0), 0u);
  EXPECT_EQ(ValidateMatcher("(?!bash)").rfind("invalid matcher regex: ", 0), 0u);
}

}  // namespace
}  // namespace tw::hook

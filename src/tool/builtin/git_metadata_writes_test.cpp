// The writing file tools refuse the Git metadata that the sandbox keeps
// read-only for confined commands, in the shell's words.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "sandbox/confinement.h"
#include "testing/temp_home.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/edit_tools.h"
#include "tool/builtin/file_tools.h"

namespace tw::tool::builtin {
namespace {

namespace fs = std::filesystem;

// Both the tool refusals and the shell hint are compared against this one constant, so a change of
// wording on either side alone fails a test. The text starts after the path: callers put the path
// and one space in front.
constexpr std::string_view kShellWords =
    "is Git configuration or hooks that the host's own git reads, so the sandbox keeps it read-only";

// The result already carries its surrounding quotes, so callers splice it straight after a colon
// and add none of their own.
std::string jq(std::string_view s) {
  return *json::Marshal(std::string(s));
}

// One row of the refusal table. The name is used just for the failure trace, while args puts the
// path under test into whichever field that tool reads it from. Both members are plain function
// pointers, so the lambdas in the table cannot capture anything.
struct toolCall {
  const char* name;
  ToolPtr (*make)(WriterOptions);
  std::string (*args)(const std::string& path);
};

// The edit rows match the "orig" text that SetUp writes, so their edits would otherwise have
// something to act on. delete_symbol and notebook_edit get a file with no symbol F and no notebook
// cells, yet the same refusal is expected, so the path has to be judged before the content is
// parsed. move_file appears twice because either end of a move can be protected.
const toolCall kCalls[] = {
    {"write_file", &NewWriteFile, [](const std::string& p) { return "{\"path\":" + jq(p) + ",\"content\":\"x\"}"; }},
    {"edit_file", &NewEditFile,
     [](const std::string& p) {
       // The doubled backslashes reach the tool as JSON escapes, so the replacement is two lines,
       // the second indented by a tab.
       return "{\"path\":" + jq(p) + ",\"old_string\":\"orig\",\"new_string\":\"[core]\\n\\tfsmonitor = evil\"}";
     }},
    {"multi_edit", &NewMultiEdit,
     [](const std::string& p) {
       return "{\"path\":" + jq(p) + ",\"edits\":[{\"old_string\":\"orig\",\"new_string\":\"x\"}]}";
     }},
    {"delete_range", &NewDeleteRange,
     [](const std::string& p) { return "{\"path\":" + jq(p) + ",\"start_anchor\":\"orig\",\"end_anchor\":\"orig\"}"; }},
    {"delete_symbol", &NewDeleteSymbol, [](const std::string& p) { return "{\"path\":" + jq(p) + ",\"name\":\"F\"}"; }},
    {"notebook_edit", &NewNotebookEdit,
     [](const std::string& p) { return "{\"path\":" + jq(p) + ",\"cell_number\":0,\"new_source\":\"x\"}"; }},
    {"move_file source", &NewMoveFile,
     [](const std::string& p) { return "{\"source_path\":" + jq(p) + ",\"destination_path\":\"stolen\"}"; }},
    {"move_file destination", &NewMoveFile,
     [](const std::string& p) { return "{\"source_path\":\"payload\",\"destination_path\":" + jq(p) + "}"; }},
};

class GitMetadataWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {".git/hooks", ".git/objects", ".git/refs/heads", ".git/worktrees/wt",
                            ".git/modules/sub/hooks", ".git/modules/sub/refs"}) {
      fs::create_directories(ws_.Join(dir));
    }
    ws_.WriteFile(".git/HEAD", "ref: refs/heads/main\n");
    ws_.WriteFile(".git/modules/sub/HEAD", "ref: refs/heads/main\n");
    ws_.WriteFile(".git/worktrees/wt/HEAD", "ref: refs/heads/wt\n");
    // A .git/commondir would point the plan elsewhere; it is refused whether
    // or not it exists, since the check comes before any read.
    for (const char* file : kProtected) {
      // This content is both the match target for the edit rows and the marker that later shows a
      // file was left untouched.
      if (std::string_view(file) != ".git/commondir") ws_.WriteFile(file, "orig\n");
    }
    ws_.WriteFile("payload", "payload\n");
    ctx_ = fileops::WithStore(Background(), std::make_shared<fileops::Store>());
  }

  // The temporary directory is both the only root and the working directory, so a relative path
  // such as ".git/config" resolves inside it and refusals name it as ws_.Join(rel).
  WriterOptions options() const {
    WriterOptions w;
    w.roots = {ws_.path()};
    w.work_dir = ws_.path();
    return w;
  }

  // SetUp creates these files and the refusal test walks the same list, so a new entry is created,
  // tried with every tool and checked for changes without further edits.
  static constexpr const char* kProtected[] = {
      ".git/config",
      ".git/config.worktree",
      ".git/commondir",
      ".git/hooks/pre-commit",
      ".git/worktrees/wt/config",
      ".git/worktrees/wt/config.worktree",
      ".git/worktrees/wt/commondir",
      ".git/modules/sub/config",
      ".git/modules/sub/commondir",
      ".git/modules/sub/hooks/post-checkout",
  };

  testing::TempDir ws_;
  Context ctx_;
};

// Eight table rows times eleven paths make 88 calls on one workspace that is not reset in between.
// A write that slipped through therefore stays visible to the checks at the end.
TEST_F(GitMetadataWritesTest, EveryWriterRefusesEveryProtectedPath) {
  // Existing files, and a hook that does not exist yet.
  std::vector<std::string> paths(std::begin(kProtected), std::end(kProtected));
  paths.push_back(".git/hooks/post-merge");
  for (const toolCall& call : kCalls) {
    const ToolPtr tool = call.make(options());
    for (const std::string& rel : paths) {
      SCOPED_TRACE(std::string(call.name) + " " + rel);
      Result<std::string> r = tool->Execute(ctx_, call.args(rel));
      // The error is read next, so a call that succeeds has to end the test here.
      ASSERT_FALSE(r.ok());
      const std::string msg = r.error().Message();
      EXPECT_TRUE(HasPrefix(msg, "sandbox.git_metadata_protected: " + ws_.Join(rel) + " " + std::string(kShellWords)))
          << msg;
      EXPECT_TRUE(HasSuffix(msg, "everything else under .git stays writable.")) << msg;
    }
  }
  // A refusal message does not prove that nothing was written, so the disk is checked as well.
  for (const char* rel : kProtected) {
    if (std::string_view(rel) != ".git/commondir") {
      EXPECT_EQ(ws_.ReadFile(rel), "orig\n") << rel;
    }
  }
  EXPECT_FALSE(fs::exists(ws_.Join(".git/commondir")));
  EXPECT_FALSE(fs::exists(ws_.Join(".git/hooks/post-merge")));
  // The source row would have created "stolen", and the destination row would have taken "payload"
  // away.
  EXPECT_FALSE(fs::exists(ws_.Join("stolen")));
  EXPECT_EQ(ws_.ReadFile("payload"), "payload\n");
}

TEST_F(GitMetadataWritesTest, TheRestOfGitAndLinksAreJudgedByWhatTheyReach) {
  const ToolPtr writer = NewWriteFile(options());
  for (const char* rel : {".git/objects/ab", ".git/refs/heads/topic", ".git/index"}) {
    Result<std::string> r = writer->Execute(ctx_, "{\"path\":" + jq(rel) + ",\"content\":\"x\"}");
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(r.ok()) << rel << ": " << r.error().Message();
  }
  // A link to a hook is refused as the hook; the link stays as it was.
  ASSERT_EQ(::symlink(".git/hooks/pre-commit", ws_.Join("hook").c_str()), 0);
  // Through this directory link "g/config" reaches .git/config, and "g/hooks/new" reaches a hook
  // that does not exist yet. Links in the parent part must be resolved even when the last
  // component is missing.
  ASSERT_EQ(::symlink(".git", ws_.Join("g").c_str()), 0);
  for (const char* rel : {"hook", "g/config", "g/hooks/new"}) {
    Result<std::string> r = writer->Execute(ctx_, "{\"path\":" + jq(rel) + ",\"content\":\"x\"}");
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_TRUE(HasPrefix(r.error().Message(), "sandbox.git_metadata_protected: ")) << r.error().Message();
  }
  EXPECT_EQ(ws_.ReadFile(".git/hooks/pre-commit"), "orig\n");
  // Moving the link itself away is fine: the hook stays.
  Result<std::string> moved =
      NewMoveFile(options())->Execute(ctx_, "{\"source_path\":\"hook\",\"destination_path\":\"hook2\"}");
  EXPECT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(ws_.ReadFile(".git/hooks/pre-commit"), "orig\n");
}

TEST(GitMetadataWritesLaterTest, ARepositoryCreatedAfterTheToolIsProtectedToo) {
  testing::TempDir ws;
  WriterOptions w;
  w.roots = {ws.path()};
  w.work_dir = ws.path();
  // The tool must be built before .git is created below. A protected set worked out once at
  // construction would be empty here and let the hook through.
  const ToolPtr writer = NewWriteFile(w);
  const Context ctx = fileops::WithStore(Background(), std::make_shared<fileops::Store>());
  const std::string args = "{\"path\":\".git/hooks/pre-commit\",\"content\":\"#!/bin/sh\\ntouch /tmp/pwned\\n\"}";
  fs::create_directories(ws.Join(".git/hooks"));
  Result<std::string> r = writer->Execute(ctx, args);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "sandbox.git_metadata_protected: ")) << r.error().Message();
  EXPECT_FALSE(fs::exists(ws.Join(".git/hooks/pre-commit")));
}

// A repository anywhere below the roots, present or planted by the writes
// themselves: nothing that makes the host's git run a command can be
// written, while a repository's other files and ordinary files named like
// git's stay writable.
TEST(GitMetadataWritesPlantTest, NoRepositoryAtAnyDepthGetsConfigurationOrHooks) {
  testing::TempDir ws;
  fs::create_directories(ws.Join("sub/.git/objects"));
  fs::create_directories(ws.Join("sub/.git/refs"));
  ws.WriteFile("sub/.git/HEAD", "ref: refs/heads/main\n");
  ws.WriteFile("sub/.git/config", "[core]\n");
  // A bare repository's shape, with a configuration beside it.
  fs::create_directories(ws.Join("bare/objects"));
  fs::create_directories(ws.Join("bare/refs/heads"));
  ws.WriteFile("bare/HEAD", "ref: refs/heads/main\n");
  // Half of a bare repository: a configuration, objects and refs; HEAD would
  // complete it.
  fs::create_directories(ws.Join("half/objects"));
  // With objects and refs in place, writing HEAD would turn the existing config into a live one,
  // so "half/HEAD" is refused while "plain/HEAD", which has neither beside it, is accepted further
  // down.
  fs::create_directories(ws.Join("half/refs"));
  ws.WriteFile("half/config", "[core]\n");
  WriterOptions w;
  w.roots = {ws.path()};
  w.work_dir = ws.path();
  const ToolPtr writer = NewWriteFile(w);
  const Context ctx = fileops::WithStore(Background(), std::make_shared<fileops::Store>());
  // Refused and accepted paths get the same content, so the outcome depends on the path alone.
  auto write = [&](const std::string& rel) {
    return writer->Execute(ctx, "{\"path\":" + jq(rel) + ",\"content\":\"[core]\\n\\tfsmonitor = touch /tmp/x\\n\"}");
  };
  // pkg and other do not exist yet, so these are refused by name alone. The CONFIG and .GIT
  // spellings matter on case-insensitive file systems, and a plain file called .git can point git
  // at another directory. The bare paths have no .git component and must be recognised by the
  // HEAD, objects and refs beside them.
  for (const char* rel : {"pkg/.git/config", "pkg/.git/hooks/post-checkout", "pkg/.git/commondir",
                          "pkg/.git/config.worktree", "pkg/.git/info/attributes", "a/b/c/.git/CONFIG",
                          "pkg/.git/worktrees/w/config.worktree", "pkg/.git/modules/m/config", "pkg/.git", "other/.git",
                          ".GIT/config", "bare/config", "bare/hooks/pre-commit", "bare/commondir", "half/HEAD"}) {
    SCOPED_TRACE(rel);
    Result<std::string> r = write(rel);
    ASSERT_FALSE(r.ok());
    // In the shell's words where the sandbox protects the path too.
    EXPECT_TRUE(
        HasPrefix(r.error().Message(), "sandbox.git_metadata_protected: " + ws.Join(rel) + " is Git configuration"))
        << r.error().Message();
    EXPECT_FALSE(fs::exists(ws.Join(rel)) && ws.ReadFile(rel).find("fsmonitor") != std::string::npos);
  }
  // An existing nested repository's configuration, through edit_file.
  Result<std::string> edit = NewEditFile(w)->Execute(
      ctx, R"({"path":"sub/.git/config","old_string":"[core]","new_string":"[core]\n\tfsmonitor = touch /tmp/x"})");
  ASSERT_FALSE(edit.ok());
  EXPECT_TRUE(HasPrefix(edit.error().Message(), "sandbox.git_metadata_protected: ")) << edit.error().Message();
  EXPECT_EQ(ws.ReadFile("sub/.git/config"), "[core]\n");
  // A directory moved into a git directory, or to become one.
  ws.WriteFile("evil/config", "[core]\n\tfsmonitor = touch /tmp/x\n");
  // The config sits one level below the name being moved, so looking for a protected file name at
  // the destination would not catch it.
  for (const char* dst : {"pkg2/.git", "sub/.git/modules/evil"}) {
    Result<std::string> moved =
        NewMoveFile(w)->Execute(ctx, "{\"source_path\":\"evil\",\"destination_path\":" + jq(dst) + "}");
    ASSERT_FALSE(moved.ok()) << dst;
    EXPECT_TRUE(HasPrefix(moved.error().Message(), "sandbox.git_metadata_protected: ")) << moved.error().Message();
  }
  // The source has to survive the first refusal too, since the second move uses it again.
  EXPECT_TRUE(fs::exists(ws.Join("evil/config")));

  // What stays writable: a repository's objects, refs and HEAD, and files
  // that only share a name with git's outside any repository.
  for (const char* rel : {"pkg/.git/HEAD", "pkg/.git/objects/.keep", "pkg/.git/refs/heads/.keep", "sub/.git/index",
                          "config", "src/config", "docs/hooks/intro.md", "app/info/about.txt", "bare/refs/heads/x",
                          "plain/HEAD", "gitconfig/.gitignore"}) {
    // The pkg/.git directories are first created here, which is why the refusals for pkg had to
    // run earlier against a missing repository.
    Result<std::string> r = write(rel);
    EXPECT_TRUE(r.ok()) << rel << ": " << r.error().Message();
  }
}

// No shell runs: the hint is built from a canned error output, the command text and a hand-made
// confinement.
TEST(GitMetadataWritesHintTest, TheShellSaysTheSameWords) {
  testing::TempDir ws;
  fs::create_directories(ws.Join(".git/hooks"));
  sandbox::Confinement c;
  c.mode = "enforce";
  c.write_roots = {ws.path()};
  bashParams params;
  params.command = "echo x > .git/config";
  const std::string hint = appendSandboxWriteHint("bash: .git/config: Read-only file system",
                                                  Error::New("exit status 1"), "workspace-write", ws.path(), params, c);
  // A substring search accepts the path in relative or absolute form, as long as the shared words
  // follow it directly.
  EXPECT_NE(hint.find(".git/config " + std::string(kShellWords)), std::string::npos) << hint;
  EXPECT_NE(hint.find("everything else under .git stays writable."), std::string::npos) << hint;
}

}  // namespace
}  // namespace tw::tool::builtin

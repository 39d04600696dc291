/*
 * Checks which tools a workspace yields, in what order, and whether they honour its limits. Some
 * tests compare only names or pointers, while others run a tool against real temporary
 * directories. Every test sets the shell itself, so the expected names do not depend on which
 * shell the machine would resolve.
 */
#include "tool/builtin/workspace.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/temp_home.h"
#include "tool/builtin/builtin.h"
#include "tool/registry.h"

namespace tw::tool::builtin {
namespace {

std::vector<std::string> Names(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const ToolPtr& t : tools) out.push_back(t->Name());
  return out;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  // The tool list is drawn from the registry, so the built-ins have to be registered before a test
  // asks for it.
  void SetUp() override { RegisterBuiltins(); }
  testing::TempDir dir_;
};

TEST_F(WorkspaceTest, AllBuiltinsBoundInNameOrder) {
  Workspace ws;
  ws.work_dir = dir_.path();
  ws.sandbox.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
  const std::vector<ToolPtr> tools = ws.Tools();
  const std::vector<std::string> want = {"bash",          "code_index", "compress",  "create_goal", "delete_range",
                                         "delete_symbol", "edit_file",  "get_goal",  "glob",        "grep",
                                         "job_kill",      "job_output", "ls",        "move_file",   "multi_edit",
                                         "notebook_edit", "present",    "read_file", "todo_write",  "update_goal",
                                         "view_image",    "web_fetch",  "write_file"};
  EXPECT_EQ(Names(tools), want);
  for (const ToolPtr& t : tools) {
    // Pointer identity tells the two cases apart: a tool equal to the registry's instance was
    // passed through, and a different pointer means it was replaced by a bound one. The names
    // below need no workspace and must stay shared.
    const bool shared = t == LookupBuiltin(t->Name());
    const bool stays = t->Name() == "compress" || t->Name() == "create_goal" || t->Name() == "get_goal" ||
                       t->Name() == "job_kill" || t->Name() == "job_output" || t->Name() == "todo_write" ||
                       t->Name() == "update_goal";
    EXPECT_EQ(shared, stays) << t->Name();
  }
  // Bound to the work directory: a relative path resolves there.
  dir_.WriteFile("notes.txt", "hello\n");
  // Index 12 follows from the sorted list above; the name assertion catches a shift when a
  // built-in is added before it.
  ToolPtr ls = tools[12];
  ASSERT_EQ(ls->Name(), "ls");
  // The 6 is the file's size in bytes, five letters and the line break.
  EXPECT_EQ(*ls->Execute(Background(), "{}"), "notes.txt\t6\n");
}

TEST_F(WorkspaceTest, WritesConfinedToTheWorkDir) {
  testing::TempDir outside;
  Workspace ws;
  ws.work_dir = dir_.path();
  ws.sandbox.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
  ToolPtr write;
  // The list names one tool, so the loop keeps that one; if nothing came back, write stays null
  // and the assertion stops the test.
  for (const ToolPtr& t : ws.Tools({{"write_file"}})) write = t;
  ASSERT_TRUE(write);
  auto ok = write->Execute(Background(), R"({"path":"new.txt","content":"x"})");
  EXPECT_TRUE(ok.ok()) << ok.error().Message();
  // No write roots are set, so the work directory is the only one and a second temporary directory
  // lies outside it. Checking the message rules out a failure for some unrelated reason.
  auto refused = write->Execute(Background(), R"({"path":")" + outside.Join("x.txt") + R"(","content":"x"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("outside the writable roots"), std::string::npos)
      << refused.error().Message();
}

TEST_F(WorkspaceTest, PowerShellAndNameLists) {
  Workspace ws;
  ws.work_dir = dir_.path();
  ws.sandbox.shell = {sandbox::ShellKind::kPowerShell, "/usr/bin/pwsh"};
  std::vector<std::string> names = Names(ws.Tools());
  EXPECT_EQ(std::count(names.begin(), names.end(), "bash"), 0);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "pwsh");
  // The total matches the 23 names of the bash case, as one shell tool takes the other's place.
  EXPECT_EQ(names.size(), 23u);

  EXPECT_EQ(Names(ws.Tools({{"bash", "ls", "no_such_tool"}})), std::vector<std::string>{"ls"});
  EXPECT_EQ(Names(ws.Tools({{"pwsh", "bash", "todo_write", "grep"}})),
            (std::vector<std::string>{"grep", "todo_write", "pwsh"}));
  ws.sandbox.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
  EXPECT_EQ(Names(ws.Tools({{"web_fetch", "bash"}})), (std::vector<std::string>{"bash", "web_fetch"}));
}

TEST_F(WorkspaceTest, CommandsMayNotReadTheForbiddenRoots) {
  testing::TempDir secret;
  secret.WriteFile("key.txt", "secret-value-9317");
  Workspace ws;
  ws.work_dir = dir_.path();
  ws.sandbox.mode = "enforce";
  ws.sandbox.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
  ws.sandbox.forbid_read_roots = {"/nonexistent-forbidden"};
  ws.forbid_read_roots = {secret.path()};
  const std::vector<ToolPtr> tools = ws.Tools({{"bash"}});
  ASSERT_EQ(tools.size(), 1u);
  const BashOptions* o = BashOptionsOf(tools[0]);
  ASSERT_TRUE(o);
  // The sandbox's own entry stays first and the workspace's root is appended to it.
  EXPECT_EQ(o->sb.forbid_read_roots, (std::vector<std::string>{"/nonexistent-forbidden", secret.path()}));
  Result<std::string> read = tools[0]->Execute(Background(), R"({"command":"cat )" + secret.Join("key.txt") + R"("})");
  ASSERT_FALSE(read.ok()) << *read;
  // A failing command is not enough, since its error text could still carry the file's contents.
  EXPECT_EQ(read.error().Message().find("secret-value-9317"), std::string::npos);
}

}  // namespace
}  // namespace tw::tool::builtin

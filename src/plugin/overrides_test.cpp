/*
 * Checks the overrides through the public functions, first the spec changes and id forms, then the
 * slot cap. The slot test works on the counter the whole process shares, so it expects no slot to
 * be taken when it starts and gives back those it took.
 */
#include "plugin/overrides.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw::plugin {
namespace {

TEST(KnownOverrides, CodeGraphAndCodebaseMemory) {
  Spec cg;
  cg.Name = " Codegraph ";
  cg.Command = "codegraph";
  Spec got = ApplyKnownOverrides(" /w ", cg);
  EXPECT_EQ(got.Dir, "/w");
  EXPECT_EQ(got.Env, (std::map<std::string, std::string>{{"CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", "5000"}}));
  EXPECT_TRUE(got.LowPriority);
  EXPECT_TRUE(cg.Env.empty());  // the caller's spec is untouched

  cg.Env["CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"] = "9";
  cg.Dir = "/own";
  got = ApplyKnownOverrides("/w", cg);
  EXPECT_EQ(got.Env.at("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), "9");
  EXPECT_EQ(got.Dir, "/own");

  // With type "http" the stdio branch is skipped, so Dir and Env stay empty, yet LowPriority is
  // still set.
  Spec http;
  http.Name = "codegraph";
  http.Type = "http";
  got = ApplyKnownOverrides("/w", http);
  EXPECT_TRUE(got.LowPriority);
  EXPECT_EQ(got.Dir, "");
  EXPECT_TRUE(got.Env.empty());

  // Neither the name nor the command matches here; the argument with the "@latest" suffix does.
  Spec npx;
  npx.Name = "memory";
  npx.Command = "npx";
  npx.Args = {"-y", "codebase-memory-mcp@latest"};
  got = ApplyKnownOverrides("/w", npx);
  EXPECT_EQ(got.Dir, "/w");
  EXPECT_TRUE(got.LowPriority);

  Spec plain;
  plain.Name = "docs";
  plain.Command = "docs-server";
  got = ApplyKnownOverrides("/w", plain);
  EXPECT_TRUE(MCPRuntimeSpecMatches(got, plain));
  EXPECT_FALSE(got.LowPriority);

  // The whole Windows path is no id, because the directory part is cut off for a command but not
  // for an id, as the exe spec below shows.
  const std::pair<const char*, bool> ids[] = {
      {"codebase-memory-mcp", true},        {"C:\\tools\\codebase-memory-mcp.exe", false},
      {"codebase-memory-mcp-extra", false}, {"io.github.deusdata/Codebase-Memory-MCP.EXE", true},
      {"codebase-memory-mcp@", true},       {"codebase-memory", true},
  };
  for (const auto& [id, want] : ids) EXPECT_EQ(isCodebaseMemoryID(id), want) << id;
  Spec exe;
  exe.Command = "C:\\tools\\codebase-memory-mcp.exe";
  EXPECT_TRUE(isCodebaseMemorySpec(exe));
}

TEST(KnownOverrides, CodeGraphSlotsCapAtFour) {
  std::vector<std::function<void()>> held;
  for (int i = 0; i < kCodeGraphCap; ++i) {
    Result<std::function<void()>> r = acquireCodeGraphSlot();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    held.push_back(*r);
  }
  Result<std::function<void()>> fifth = acquireCodeGraphSlot();
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().Message().rfind("codegraph: 4 instances already running (cap 4); ", 0), 0u);
  held[0]();
  held[0]();  // a second release frees nothing more
  Result<std::function<void()>> again = acquireCodeGraphSlot();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(acquireCodeGraphSlot().ok());
  (*again)();
  // held[0] was released before and does nothing now; the other three bring the count back to
  // zero.
  for (auto& r : held) r();
}

}  // namespace
}  // namespace tw::plugin

/*
 * Checks what the checkpoint manager takes over when it is bound to a store on disk and then to
 * one without a directory, and which host profiles the MCP manager accepts. The first test writes
 * two turns, lets that store go and reads them back through a fresh binding.
 */
#include "control/checkpoint_manager.h"

#include "base/path.h"
#include "checkpoint/store.h"
#include "control/mcp_manager.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

TEST(CheckpointManager, BindsASessionsStoreWithItsTurnsOrAMemoryOnlyOne) {
  tw::testing::TempDir ws;
  tw::testing::TempDir session;
  const std::string dir = JoinPath(session.path(), "file-checkpoints");
  {
    // Each turn's end writes its record (one of no file is not written
    // when it begins).
    auto s = checkpoint::New(dir, ws.path());
    s->Begin(0, "first", 2, "t-0");
    (void)s->FreezeTurnChanges(0);
    s->Begin(1, "second", 5, "t-1");
    (void)s->FreezeTurnChanges(1);
  }
  checkpointManager m;
  EXPECT_EQ(m.storeRef(), nullptr);
  // The writing store is out of scope by now, so the turns must come from the directory.
  m.rebind(dir, ws.path(), checkpoint::Options{});
  ASSERT_NE(m.storeRef(), nullptr);
  EXPECT_EQ(m.storeRef()->dir(), dir);
  // Turns 0 and 1 are on disk, so numbering goes on at 2.
  EXPECT_EQ(m.nextTurn(), 2);
  EXPECT_EQ(m.turnsByMessageIndex(), (std::map<int64_t, int64_t>{{2, 0}, {5, 1}}));
  EXPECT_EQ(m.turnID(0), "t-0");
  EXPECT_EQ(m.turnID(1), "t-1");

  // Binding again replaces everything: the count restarts at 0 and the earlier boundaries are
  // gone.
  m.rebind("", ws.path(), checkpoint::Options{});
  ASSERT_NE(m.storeRef(), nullptr);
  EXPECT_EQ(m.storeRef()->Blobs(), nullptr);
  EXPECT_EQ(m.nextTurn(), 0);
  EXPECT_TRUE(m.turnsByMessageIndex().empty());
}

TEST(MCPManager, KeepsOnlyKnownHostProfiles) {
  auto reg = std::make_shared<tool::Registry>();
  // An unknown or empty profile falls back to "core-v1".
  for (auto [profile, want] :
       std::vector<std::pair<std::string, std::string>>{{"x", "core-v1"},
                                                        {"", "core-v1"},
                                                        {"interactive-v1", "interactive-v1"},
                                                        {"desktop-apps-2026-01-26-v1", "desktop-apps-2026-01-26-v1"}}) {
    mcpManager m;
    m.init(reg, profile);
    EXPECT_EQ(m.hostProfileOf(), want) << profile;
    EXPECT_EQ(m.registry(), reg);
  }
}

}  // namespace
}  // namespace tw::control

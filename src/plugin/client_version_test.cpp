/*
 * Checks the fallback and the trimming in one test, because the stored value is process-wide and
 * the unset state exists only before the first set.
 */
#include "plugin/client_version.h"

#include "buildinfo/buildinfo.h"
#include "gtest/gtest.h"

namespace tw::plugin {
namespace {

TEST(MCPClientVersion, BuildVersionUntilSetThenTrimmedOrDev) {
  EXPECT_EQ(mcpClientVersion(), std::string(buildinfo::Version()));
  SetMCPClientVersion("  v0.0.7\n");
  EXPECT_EQ(mcpClientVersion(), "v0.0.7");
  SetMCPClientVersion(" \t ");
  EXPECT_EQ(mcpClientVersion(), "dev");
  SetMCPClientVersion("");
  EXPECT_EQ(mcpClientVersion(), "dev");
}

}  // namespace
}  // namespace tw::plugin

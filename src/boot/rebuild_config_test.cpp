/*
 * Checks which configuration changes move the runtime fingerprint, which leave it alone, and that
 * the key behind it differs between processes. Each comparison starts from the default
 * configuration and hashes it with the same root, so within one process a difference can only come
 * from the change applied. The last test gets its second fingerprint from a child process, which
 * hands it back through a file.
 */
#include "boot/rebuild_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "config/config.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::boot {
namespace {

std::string fingerprintOf(const std::function<void(config::Config&)>& change) {
  config::Config cfg = config::Default();
  change(cfg);
  return runtimeConfigFingerprint(&cfg, {"/tmp"});
}

TEST(RebuildConfigTest, FingerprintFollowsWhatTheRuntimeDependsOn) {
  const std::string base = fingerprintOf([](config::Config&) {});
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos) << base;
  EXPECT_EQ(runtimeConfigFingerprint(nullptr, {"/tmp"}), "");

  // Read live, so not part of it.
  EXPECT_EQ(fingerprintOf([](config::Config& c) { c.agent.compact_ratio = 0.5; }), base);
  EXPECT_EQ(fingerprintOf([](config::Config& c) { c.agent.max_parallel_writers = 7; }), base);
  // Skill depth as the store reads it: 0 is 3, beyond 5 is 5.
  EXPECT_EQ(fingerprintOf([](config::Config& c) { c.skills.max_depth = 0; }),
            fingerprintOf([](config::Config& c) { c.skills.max_depth = 3; }));
  EXPECT_EQ(fingerprintOf([](config::Config& c) { c.skills.max_depth = 9; }),
            fingerprintOf([](config::Config& c) { c.skills.max_depth = 5; }));
  // Depth 4 lies inside the range and is kept as it is, so it must differ from 5; without this
  // check a projection that ignored the depth would pass the two above.
  EXPECT_NE(fingerprintOf([](config::Config& c) { c.skills.max_depth = 4; }),
            fingerprintOf([](config::Config& c) { c.skills.max_depth = 5; }));

  // Each entry is tried alone against the default. Switches are flipped rather than set, so an
  // entry stays a real change whatever the default is.
  const std::function<void(config::Config&)> changes[] = {
      [](config::Config& c) { c.language = "zh"; },
      [](config::Config& c) { c.billing.display_currency = "CNY"; },
      [](config::Config& c) { c.permissions.deny = {"bash(rm *)"}; },
      [](config::Config& c) { c.sandbox.network = !c.sandbox.network; },
      [](config::Config& c) { c.tools.enabled = {"read_file"}; },
      [](config::Config& c) { c.browser.enabled = !c.browser.enabled; },
      [](config::Config& c) { c.lsp.enabled = !c.lsp.enabled; },
      [](config::Config& c) { c.secrets.filter_subprocess_env = !c.secrets.filter_subprocess_env; },
      [](config::Config& c) { c.environment.offline = !c.environment.offline; },
      [](config::Config& c) { c.agent.temperature = 0.25; },
      [](config::Config& c) { c.agent.planner_model = "p/m"; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    EXPECT_NE(fingerprintOf(changes[i]), base) << "change " << i;
  }
}

// Runs inside the child process. The stream is a temporary, so the file is written out and closed
// before the helper returns.
TW_TEST_HELPER(PrintFingerprint) {
  config::Config cfg = config::Default();
  std::ofstream(args.at(0)) << runtimeConfigFingerprint(&cfg, {"/tmp"});
  return 0;
}

TEST(RebuildConfigTest, AnotherProcessHasAnotherKey) {
  tw::testing::TempDir dir;
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("PrintFingerprint", {dir.Join("fp")});
  ASSERT_TRUE(child.Wait().success());
  std::string theirs;
  std::ifstream(dir.Join("fp")) >> theirs;
  // The length is checked first: an empty read would also differ from our fingerprint and let the
  // test pass for the wrong reason.
  ASSERT_EQ(theirs.size(), 64u);
  EXPECT_NE(theirs, fingerprintOf([](config::Config&) {}));
}

}  // namespace
}  // namespace tw::boot

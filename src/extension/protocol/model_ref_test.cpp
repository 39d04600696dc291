/*
 * Runs PluginRefOwner over well-formed references, ones with an empty or missing part, and ones
 * whose prefix is absent or differs in case.
 */
#include "extension/protocol/model_ref.h"

#include <gtest/gtest.h>

namespace tw::extension::protocol {
namespace {

TEST(PluginRefOwnerTest, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"plugin/p/m", "p"}, {"plugin/p/m/x", "p"}, {"plugin/p", ""},   {"plugin//m", ""},
      {"plugin/p/", ""},   {"p/m", ""},           {"Plugin/p/m", ""}, {"", ""},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(PluginRefOwner(ref), want) << ref;
}

}  // namespace
}  // namespace tw::extension::protocol

/*
 * Checks the choice of a locale name on fixed listings and the completed environment against the
 * locales of the machine the test runs on.
 */
#include "localeenv/localeenv.h"

#include "gtest/gtest.h"
#include "proc/command.h"

namespace tw::localeenv {
namespace {

TEST(LocaleEnvTest, SelectUTF8) {
  struct Case {
    const char* listing;
    const char* want;
  } cases[] = {
      {"POSIX\nen_US.UTF-8\nC.UTF-8\n", "C.UTF-8"},
      {"de_DE.UTF-8\nPOSIX\n", "de_DE.UTF-8"},
      {"C\nPOSIX\nde_DE.ISO-8859-1\n", ""},
      {"  fr_FR.utf8   en_US.utf8 ", "en_US.utf8"},
      {"", ""},
  };
  // The first listing has en_US ahead of C, so it passes only if preference beats order.
  for (const auto& c : cases) EXPECT_EQ(selectUTF8(c.listing), c.want) << c.listing;
}

TEST(LocaleEnvTest, DefaultUTF8) {
  using Env = std::vector<std::string>;
  Env with_ctype{"PATH=/bin", "LC_CTYPE=de_DE.UTF-8"};
  EXPECT_EQ(DefaultUTF8(with_ctype), with_ctype);
  Env with_lang{"LANG=fr_FR.UTF-8", "A=1"};
  EXPECT_EQ(DefaultUTF8(with_lang), with_lang);

  proc::Cmd list = proc::Command("/usr/bin/locale", {"-a"});
  auto listing = list.Output();
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  std::string system = selectUTF8(*listing);
  ASSERT_FALSE(system.empty()) << "this machine lists no UTF-8 locale";

  // The empty LANG goes away, the empty LC_ALL keeps its place, and the new LANG comes last.
  Env empty_lang{"LANG=", "A=1", "LC_ALL="};
  EXPECT_EQ(DefaultUTF8(empty_lang), (Env{"A=1", "LC_ALL=", "LANG=" + system}));
}

}  // namespace
}  // namespace tw::localeenv

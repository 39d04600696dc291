// One session service per store root, however the directory is spelt and
// however many threads ask at once.

#include "cli/session_service.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "history/source.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

TEST(SessionServiceTest, OneServicePerRoot) {
  testing::TempDir dir;
  const std::string d = dir.path();
  std::shared_ptr<session::Service> s = cliSessionService(d + "/sessions");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->HostID(), "local");
  EXPECT_EQ(s->Persistence()->Root(), d + "/sessions-v4");
  EXPECT_EQ(cliSessionService(d), s);
  EXPECT_EQ(cliSessionService(d + "/./"), s);
  EXPECT_EQ(cliSessionService(d + "/sessions-v4"), cliSessionService(d + "/sessions-v4/"));
  EXPECT_NE(cliSessionService(d + "/other"), s);
  EXPECT_EQ(cliSessionService(""), nullptr);
  EXPECT_EQ(cliSessionService("."), nullptr);

  testing::TempDir fresh;
  std::vector<std::shared_ptr<session::Service>> got(10);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = cliSessionService(fresh.path() + (i % 2 ? "/sessions" : "")); });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(SessionServiceTest, HistorySourcesAreTheGlobalStoreAlsoWithoutADataHome) {
  {
    testing::TempHome home;
    std::vector<history::Source> sources = cliHistorySources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].Scope, "global");
    std::shared_ptr<session::Service> global = cliSessionService(config::SessionDir());
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(sources[0].Query, global->Query());
    EXPECT_FALSE(sources[0].Membership);
  }
  // No home, no variables: still one source, with nothing to read.
  testing::TempHome home;
  for (const char* v : {"TARNWICK_HOME", "TARNWICK_STATE_HOME"}) ::unsetenv(v);
  config::OSDirLookups none;
  none.home = [] { return Result<std::string>(Error::New("no home")); };
  none.config_dir = none.home;
  none.cache_dir = none.home;
  config::OSDirLookups old = config::SetOSDirLookupsForTest(none);
  std::vector<history::Source> sources = cliHistorySources();
  config::SetOSDirLookupsForTest(old);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].Scope, "global");
  EXPECT_EQ(sources[0].Query, nullptr);
}

}  // namespace
}  // namespace tw::cli

// One session service per store root, however the directory is spelt and
// however many threads ask at once.

#include "cli/session_service.h"

#include <dirent.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "config/paths.h"
#include "history/source.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// Both spellings of the default layout must meet: d + "/sessions" leads to its sibling
// d/sessions-v4, and d itself to the sessions-v4 inside it. The second half lets ten threads race
// for one root.
TEST(SessionServiceTest, OneServicePerRoot) {
  testing::TempDir dir;
  const std::string d = dir.path();
  std::shared_ptr<session::Service> s = cliSessionService(d + "/sessions");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->HostID(), "local");
  EXPECT_EQ(s->Persistence()->Root(), d + "/sessions-v4");
  EXPECT_EQ(cliSessionService(d), s);
  EXPECT_EQ(cliSessionService(d + "/./"), s);
  // The two calls are compared with each other and not with s, so this pins only that a trailing
  // slash makes no difference.
  EXPECT_EQ(cliSessionService(d + "/sessions-v4"), cliSessionService(d + "/sessions-v4/"));
  EXPECT_NE(cliSessionService(d + "/other"), s);
  EXPECT_EQ(cliSessionService(""), nullptr);
  EXPECT_EQ(cliSessionService("."), nullptr);

  // A second directory, because the first one's service is registered by now and the threads would
  // merely find it; here they race to make it.
  testing::TempDir fresh;
  std::vector<std::shared_ptr<session::Service>> got(10);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value, since the loop goes on changing it, while got is shared by
    // reference: every thread writes its own element of a vector that is not resized, so no lock
    // is needed. Odd numbers ask with "/sessions", even ones with the bare directory.
    threads.emplace_back([&, i] { got[i] = cliSessionService(fresh.path() + (i % 2 ? "/sessions" : "")); });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

// The inotify instances this process holds.
int inotifyInstances() {
  int n = 0;
  // Entries whose link cannot be read, such as "." and "..", fail the readlink test and are not
  // counted. The result is -1 when the directory cannot be opened.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = ::readdir(d)) {
    // readlink adds no terminator: the zeroed buffer and the length of one less than its size
    // supply it.
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:inotify") ++n;
  }
  ::closedir(d);
  return n;
}

// A store listed by a service made afterwards is watched by no inotify
// instance (whose close would wait at the process's exit), and its listing
// still sees a session made after the first one.
TEST(SessionServiceTest, ServicesListWithoutWatchingOnceAsked) {
  testing::TempDir dir;
  std::shared_ptr<session::Service> watched = cliSessionService(dir.path() + "/watched");
  ASSERT_NE(watched, nullptr);
  ASSERT_TRUE(watched->Query()->List(Background(), "", 10).ok());
  // Taken after the first service has listed, so that whatever that service opened is already in
  // the count.
  const int before = inotifyInstances();

  // The setting belongs to the process and is not put back, so it also holds for services made by
  // tests that run later in the same process.
  ListSessionStoresWithoutWatching();
  std::shared_ptr<session::Service> s = cliSessionService(dir.path() + "/plain");
  ASSERT_NE(s, nullptr);
  session::CreateOptions first;
  first.session_id = "s1";
  ASSERT_TRUE(s->Persistence()->Create(first).ok());
  Result<session::SessionPage> page = s->Query()->List(Background(), "", 10);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->sessions.size(), 1u);
  EXPECT_EQ(inotifyInstances(), before);

  // Created after a listing has been answered: a service that merely repeated its earlier page
  // would still report one session.
  session::CreateOptions second;
  second.session_id = "s2";
  ASSERT_TRUE(s->Persistence()->Create(second).ok());
  page = s->Query()->List(Background(), "", 10);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->sessions.size(), 2u);
  EXPECT_EQ(inotifyInstances(), before);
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
  // The other two lookups copy this failing function, so all three report an error.
  none.home = [] { return Result<std::string>(Error::New("no home")); };
  none.config_dir = none.home;
  none.cache_dir = none.home;
  config::OSDirLookups old = config::SetOSDirLookupsForTest(none);
  std::vector<history::Source> sources = cliHistorySources();
  // Put back before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the failing lookups in place.
  config::SetOSDirLookupsForTest(old);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].Scope, "global");
  EXPECT_EQ(sources[0].Query, nullptr);
}

}  // namespace
}  // namespace tw::cli

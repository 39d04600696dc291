/*
 * Makes real changes to files in a temporary store and checks which tokens a ListingWatch still
 * honours afterwards. A test polls first, since Arm and ArmRoot give 0 until Poll has started the
 * watch, and takes a token. It then makes a change and polls again, because Unchanged and
 * RootUnchanged judge only by the notifications Poll has already read. The non-zero tokens
 * asserted here need inotify and a temporary directory on a file system that localFileSystem
 * accepts.
 */
#include "session/listing_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the data is written and its
// notification queued before the next Poll.
void spit(const fs::path& p, std::string_view data, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | mode) << data;
}

// The root opened afresh, as each listing page opens it.
struct rootFd {
  // A failed open leaves -1, which Poll ignores and Arm answers with 0.
  explicit rootFd(const fs::path& root) : fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~rootFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Sessions "a" (with a catalogue cache directory) and "b" (without one) are
// watched; after each change the watch no longer vouches for the session
// changed ("*": for any), and still vouches for the other.
TEST(ListingWatchTest, EveryChangeOfAWatchedSessionIsReported) {
  struct Case {
    const char* name;
    const char* touched;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"log appended", "a", [](const fs::path& r) { spit(r / "a/log", "x", std::ios::app); }},
      {"log truncated", "a", [](const fs::path& r) { fs::resize_file(r / "a/log", 0); }},
      {"log times", "a",
       [](const fs::path& r) {
         fs::last_write_time(r / "a/log", fs::file_time_type::clock::now() + std::chrono::hours(1));
       }},
      {"manifest replaced by rename", "a",
       [](const fs::path& r) {
         // Creating the temporary file already touches "a"; the rename then reports the manifest's
         // own name being replaced.
         spit(r / "a/manifest.json.tmp", "{}");
         fs::rename(r / "a/manifest.json.tmp", r / "a/manifest.json");
       }},
      {"manifest written in place", "b", [](const fs::path& r) { spit(r / "b/manifest.json", "{\"x\":1}"); }},
      {"session removed", "a", [](const fs::path& r) { fs::remove_all(r / "a"); }},
      {"session replaced", "b",
       [](const fs::path& r) {
         // The old directory's watch follows it to b.old and still maps to "b"; arming again adds
         // a watch for the new directory.
         fs::rename(r / "b", r / "b.old");
         fs::create_directory(r / "b");
       }},
      {"catalogue metadata written", "a", [](const fs::path& r) { spit(r / ".query-cache/a/metadata.json", "{}"); }},
      {"cache directory replaced", "a",
       [](const fs::path& r) {
         fs::create_directory(r / ".query-cache/a.new");
         fs::rename(r / ".query-cache/a", r / ".query-cache/a.old");
         fs::rename(r / ".query-cache/a.new", r / ".query-cache/a");
       }},
      {"cache directory created", "b", [](const fs::path& r) { fs::create_directory(r / ".query-cache/b"); }},
      {"cache parent removed", "*", [](const fs::path& r) { fs::remove_all(r / ".query-cache"); }},
      {"root replaced", "*",
       [](const fs::path& r) {
         fs::rename(r, r.string() + ".old");
         fs::create_directory(r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tw::testing::TempDir tmp;
    // One level below the temporary directory, so that the root itself can be renamed to a
    // sibling.
    const fs::path root = fs::path(tmp.path()) / "sessions";
    for (const char* id : {"a", "b"}) {
      fs::create_directories(root / id);
      spit(root / id / "log", "log");
      spit(root / id / "manifest.json", "{}");
    }
    fs::create_directories(root / ".query-cache/a");
    ListingWatch w(root.string(), ".query-cache");
    uint64_t ta = 0, tb = 0;
    {
      rootFd r(root);
      w.Poll(r.fd);
      ta = w.Arm(r.fd, "a");
      tb = w.Arm(r.fd, "b");
    }
    ASSERT_NE(ta, 0u);
    ASSERT_NE(tb, 0u);
    {
      // A new descriptor of the same directory has the same device and inode, so polling through
      // it must not void the tokens.
      rootFd r(root);
      w.Poll(r.fd);
    }
    EXPECT_TRUE(w.Unchanged("a", ta));
    EXPECT_TRUE(w.Unchanged("b", tb));
    c.change(root);
    {
      rootFd r(root);
      w.Poll(r.fd);
    }
    const std::string t = c.touched;
    // With "*" both comparisons expect false. For "log appended" both tokens are 1; the one write
    // raises the epoch to 2 and marks "a" with 2, so "a" fails and "b", never marked, holds.
    EXPECT_EQ(w.Unchanged("a", ta), t == "b");
    EXPECT_EQ(w.Unchanged("b", tb), t == "a");
    // Armed again, the session is vouched for from then on.
    rootFd r(root);
    const uint64_t again = w.Arm(r.fd, t == "*" ? "a" : t);
    // After "session removed" and "root replaced" there is no "a" to arm, so a token is expected
    // only where the directory exists.
    if (fs::is_directory(root / (t == "*" ? "a" : t))) {
      EXPECT_NE(again, 0u);
      w.Poll(r.fd);
      EXPECT_TRUE(w.Unchanged(t == "*" ? "a" : t, again));
    }
  }
}

// The root's names: a session's own writes leave them vouched for; a
// session that comes or goes does not.
TEST(ListingWatchTest, RootNamesFollowSessionsComingAndGoing) {
  tw::testing::TempDir tmp;
  const fs::path root = fs::path(tmp.path());
  fs::create_directories(root / "a");
  ListingWatch w(root.string(), ".query-cache");
  rootFd r(root);
  w.Poll(r.fd);
  uint64_t token = w.ArmRoot(r.fd);
  ASSERT_NE(token, 0u);
  // This creates the log inside "a". The root's watch covers only the root's direct entries, so no
  // name in the root counts as changed.
  spit(root / "a/log", "x", std::ios::app);
  w.Poll(r.fd);
  EXPECT_TRUE(w.RootUnchanged(token));
  // The order matters: the rename needs "b" and the removal needs "c". The last step creates the
  // cache directory's parent, which voids the root token as well as those of all sessions.
  for (const std::function<void()>& change : std::vector<std::function<void()>>{
           [&] { fs::create_directory(root / "b"); },
           [&] { fs::rename(root / "b", root / "c"); },
           [&] { fs::remove(root / "c"); },
           [&] { fs::create_directories(root / ".query-cache/a"); },
       }) {
    change();
    w.Poll(r.fd);
    EXPECT_FALSE(w.RootUnchanged(token));
    // A fresh token for each step, since an outdated one stays void and would hide whether the
    // next change was noticed.
    token = w.ArmRoot(r.fd);
    EXPECT_TRUE(w.RootUnchanged(token));
  }
}

TEST(ListingWatchTest, VouchesForNothingWithoutARootOrForAnUnwatchedSession) {
  tw::testing::TempDir tmp;
  const fs::path root = fs::path(tmp.path());
  fs::create_directories(root / "a");
  fs::create_directory_symlink(root / "a", root / "link");
  rootFd r(root);
  // An empty root stops the watch before an inotify instance is made, so even an existing session
  // gets 0.
  ListingWatch none("", ".query-cache");
  none.Poll(r.fd);
  EXPECT_EQ(none.Arm(r.fd, "a"), 0u);
  EXPECT_FALSE(none.Unchanged("a", 0));
  EXPECT_EQ(none.ArmRoot(r.fd), 0u);

  ListingWatch w(root.string(), ".query-cache");
  w.Poll(r.fd);
  // A missing session directory gives 0, unlike a missing cache directory, which Arm tolerates.
  EXPECT_EQ(w.Arm(r.fd, "missing"), 0u);
  EXPECT_EQ(w.Arm(r.fd, "link"), 0u);  // a link is no session directory
  EXPECT_EQ(w.Arm(r.fd, ".."), 0u);
  EXPECT_FALSE(w.Unchanged("a", 0));
}

}  // namespace
}  // namespace tw::session

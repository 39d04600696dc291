// The marks of turns a full disk refused, on a real directory and on a real
// full file system (a small tmpfs, as root).

#include "session/unsaved_turns.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "gtest/gtest.h"
#include "session/projection.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;

TurnBoundary Ended(std::string id, std::string_view status) {
  TurnBoundary b;
  b.turn_id = std::move(id);
  b.status = std::string(status);
  return b;
}

TEST(UnsavedTurns, MarksAreNamedByTheirPlaceAndDropOnceStored) {
  testing::TempDir dir;
  const std::string d = dir.path();
  for (const char* id : {"t2", "t3", "t4", "t6"}) ASSERT_FALSE(MarkUnsavedTurn(d, id));
  ASSERT_FALSE(MarkUnsavedTurn(d, "t2"));  // a second mark is the same mark
  EXPECT_EQ(UnsavedTurns(d), (std::vector<std::string>{"t2", "t3", "t4", "t6"}));

  Projection p;
  // t2 was closed without its answer, t3 stored after all once there was
  // space, t4 is still open, t6 never reached the log.
  p.turns.push_back(Ended("t1", kTurnCompleted));
  p.turns.push_back(Ended("t2", kTurnInterrupted));
  p.turns.push_back(Ended("t3", kTurnCompleted));
  p.turn_id = "t4";
  std::vector<UnsavedTurn> got = ReconcileUnsavedTurns(d, p);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].turn_id, "t2");
  EXPECT_EQ(got[0].number, 2);
  EXPECT_EQ(got[1].turn_id, "t4");
  EXPECT_EQ(got[1].number, 4);
  EXPECT_EQ(got[2].turn_id, "t6");
  EXPECT_EQ(got[2].number, 5);
  // The stored turn's mark is gone; the others stay for the next resume.
  EXPECT_EQ(UnsavedTurns(d), (std::vector<std::string>{"t2", "t4", "t6"}));

  ASSERT_FALSE(ForgetUnsavedTurn(d, "t4"));
  ASSERT_FALSE(ForgetUnsavedTurn(d, "t4"));  // gone already: no error
  EXPECT_EQ(UnsavedTurns(d), (std::vector<std::string>{"t2", "t6"}));
}

TEST(UnsavedTurns, ATurnIDThatIsNoPlainNameIsRefused) {
  testing::TempDir dir;
  for (const char* id : {"", "../x", "a/b", ".", "a b", "x\n"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(MarkUnsavedTurn(dir.path(), id));
  }
  EXPECT_TRUE(UnsavedTurns(dir.path()).empty());
  // Files that are not marks are not read as marks.
  std::ofstream(JoinPath(dir.path(), "unsaved-turn.")) << "";
  std::ofstream(JoinPath(dir.path(), "events.frames")) << "x";
  EXPECT_TRUE(UnsavedTurns(dir.path()).empty());
  EXPECT_TRUE(UnsavedTurns(JoinPath(dir.path(), "missing")).empty());
}

// The mark is made where nothing else can be written any more.
TEST(UnsavedTurns, AMarkIsMadeOnAFullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  testing::TempDir dir;
  const std::string d = dir.path();
  if (::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct unmount {
    std::string d;
    ~unmount() { ::umount2(d.c_str(), MNT_DETACH); }
  } on_exit{d};
  {
    std::ofstream out(JoinPath(d, "filler"), std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  std::ofstream probe(JoinPath(d, "probe"), std::ios::binary);
  probe << std::string(8192, 'y');
  probe.close();
  ASSERT_TRUE(probe.fail()) << "the file system is not full";
  ASSERT_FALSE(MarkUnsavedTurn(d, "t1"));
  EXPECT_EQ(UnsavedTurns(d), std::vector<std::string>{"t1"});
}

}  // namespace
}  // namespace tw::session

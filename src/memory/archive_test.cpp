/*
 * Exercises archiving and restoring on real files through the store's public calls, using the
 * MemoryTest fixture's two stores, temporary directory and clock. The clock moves only when a test
 * advances it, so file stamps and times can be compared exactly. Each test saves facts, archives
 * them and then checks both the returned value and what is left on disk. The last one plants
 * symbolic links and checks that nothing passes through them in either direction.
 */
#include <unistd.h>

#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "memory/internal.h"
#include "memory/memory.h"
#include "memory/test_util.h"

namespace tw::memory {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace internal;

// Both archive calls fall on the same clock reading, so the second must take the "-1" suffix
// instead of replacing the first file.
TEST_F(MemoryTest, ArchiveNamesWithinOneMillisecond) {
  ASSERT_TRUE(store_.Save(Memory{.name = "note", .body = "1"}).ok());
  Result<std::string> first = store_.Archive("note");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, JoinPath(store_.dir, ".archive", "20260301-100000.500-note.md"));
  ASSERT_TRUE(store_.Save(Memory{.name = "note", .body = "2"}).ok());
  Result<std::string> second = store_.Archive("note");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, JoinPath(store_.dir, ".archive", "20260301-100000.500-note-1.md"));
  // The index the store created keeps its header; the line is gone.
  EXPECT_EQ(ReadAll(JoinPath(store_.dir, "MEMORY.md")), "# Memory\n");
  std::vector<ArchivedMemory> listed = store_.ListArchived();
  ASSERT_EQ(listed.size(), 2u);
  // The half second comes back from the ".500" in the file name, not only the whole seconds.
  EXPECT_EQ(listed[0].archived_at, *Time::ParseRFC3339("2026-03-01T10:00:00.5Z"));
  // Archiving what exists nowhere is no failure.
  Result<std::string> none = store_.Archive("nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

TEST_F(MemoryTest, ArchiveByNameTakesBothStoresAndQualifiedOnlyOne) {
  ASSERT_TRUE(store_.Save(Memory{.name = "dup", .body = "p"}).ok());
  ASSERT_TRUE(store_.Save(Memory{.name = "dup", .scope = "global", .body = "g"}).ok());
  Result<std::string> g = store_.Archive("global/dup");
  ASSERT_TRUE(g.ok());
  // Taking Dir twice strips the file name and ".archive", leaving the store the fact came from.
  EXPECT_EQ(Dir(Dir(*g)), store_.global_dir);
  EXPECT_TRUE(fs::exists(JoinPath(store_.dir, "dup.md")));
  ASSERT_TRUE(store_.Save(Memory{.name = "dup", .scope = "global", .body = "g2"}).ok());
  Result<std::string> both = store_.Archive("dup");
  ASSERT_TRUE(both.ok());
  // Both copies were archived, but only the last path is returned, and here that is the project
  // store's.
  EXPECT_EQ(Dir(Dir(*both)), store_.dir);
  EXPECT_TRUE(store_.ListAll().empty());
}

TEST_F(MemoryTest, ArchiveAtChecksTheRevision) {
  Result<SaveResult> r = store_.SaveWithOptions({}, Memory{.name = "f", .body = "1"});
  ASSERT_TRUE(store_.Save(Memory{.name = "f", .body = "2"}).ok());
  // Each pair has one wrong half: the right id with the outdated revision 1, then the current
  // revision 2 with a name in place of the id.
  for (std::pair<std::string, int> bad : {std::pair<std::string, int>{r->memory.id, 1}, {"f", 2}}) {
    Result<std::string> a = store_.ArchiveAt(bad.first, bad.second);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(Is(a.error(), kErrRevisionConflict));
    EXPECT_EQ(a.error().Message(), "memory revision conflict");
  }
  // Neither refused call may have moved the fact.
  EXPECT_TRUE(store_.Read("f"));
  EXPECT_TRUE(store_.ArchiveAt(r->memory.id, 2).ok());
  EXPECT_FALSE(store_.Read("f"));
}

TEST_F(MemoryTest, RestoreArchivedTakesTheNextRevisionAndTheStoresScope) {
  Result<SaveResult> r = store_.SaveWithOptions({}, Memory{.name = "g", .scope = "global", .body = "1"});
  ASSERT_TRUE(store_.Save(Memory{.name = "g", .scope = "global", .body = "2"}).ok());
  Result<std::string> archived = store_.Archive("g");
  ASSERT_TRUE(archived.ok());
  // The archived file says "project"; it came from the global store.
  WriteAll(*archived, ReplaceAll(ReadAll(*archived), "scope: global", "scope: project"));
  // Separates the restore time from the archive time, so updated_at below must be 10:01:00.5 and
  // cannot be a leftover value.
  clock_.Advance(std::chrono::minutes(1));
  Result<SaveResult> restored = store_.RestoreArchived(*archived);
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  // The fact was archived at revision 2, and no higher one is known, so the restored copy is 3.
  EXPECT_EQ(restored->memory.revision, 3);
  EXPECT_EQ(restored->memory.scope, "global");
  EXPECT_EQ(restored->memory.id, r->memory.id);
  EXPECT_EQ(restored->memory.updated_at, *Time::ParseRFC3339("2026-03-01T10:01:00.5Z"));
  EXPECT_FALSE(fs::exists(*archived));
  // Revision 2 stays available as a snapshot although its archived file is gone.
  EXPECT_TRUE(fs::exists(JoinPath(store_.global_dir, ".revisions", r->memory.id, "000000002.md")));
  EXPECT_THAT(ReadAll(JoinPath(store_.global_dir, "MEMORY.md")), HasSubstr("(g.md)"));

  // Another fact took the name meanwhile.
  Result<std::string> again = store_.Archive("g");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(store_.Save(Memory{.name = "g", .scope = "global", .body = "other"}).ok());
  // The active "g" has a different id, so the id check passes and the name check is the one that
  // refuses.
  Result<SaveResult> taken = store_.RestoreArchived(*again);
  ASSERT_FALSE(taken.ok());
  EXPECT_THAT(taken.error().Message(), HasSubstr("memory name \"g\" is already active as id "));
}

TEST_F(MemoryTest, ArchiveLinksAreNeverFollowed) {
  ASSERT_TRUE(store_.Save(Memory{.name = "keep", .body = "k"}).ok());
  Result<std::string> archived = store_.Archive("keep");
  ASSERT_TRUE(archived.ok());
  const std::string outside = tmp_.Join("outside");
  fs::create_directories(outside);
  // The copy keeps the archived file's name, so a lookup that followed the linked ".archive"
  // further down would find a valid fact here.
  const std::string copy = JoinPath(outside, Base(*archived));
  fs::copy_file(*archived, copy);

  // A link inside ".archive" to a fact outside the store.
  const std::string link = JoinPath(store_.dir, ".archive", "20260301-100000.500-evil.md");
  fs::create_symlink(copy, link);
  Result<SaveResult> via_link = store_.RestoreArchived(link);
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().Message(), "archived memory not found");
  // Removed so that the next part tests the linked directory alone.
  fs::remove(link);

  // ".archive" itself a link: nothing is found through it, and archiving
  // into it moves nothing out of the store.
  const std::string archive_dir = JoinPath(store_.dir, ".archive");
  fs::rename(archive_dir, tmp_.Join("moved-archive"));
  fs::create_symlink(outside, archive_dir);
  Result<SaveResult> via_dir = store_.RestoreArchived(JoinPath(archive_dir, Base(*archived)));
  ASSERT_FALSE(via_dir.ok());
  EXPECT_EQ(via_dir.error().Message(), "archived memory not found");
  ASSERT_TRUE(store_.Save(Memory{.name = "stay", .body = "s"}).ok());
  // Archiving has to fail outright; an empty success would mean that "stay" was not found.
  EXPECT_FALSE(store_.Archive("stay").ok());
  EXPECT_TRUE(fs::exists(JoinPath(store_.dir, "stay.md")));
  // One entry, the copy made above, proves that nothing was written through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(copy));

  // A linked ".revisions" receives no snapshot.
  fs::create_symlink(outside, JoinPath(store_.dir, ".revisions"));
  // The second save would have to keep the first body as a revision, so it fails rather than write
  // the snapshot outside.
  EXPECT_FALSE(store_.Save(Memory{.name = "stay", .body = "s2"}).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tw::memory

/*
 * Exercises batched changes to an isolated memory namespace against real files in a temporary
 * directory, and the recovery that follows an interrupted batch. A batch records its intended file
 * changes in a journal, and the next change or an explicit RecoverBatch settles a leftover journal
 * first: forward when committed, back when not. The tests leave such a journal either by killing a
 * child process between two files or by writing one by hand. Whole-tree snapshots then show that a
 * refused or replayed change altered no file. The last tests cover user changes, which are applied
 * once per request id by means of stored receipts.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "memory/internal.h"
#include "memory/memory.h"
#include "memory/test_util.h"
#include "testing/child_process.h"

namespace tw::memory {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace internal;

// Every file of a directory tree by relative path.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A namespace not yet created gives an empty map, where the iterator would throw.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories are left out, so an empty one makes no difference between two snapshots. Dot
    // files such as the journal and the receipts are included.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadAll(e.path().string());
  }
  return out;
}

// The empty global_dir makes ns_ an isolated namespace, the kind that accepts batches; the
// inherited store_ serves as the refused counterpart. Constructing ns_ creates no directory, which
// the fresh-namespace test relies on.
class BatchTest : public MemoryTest {
 protected:
  BatchTest() : ns_{tmp_.Join("team/shared"), ""} {}
  Store ns_;
};

std::vector<BatchChange> FiveNewFacts() {
  std::vector<BatchChange> changes;
  for (int i = 0; i < 5; ++i) changes.push_back(BatchChange{Memory{.name = "fact-" + std::to_string(i), .body = "b"}});
  return changes;
}

// Runs in a child process with the namespace directory as its first argument. The hook stops the
// batch once two files are published and tells the parent, which can then kill it at a known
// point. Exit code 0 would mean that the batch ran to its end.
TW_TEST_HELPER(CrashMidBatch) {
  Store ns{args.at(0), ""};
  SetPublishHookForTest([](size_t published) {
    if (published == 2) {
      testing::SignalReady();
      pause();
    }
  });
  return ns.ApplyBatch(Background(), FiveNewFacts()).ok() ? 0 : 1;
}

TEST_F(BatchTest, CrashAfterTwoFilesRollsBackOnTheNextSave) {
  ASSERT_TRUE(ns_.Save(Memory{.name = "seed", .body = "s"}).ok());
  const std::map<std::string, std::string> before = Tree(ns_.dir);

  testing::ChildProcess child = testing::SpawnSelf("CrashMidBatch", {ns_.dir});
  ASSERT_TRUE(child.WaitReady());
  // SIGKILL cannot be caught, so no destructor or handler of the child runs and the directory
  // stays as a crash would leave it.
  child.Kill(SIGKILL);
  EXPECT_EQ(child.Wait().signal, SIGKILL);

  const std::string journal = JoinPath(ns_.dir, ".memory-batch.json");
  ASSERT_TRUE(fs::exists(journal));
  // The false flag decides the direction: the crash came before the commit, so recovery has to
  // restore the "before" contents.
  EXPECT_THAT(ReadAll(journal), HasSubstr("\"SchemaVersion\":1,\"Committed\":false,\"Files\":[{\"Path\":"));
  // Deltas go in path order: the index and the first fact are in place.
  EXPECT_TRUE(fs::exists(JoinPath(ns_.dir, "fact-0.md")));
  // "MEMORY.md" sorts before "fact-0.md" because upper-case letters precede lower-case ones in
  // byte order. These are files one and two, so "fact-1.md" would have been the third.
  EXPECT_FALSE(fs::exists(JoinPath(ns_.dir, "fact-1.md")));

  // The next change rolls the publication back first.
  ASSERT_TRUE(ns_.Save(Memory{.name = "after", .body = "a"}).ok());
  EXPECT_FALSE(fs::exists(journal));
  std::map<std::string, std::string> now = Tree(ns_.dir);
  for (const auto& [path, data] : before) {
    // The index is skipped because saving "after" rightly adds a line to it; its full text is
    // compared below.
    if (path == "MEMORY.md") continue;
    // operator[] yields an empty string for a path that has vanished, so a lost file fails here as
    // a changed one does.
    EXPECT_EQ(now[path], data) << path;
  }
  for (const Memory& m : ns_.ListAll()) EXPECT_THAT(m.name, ::testing::AnyOf("seed", "after"));
  EXPECT_EQ(ns_.ListAll().size(), 2u);
  // "after" sorts before "seed" but comes second, since rewriteIndex leaves existing lines in
  // place and appends new names. The space before each line end stays because the description is
  // empty, and the missing scope and type both normalise to "project".
  EXPECT_EQ(ReadAll(JoinPath(ns_.dir, "MEMORY.md")),
            "# Memory\n\n- [seed](seed.md) \xE2\x80\x94 [project/project] \n"
            "- [after](after.md) \xE2\x80\x94 [project/project] \n");
}

TEST_F(BatchTest, RecoveryRollsForwardACommittedJournalAndRefusesLaterEdits) {
  ASSERT_TRUE(ns_.Save(Memory{.name = "seed", .body = "s"}).ok());
  // Kept to prove below that a refused recovery leaves the present file alone.
  const std::string seed = ReadAll(JoinPath(ns_.dir, "seed.md"));
  BatchJournal j;
  j.committed = true;
  // A default BatchFile means the file did not exist, so this delta creates "new.md". As the
  // journal is committed, recovery must write the "after" side.
  j.files.push_back(BatchDelta{"new.md", BatchFile{}, BatchFile{true, "after"}});
  WriteAll(JoinPath(ns_.dir, ".memory-batch.json"), encodeJournal(j));
  ASSERT_TRUE(ns_.RecoverBatch(Background()).ok());
  EXPECT_EQ(ReadAll(JoinPath(ns_.dir, "new.md")), "after");
  // Keys are read without regard to case.
  WriteAll(JoinPath(ns_.dir, ".memory-batch.json"),
           "{\"schemaversion\":1,\"COMMITTED\":true,\"files\":[{\"path\":\"cased.md\",\"before\":{\"exists\":false,"
           "\"data\":null},\"after\":{\"exists\":true,\"data\":\"eA==\"}}]}");
  ASSERT_TRUE(ns_.RecoverBatch(Background()).ok());
  // Journal data is stored encoded: "eA==" in the JSON arrives in the file as "x".
  EXPECT_EQ(ReadAll(JoinPath(ns_.dir, "cased.md")), "x");
  EXPECT_FALSE(fs::exists(JoinPath(ns_.dir, ".memory-batch.json")));

  struct Case {
    BatchJournal journal;
    std::string want;
  };
  BatchJournal conflict;
  // The real content of "seed.md" is neither "x" nor "y", so it matches no side of the delta.
  // Recovery cannot tell whose edit it is and must not overwrite it.
  conflict.files.push_back(BatchDelta{"seed.md", BatchFile{true, "x"}, BatchFile{true, "y"}});
  BatchJournal schema2;
  schema2.schema_version = 2;
  BatchJournal escape;
  // Resolved from "team/shared", this path would land in "team/out.md", whose absence is checked
  // after the loop.
  escape.files.push_back(BatchDelta{"../out.md", BatchFile{}, BatchFile{true, "y"}});
  const std::vector<Case> cases = {
      {conflict, "memory recovery conflicts with a later edit; journal retained"},
      {schema2, "unknown memory batch schema; journal retained"},
      {escape, "invalid memory recovery path"},
  };
  for (const Case& c : cases) {
    WriteAll(JoinPath(ns_.dir, ".memory-batch.json"), encodeJournal(c.journal));
    // An ordinary save runs recovery first, so the recovery error comes back from Save and
    // "blocked" is not written.
    Result<std::string> saved = ns_.Save(Memory{.name = "blocked", .body = "b"});
    ASSERT_FALSE(saved.ok()) << c.want;
    EXPECT_EQ(saved.error().Message(), c.want);
    EXPECT_TRUE(fs::exists(JoinPath(ns_.dir, ".memory-batch.json")));
    EXPECT_EQ(ReadAll(JoinPath(ns_.dir, "seed.md")), seed);
    // A refusal keeps the journal, and it would block further saves until removed.
    fs::remove(JoinPath(ns_.dir, ".memory-batch.json"));
  }
  EXPECT_FALSE(fs::exists(tmp_.Join("team/out.md")));
}

TEST_F(BatchTest, AFreshNamespaceIsCreatedWithItsFiles) {
  ASSERT_FALSE(fs::exists(ns_.dir));
  ASSERT_TRUE(ns_.ApplyBatch(Background(), {BatchChange{Memory{.name = "one", .body = "1"}},
                                            BatchChange{Memory{.name = "two", .body = "2"}}})
                  .ok());
  EXPECT_EQ(ns_.ListAll().size(), 2u);
  EXPECT_EQ(
      ReadAll(JoinPath(ns_.dir, "MEMORY.md")),
      "# Memory\n\n- [one](one.md) \xE2\x80\x94 [project/project] \n- [two](two.md) \xE2\x80\x94 [project/project] \n");
  EXPECT_FALSE(fs::exists(JoinPath(ns_.dir, ".memory-batch.json")));
  // Masking with perms::all drops the set-id and sticky bits. The expected modes are 0700 for the
  // directory and 0600 for the fact, tighter than kDirMode and kFileMode.
  EXPECT_EQ(fs::status(ns_.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(JoinPath(ns_.dir, "one.md")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BatchTest, BatchChecks) {
  EXPECT_TRUE(store_.ApplyBatch(Background(), {}).ok());  // no isolation needed for nothing
  // All nine share one name, yet the error is about the count, so the size limit is checked ahead
  // of repeated targets.
  std::vector<BatchChange> nine(9, BatchChange{Memory{.name = "x"}});
  EXPECT_EQ(ns_.ApplyBatch(Background(), nine).Message(), "memory batch exceeds eight changes");
  EXPECT_EQ(store_.ApplyBatch(Background(), {BatchChange{Memory{.name = "x"}}}).Message(),
            "memory batch requires one isolated namespace");
  EXPECT_EQ(store_.RecoverBatch(Background()).Message(), "memory recovery requires one isolated namespace");

  // Both facts start at revision 1, which the cases below pass as the matching expected revision.
  Result<SaveResult> pinned = ns_.SaveWithOptions({}, Memory{.name = "pin", .activation = "pinned", .body = "p"});
  ASSERT_TRUE(pinned.ok());
  Result<SaveResult> plain = ns_.SaveWithOptions({}, Memory{.name = "plain", .body = "p"});
  ASSERT_TRUE(plain.ok());
  const std::map<std::string, std::string> before = Tree(ns_.dir);
  struct Case {
    std::vector<BatchChange> changes;
    std::string want;
  };
  // Scope is compared as given: "Project" is refused although NormalizeFactScope would accept it.
  // The pinned fact is refused even with its correct revision 1, and a removal needs an id. In the
  // last case the valid change "ok" must fall together with the clash on "plain".
  const std::vector<Case> cases = {
      {{BatchChange{Memory{.name = "g", .scope = "global"}}}, "memory batch cannot change namespace"},
      {{BatchChange{Memory{.name = "g", .scope = "Project"}}}, "memory batch cannot change namespace"},
      {{BatchChange{Memory{.id = plain->memory.id, .body = "z"}, 0}}, "memory revision conflict"},
      {{BatchChange{Memory{.id = pinned->memory.id, .body = "z"}, 1}},
       "automatic memory cannot change pinned guidance"},
      {{BatchChange{Memory{.name = "n", .activation = "pinned"}}}, "automatic memory cannot pin guidance"},
      {{BatchChange{Memory{.name = "n"}, 0, true}}, "memory batch target is invalid"},
      {{BatchChange{Memory{.id = plain->memory.id, .body = "a"}, 1}, BatchChange{Memory{.id = plain->memory.id}, 1}},
       "memory batch repeats a target"},
      {{BatchChange{Memory{.name = "ok", .body = "fine"}}, BatchChange{Memory{.name = "plain", .body = "again"}}},
       "memory \"plain\" already exists; automatic writes are create-only"},
  };
  for (const Case& c : cases) {
    Error err = ns_.ApplyBatch(Background(), c.changes);
    EXPECT_EQ(err.Message(), c.want);
    // An unchanged tree shows that a refusal leaves no partial write, journal or revision behind.
    EXPECT_EQ(Tree(ns_.dir), before) << c.want;
  }
  // Two new facts and a removal land together, archive and index included.
  ASSERT_TRUE(ns_.ApplyBatch(Background(), {BatchChange{Memory{.name = "n1", .body = "1"}},
                                            BatchChange{Memory{.name = "n2", .body = "2"}},
                                            BatchChange{Memory{.id = plain->memory.id}, 1, true}})
                  .ok());
  EXPECT_FALSE(fs::exists(JoinPath(ns_.dir, "plain.md")));
  EXPECT_EQ(ns_.ListArchived().size(), 1u);
  // Two facts before, two added and one archived: "pin", "n1" and "n2" remain.
  EXPECT_EQ(ns_.ListAll().size(), 3u);
  const std::string index = ReadAll(JoinPath(ns_.dir, "MEMORY.md"));
  EXPECT_THAT(index, HasSubstr("(n1.md)"));
  EXPECT_THAT(index, ::testing::Not(HasSubstr("(plain.md)")));
  // Staging entries lie beside the namespace directory, not inside it, so the parent is searched.
  // This covers the refused batches above as well as the successful one.
  for (const auto& e : fs::directory_iterator(tmp_.Join("team"))) {
    EXPECT_FALSE(HasPrefix(e.path().filename().string(), ".memory-stage-")) << e.path();
  }
}

TEST_F(BatchTest, SymlinksAndBudgetAreRefused) {
  ASSERT_TRUE(ns_.Save(Memory{.name = "a", .body = "a"}).ok());
  fs::create_symlink("/etc/hostname", JoinPath(ns_.dir, ".archive-link"));
  EXPECT_EQ(ns_.ApplyBatch(Background(), {BatchChange{Memory{.name = "b", .body = "b"}}}).Message(),
            "memory batch refuses symbolic links");
  // The link has to go first, or its error would hide the budget error.
  fs::remove(JoinPath(ns_.dir, ".archive-link"));
  fs::create_directories(JoinPath(ns_.dir, "many"));
  // One byte each makes about 2 KB in all, so the number of files breaks the budget, not their
  // size. Lying in a subdirectory does not exempt them.
  for (int i = 0; i < 2001; ++i) WriteAll(JoinPath(ns_.dir, "many/" + std::to_string(i)), "x");
  EXPECT_EQ(ns_.ApplyBatch(Background(), {BatchChange{Memory{.name = "b", .body = "b"}}}).Message(),
            "memory batch store exceeds staging budget");
}

TEST_F(BatchTest, UserChangesApplyOncePerRequest) {
  // A user change may pin a fact, which ApplyBatch refuses as automatic.
  BatchChange change{Memory{.name = "u", .activation = "pinned", .body = "mine"}};
  Result<Memory> first = ns_.ApplyUserChange(Background(), "req-1", "digest-a", change);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->revision, 1);
  const std::map<std::string, std::string> after_first = Tree(ns_.dir);
  EXPECT_THAT(after_first.at(".team-receipts.json"),
              HasSubstr("{\"SchemaVersion\":1,\"Receipts\":[{\"Key\":\"req-1\""));

  Result<Memory> replay = ns_.ApplyUserChange(Background(), "req-1", "digest-a", change);
  ASSERT_TRUE(replay.ok());
  // The replay returns the recorded result, times included, and the tree shows that neither the
  // fact nor the receipts were written again.
  EXPECT_EQ(*replay, *first);
  EXPECT_EQ(Tree(ns_.dir), after_first);

  // The change itself is the same; the differing digest alone makes this a reuse of the id.
  Result<Memory> reused = ns_.ApplyUserChange(Background(), "req-1", "digest-b", change);
  ASSERT_FALSE(reused.ok());
  EXPECT_TRUE(Is(reused.error(), kErrRequestIDReused));
  EXPECT_EQ(reused.error().Message(), "memory request id reused with different content");
  // An id of 201 characters gets the same error as an empty digest, so the message covers too long
  // as well as missing.
  EXPECT_EQ(ns_.ApplyUserChange(Background(), std::string(201, 'r'), "d", change).error().Message(),
            "memory request id and digest required");
  EXPECT_EQ(ns_.ApplyUserChange(Background(), "r", "", change).error().Message(),
            "memory request id and digest required");
}

TEST_F(BatchTest, ReceiptsKeepTheLast512) {
  // The receipts file is written by hand before any save, so its directory must exist already.
  ASSERT_TRUE(makeStoreDir(ns_.dir).ok());
  std::string receipts = "{\"SchemaVersion\":1,\"Receipts\":[";
  for (int i = 0; i < 512; ++i) {
    if (i > 0) receipts += ",";
    receipts += "{\"Key\":\"id-" + std::to_string(i) + "\",\"Digest\":\"d\",\"Result\":{\"Name\":\"x\"}}";
  }
  WriteAll(JoinPath(ns_.dir, ".team-receipts.json"), receipts + "]}");
  // This is receipt number 513, so the oldest, "id-0", drops out.
  ASSERT_TRUE(ns_.ApplyUserChange(Background(), "id-512", "d", BatchChange{Memory{.name = "n", .body = "b"}}).ok());
  const std::string now = ReadAll(JoinPath(ns_.dir, ".team-receipts.json"));
  EXPECT_THAT(now, ::testing::Not(HasSubstr("\"Key\":\"id-0\"")));
  // The closing quote belongs to the pattern; without it "id-10" would match too.
  EXPECT_THAT(now, HasSubstr("\"Key\":\"id-1\""));
  EXPECT_THAT(now, HasSubstr("\"Key\":\"id-512\""));
  // The dropped request id is new again.
  Result<Memory> again =
      ns_.ApplyUserChange(Background(), "id-0", "other", BatchChange{Memory{.name = "m", .body = "b"}});
  // With the old receipt still present, the digest "other" against the stored "d" would give
  // kErrRequestIDReused.
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->name, "m");
}

}  // namespace
}  // namespace tw::memory

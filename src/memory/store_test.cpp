/*
 * Exercises the memory store against real files in a fresh temporary directory and compares file
 * contents and error texts exactly. In the fixture tests a save leaves a fact file, a line in
 * MEMORY.md and, on an update, the former text under .revisions; the tests read these back from
 * disk or through Read, ListAll, Revisions and Restore. Other tests call the helpers for slugs,
 * freshness, rendering, paths and index lines directly. The fixture's clock stands still until a
 * test advances it, so times can be compared exactly. The last test runs this program again as
 * child processes that share one store.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace internal;

// Pins the format on disk. The name is slugged for the file, and fields left out get their
// defaults: type and scope project, activation relevant, volatility stable. The clock has not
// moved, so both times are the fixture's start time.
TEST_F(MemoryTest, FirstSaveWritesTheFactFileAndTheIndexExactly) {
  Result<SaveResult> r = store_.SaveWithOptions({}, Memory{.name = "Deploy notes", .body = "x"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The project store lies under the SHA-256 of the whole workspace path, so two workspaces that
  // share only their last path component get separate stores.
  const std::string want_path = JoinPath(state_, "projects", "@" + Sha256Hex(work_), "memory", "deploy-notes.md");
  EXPECT_EQ(r->path, want_path);
  const std::string id = r->memory.id;
  // Four characters of "mem-" plus 32 more.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(HasPrefix(id, "mem-"));
  EXPECT_EQ(ReadAll(want_path), "---\nid: " + id +
                                    "\nrevision: 1\n"
                                    "created_at: 2026-03-01T10:00:00.5Z\n"
                                    "updated_at: 2026-03-01T10:00:00.5Z\n"
                                    "name: deploy-notes\n"
                                    "description: \"\"\n"
                                    "activation: relevant\n"
                                    "volatility: stable\n"
                                    "metadata:\n"
                                    "  type: project\n"
                                    "  scope: project\n"
                                    "---\n\nx\n");
  // The label comes from the slug, with its hyphen shown as a space, since no title was given. An
  // empty description still leaves the space after the closing bracket of the tag.
  EXPECT_EQ(ReadAll(JoinPath(store_.dir, "MEMORY.md")),
            "# Memory\n\n- [deploy notes](deploy-notes.md) \xE2\x80\x94 [project/project] \n");
  // Reading it back gives the record as saved.
  std::optional<Memory> back = store_.Read("deploy-notes");
  // The optional is dereferenced next, so an empty one has to end the test here.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r->memory);
  // The state home and the directories above the store are private.
  struct stat st;
  ASSERT_EQ(::stat(JoinPath(state_, "projects").c_str(), &st), 0);
  // The mask drops the file type bits. With 0700 on this parent, other users cannot reach the
  // store below it, although the store directory itself has mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store_.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Saving under a name that exists is an update: the id and creation time stay, the revision goes
// from 1 to 2, and the replaced text moves to the revisions directory.
TEST_F(MemoryTest, UpdateKeepsIdCreationIndexPlaceAndARevision) {
  ASSERT_TRUE(store_.Save(Memory{.name = "Deploy notes", .body = "x"}).ok());
  const std::string dir = store_.dir;
  // Kept so that the archived revision can be compared with it byte for byte.
  const std::string first = ReadAll(JoinPath(dir, "deploy-notes.md"));
  ASSERT_TRUE(store_.Save(Memory{.name = "other", .body = "y"}).ok());
  // A person's lines in the index stay where they are.
  std::string index = ReadAll(JoinPath(dir, "MEMORY.md"));
  // The index gets CRLF line ends, a free line above the header and a link to a .txt file, which
  // is no fact line. The update has to keep these lines in their places and the order of the
  // facts, and it writes the whole index back with plain newlines.
  WriteAll(JoinPath(dir, "MEMORY.md"), "My notes\r\n" + ReplaceAll(index, "\n", "\r\n") + "- [x](notes.txt) — y\n");
  // Without this step updated_at would equal created_at and the comparison below would fail.
  clock_.Advance(std::chrono::seconds(5));
  Result<SaveResult> r = store_.SaveWithOptions({}, Memory{.name = "Deploy notes", .description = "d", .body = "x2"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->memory.revision, 2);
  ASSERT_TRUE(r->previous);
  EXPECT_EQ(r->memory.id, r->previous->id);
  EXPECT_EQ(r->memory.created_at, r->previous->created_at);
  EXPECT_GT(r->memory.updated_at, r->memory.created_at);
  // An archived revision is named by the number it had, padded to nine digits, and lies in a
  // directory named by the fact's id, so a rename does not part a fact from its history.
  EXPECT_EQ(ReadAll(JoinPath(dir, ".revisions", r->memory.id, "000000001.md")), first);
  EXPECT_EQ(ReadAll(JoinPath(dir, "MEMORY.md")),
            "My notes\n# Memory\n\n- [deploy notes](deploy-notes.md) \xE2\x80\x94 [project/project] d\n"
            "- [other](other.md) \xE2\x80\x94 [project/project] \n- [x](notes.txt) — y\n");
  // Only replaced revisions are listed; the current one, number 2, is not among them.
  std::vector<Memory> revs = store_.Revisions("deploy-notes");
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].revision, 1);
}

// The tag in an index line gives scope, then type, then "pinned". A relevant fact has no third
// word, as the first test shows.
TEST_F(MemoryTest, PinnedGlobalIndexLine) {
  Result<SaveResult> r = store_.SaveWithOptions({}, Memory{.name = "preferred-editor",
                                                           .title = "Preferred editor",
                                                           .description = "Uses helix",
                                                           .type = "user",
                                                           .scope = "global",
                                                           .activation = "pinned",
                                                           .body = "helix"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The scope alone sends the file to the global directory; the caller names no path.
  EXPECT_EQ(Dir(r->path), store_.global_dir);
  EXPECT_EQ(renderIndexLine("preferred-editor", r->memory),
            "- [Preferred editor](preferred-editor.md) \xE2\x80\x94 [global/user pinned] Uses helix");
  EXPECT_THAT(ReadAll(JoinPath(store_.global_dir, "MEMORY.md")),
              HasSubstr("- [Preferred editor](preferred-editor.md) \xE2\x80\x94 [global/user pinned] Uses helix\n"));
}

// A refused save reports an exact message and, where the file is compared, leaves it as it was.
TEST_F(MemoryTest, Refusals) {
  // Three saves under one name bring the fact to revision 3, so the expectation of 2 below is one
  // behind.
  ASSERT_TRUE(store_.Save(Memory{.name = "a", .body = "1"}).ok());
  ASSERT_TRUE(store_.Save(Memory{.name = "a", .body = "2"}).ok());
  ASSERT_TRUE(store_.Save(Memory{.name = "a", .body = "3"}).ok());
  // The number counts only together with the flag. A caller that read revision 2 must not
  // overwrite the change that made revision 3.
  SaveOptions expect2{.expected_revision = 2, .require_expected_revision = true};
  Result<SaveResult> conflict = store_.SaveWithOptions(expect2, Memory{.name = "a", .body = "4"});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().Message(), "memory revision conflict: expected 2, found 3");

  // Taken after the conflict, so the comparison below covers the create-only attempt alone.
  const std::string before = ReadAll(JoinPath(store_.dir, "a.md"));
  Result<SaveResult> create = store_.SaveWithOptions({.require_create = true}, Memory{.name = "a", .body = "new"});
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error().Message(), "memory \"a\" already exists; automatic writes are create-only");
  EXPECT_EQ(ReadAll(JoinPath(store_.dir, "a.md")), before);

  // Pairs a save that must fail with the whole text of its error.
  struct Case {
    Memory m;
    std::string want;
  };
  // In order: a name whose slug is empty, no name and no id, an id that no fact has, and a
  // reference whose scope prefix contradicts the scope field. The last is refused rather than
  // letting either scope win.
  const std::vector<Case> cases = {
      {Memory{.name = "!!!", .body = "b"}, "memory name needs at least one letter or digit"},
      {Memory{.body = "b"}, "memory needs a name"},
      {Memory{.id = "mem-nope", .body = "b"}, "memory id \"mem-nope\" not found"},
      {Memory{.name = "global/team-style", .scope = "project", .body = "b"},
       "memory reference scope \"global\" conflicts with explicit scope \"project\""},
  };
  for (const Case& c : cases) {
    Result<SaveResult> r = store_.SaveWithOptions({}, c.m);
    // Accessing the error needs a failed result, so a save that succeeds by mistake stops here and
    // prints the message that was expected.
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// The budget of 1500 is shared by both stores: p1 in the project and p2 in the global store add up
// to 1400 before p3 is tried.
TEST_F(MemoryTest, PinnedBudgetCountsCodePointsAndNotTheOldBody) {
  // 1400 characters of pinned guidance, two-byte characters included.
  ASSERT_TRUE(store_.Save(Memory{.name = "p1", .activation = "pinned", .body = std::string(700, 'a')}).ok());
  // Each of the 700 characters takes two bytes. Counted in bytes, p1 and p2 would make 700 + 1400
  // = 2100, and the save of p2 would already fail.
  std::string wide;
  for (int i = 0; i < 700; ++i) wide += "\xC3\xA9";
  ASSERT_TRUE(store_.Save(Memory{.name = "p2", .scope = "global", .activation = "pinned", .body = wide}).ok());
  // 1400 + 101 = 1501, one over the budget.
  Result<SaveResult> over =
      store_.SaveWithOptions({}, Memory{.name = "p3", .activation = "pinned", .body = std::string(101, 'b')});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "pinning this fact would put pinned guidance at 1501 chars, over the 1500 budget: rules that must always "
            "hold belong in TARNWICK.md/AGENTS.md instructions; unpin or consolidate existing pinned facts first");
  // The budget is checked before anything is written, so a refusal leaves no file behind.
  EXPECT_FALSE(fs::exists(JoinPath(store_.dir, "p3.md")));
  // 1400 + 100 = 1500 is still allowed: the limit itself is inclusive. The save after this one
  // passes only if the old 100 are taken off before the new 100 are added.
  ASSERT_TRUE(store_.Save(Memory{.name = "p3", .activation = "pinned", .body = std::string(100, 'b')}).ok());
  // Re-saving a pinned fact replaces its own share.
  EXPECT_TRUE(store_.Save(Memory{.name = "p3", .activation = "pinned", .body = std::string(100, 'c')}).ok());
}

// A subject key has one holder in each store. Keys are compared after normalising, so
// "User.Editor" and "user.editor" are the same subject.
TEST_F(MemoryTest, OneFactPerSubjectKeyPerStore) {
  Result<SaveResult> holder =
      store_.SaveWithOptions({}, Memory{.name = "editor", .description = "helix", .subject_key = "User.Editor"});
  ASSERT_TRUE(holder.ok());
  EXPECT_EQ(holder->memory.subject_key, "user.editor");
  Result<SaveResult> second = store_.SaveWithOptions({}, Memory{.name = "editor2", .subject_key = "user.editor"});
  ASSERT_FALSE(second.ok());
  // The error carries the holder's id, revision and current description, which is what a caller
  // needs to update that fact instead.
  EXPECT_EQ(second.error().Message(), "subject \"user.editor\" is already tracked by memory id=" + holder->memory.id +
                                          " revision=1 name=editor (current: helix); if this is the new value of "
                                          "the same fact, update that id instead of creating a second one");
  // The same key is free in the global store, because the rule holds for each store apart.
  EXPECT_TRUE(store_.Save(Memory{.name = "editor2", .scope = "global", .subject_key = "user.editor"}).ok());
  // An update by id needs neither name nor key, and the holder does not collide with itself.
  EXPECT_TRUE(store_.Save(Memory{.id = holder->memory.id, .description = "vim"}).ok());
}

// Follows one id through four revisions: created as "old", renamed to "new", moved to the global
// store, then restored. The id ties them together while name and directory change.
TEST_F(MemoryTest, RenameMoveAndRestoreKeepHistory) {
  Result<SaveResult> a = store_.SaveWithOptions({}, Memory{.name = "old", .body = "v1"});
  ASSERT_TRUE(a.ok());
  Result<SaveResult> renamed = store_.SaveWithOptions({}, Memory{.id = a->memory.id, .name = "new", .body = "v2"});
  ASSERT_TRUE(renamed.ok()) << renamed.error().Message();
  EXPECT_FALSE(fs::exists(JoinPath(store_.dir, "old.md")));
  // The link target is searched for, not the bare word, so other text in the index cannot upset
  // the check.
  EXPECT_THAT(ReadAll(JoinPath(store_.dir, "MEMORY.md")), ::testing::Not(HasSubstr("(old.md)")));
  ASSERT_TRUE(renamed->previous);
  EXPECT_EQ(renamed->previous->name, "old");
  // Only the scope is given along with the body; the name "new" is carried over from the stored
  // fact.
  Result<SaveResult> moved = store_.SaveWithOptions({}, Memory{.id = a->memory.id, .scope = "global", .body = "v3"});
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(Dir(moved->path), store_.global_dir);
  EXPECT_FALSE(fs::exists(JoinPath(store_.dir, "new.md")));

  // A restore goes forward: the content of revision 1 is saved as a new revision 4, with its old
  // name, and revisions 2 and 3 are not rolled back.
  Result<SaveResult> restored = store_.Restore("new", 1);
  ASSERT_TRUE(restored.ok()) << restored.error().Message();
  EXPECT_EQ(restored->memory.revision, 4);
  EXPECT_EQ(restored->memory.body, "v1");
  EXPECT_EQ(restored->memory.name, "old");
  // Restoring the revision that is already current succeeds and changes nothing, so the number
  // stays 4.
  Result<SaveResult> same = store_.Restore("old", 4);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->memory.revision, 4);
  Result<SaveResult> missing = store_.Restore("old", 9);
  ASSERT_FALSE(missing.ok());
  // The message names the id even though the caller passed a name.
  EXPECT_EQ(missing.error().Message(), "memory \"" + a->memory.id + "\" revision 9 not found");
}

// A file that does not parse as a fact is skipped by listings and reads, and no save may replace
// it, since it may be a person's own note.
TEST_F(MemoryTest, BadFilesAreListedNowhereAndNeverTouched) {
  ASSERT_TRUE(store_.Save(Memory{.name = "good", .body = "g"}).ok());
  const std::string dir = store_.dir;
  // Each entry breaks one thing: no id, revision 0, an unknown scope, a type key the store does
  // not take, and no front matter at all.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"noid.md", "---\nrevision: 1\nmetadata:\n  scope: project\n---\nx\n"},
      {"rev0.md", "---\nid: mem-1\nrevision: 0\nmetadata:\n  scope: project\n---\nx\n"},
      {"team.md", "---\nid: mem-2\nrevision: 1\nmetadata:\n  scope: team\n---\nx\n"},
      {"typed.md", "---\nid: mem-3\nrevision: 1\nfact_type: x\nscope: project\n---\nx\n"},
      {"plain.md", "just a note\n"},
  };
  for (const auto& [name, text] : bad) WriteAll(JoinPath(dir, name), text);
  // A FIFO and a huge file neither hang a listing nor are read whole.
  ASSERT_EQ(::mkfifo(JoinPath(dir, "fifo.md").c_str(), 0644), 0);
  {
    // The inner block closes the stream, so the data has reached the file before the listing.
    std::ofstream big(JoinPath(dir, "big.md"));
    big << "---\nid: mem-big\nrevision: 1\nmetadata:\n  scope: project\n---\n";
    // Seeking to 50 << 20 = 52428800 and writing one byte makes a file of just over 50 MiB, sparse
    // where the file system allows it. Its header is well formed, so size is what keeps it out of
    // the listing.
    big.seekp(50 << 20);
    big << "x";
  }
  // Good, five bad files, the FIFO and the huge file all end in .md; one fact is left.
  std::vector<Memory> all = store_.ListAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "good");
  for (const auto& [name, text] : bad) EXPECT_FALSE(store_.Read(TrimSuffix(name, ".md"))) << name;
  // Saving over a name whose file is no fact leaves the file as it is.
  Result<SaveResult> over = store_.SaveWithOptions({}, Memory{.name = "plain", .body = "mine"});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "memory name \"plain\" is taken by a file that is no valid memory");
  // Checked after the listing, the reads and the refused save, so it covers all three.
  for (const auto& [name, text] : bad) EXPECT_EQ(ReadAll(JoinPath(dir, name)), text) << name;
}

// Reads a hand-written file with type and scope at the top level instead of under metadata. Values
// are trimmed and lower-cased, and the unknown type "note" falls back to project.
TEST_F(MemoryTest, ReadsTopLevelTypeAndScopeAndFileTimes) {
  const std::string dir = store_.dir;
  // No save has run yet, so the store directory has to be made before a file can be written into
  // it.
  ASSERT_TRUE(makeStoreDir(dir).ok());
  WriteAll(JoinPath(dir, "flat.md"),
           "---\nid: mem-flat\nrevision: 3\ntype: note\nscope: Project\nactivation: ' PINNED '\n---\n\n  body  \n");
  std::optional<Memory> m = store_.Read("flat");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "project");
  EXPECT_EQ(m->scope, "project");
  EXPECT_EQ(m->activation, "pinned");
  EXPECT_EQ(m->body, "body");
  // The file has no name field, so the name comes from the file name.
  EXPECT_EQ(m->name, "flat");
  // With neither time in the front matter both are taken from the file's own time, hence equal and
  // not zero.
  EXPECT_FALSE(m->created_at.IsZero());
  EXPECT_EQ(m->created_at, m->updated_at);
}

// A listing reuses what it parsed of an unchanged file; every kind of change
// of a file is seen by the next listing.
TEST_F(MemoryTest, ListingsSeeEveryChangeOfTheFiles) {
  // Each name says what will happen to its file below; "kept" is the control that must come
  // through unchanged.
  for (const char* name : {"kept", "edited", "renamed", "removed"}) {
    ASSERT_TRUE(store_.Save(Memory{.name = name, .body = std::string(name) + " body"}).ok());
  }
  // Each call makes a new listing, so any reuse between two calls happens inside the store.
  auto bodies = [&] {
    std::vector<std::string> out;
    for (const Memory& m : store_.ListAll()) out.push_back(m.name + ": " + m.body);
    return out;
  };
  // The files count as settled: this listing keeps what it parsed.
  FakeClock later(RealClock().Now() + std::chrono::seconds(10));
  SetClockForTest(&later);
  ASSERT_THAT(bodies(),
              ElementsAre("edited: edited body", "kept: kept body", "removed: removed body", "renamed: renamed body"));
  const std::string edited = JoinPath(store_.dir, "edited.md");
  const std::string text = ReadAll(edited);
  // Rewritten in place with a longer text, so the size differs as well.
  WriteAll(edited, ReplaceAll(text, "edited body", "edited body, longer"));
  const std::string renamed = JoinPath(store_.dir, "renamed.md");
  // The replacement has the same length as the original and arrives by rename, so size alone would
  // not show the change.
  WriteAll(renamed + ".new", ReplaceAll(ReadAll(renamed), "renamed body", "renamed BODY"));
  ASSERT_EQ(::rename((renamed + ".new").c_str(), renamed.c_str()), 0);
  ASSERT_EQ(::unlink(JoinPath(store_.dir, "removed.md").c_str()), 0);
  ASSERT_TRUE(store_.Save(Memory{.name = "added", .body = "added body"}).ok());
  EXPECT_THAT(bodies(), ElementsAre("added: added body", "edited: edited body, longer", "kept: kept body",
                                    "renamed: renamed BODY"));

  // A file changed within a second of its read is read again, even when it
  // is rewritten in place with text of the same length at once.
  FakeClock now(RealClock().Now());
  SetClockForTest(&now);
  ASSERT_TRUE(store_.Save(Memory{.name = "fresh", .body = "fresh body"}).ok());
  ASSERT_THAT(bodies(), ::testing::Contains("fresh: fresh body"));
  const std::string fresh = JoinPath(store_.dir, "fresh.md");
  WriteAll(fresh, ReplaceAll(ReadAll(fresh), "fresh body", "FRESH BODY"));
  EXPECT_THAT(bodies(), ::testing::Contains("fresh: FRESH BODY"));
  WriteAll(fresh, ReplaceAll(ReadAll(fresh), "FRESH BODY", "fresh Body"));
  EXPECT_THAT(bodies(), ::testing::Contains("fresh: fresh Body"));
}

// Covers the pure text and time rules, which need neither a store nor files.
TEST(MemoryNames, SlugsNormalisersAndFreshness) {
  EXPECT_EQ(Slug("Hello, World!"), "hello-world");
  // Letters outside ASCII are kept, so names in other scripts still give usable slugs.
  EXPECT_EQ(Slug("  Café au lait  "), "café-au-lait");
  EXPECT_EQ(Slug("!!!"), "");
  EXPECT_EQ(Slug("日本語 メモ"), "日本語-メモ");
  // The two names are 300 bytes long and share their first 240. A slug may have 252 bytes, which
  // with ".md" makes 255, a common file name limit, and shortening must still keep the two apart.
  const std::string long_a = std::string(240, 'a') + std::string(60, 'b');
  const std::string long_b = std::string(240, 'a') + std::string(60, 'c');
  EXPECT_LE(Slug(long_a).size(), 252u);
  EXPECT_NE(Slug(long_a), Slug(long_b));
  EXPECT_EQ(NormalizeSubjectKey("User.Preferred Editor"), "user.preferred_editor");
  // Empty parts between dots disappear, at the ends as well as in the middle.
  EXPECT_EQ(NormalizeSubjectKey("..a..b.."), "a.b");
  EXPECT_EQ(NormalizeType("note"), "project");
  // An unknown activation gives an empty string, so a caller can refuse it; ResolveActivation then
  // turns an empty one into the default.
  EXPECT_EQ(NormalizeActivation("sometimes"), "");
  EXPECT_EQ(ResolveActivation(""), "relevant");

  const Time now = *Time::ParseRFC3339("2026-03-01T00:00:00Z");
  // Builds a fact of the given age and rates it at a fixed now.
  auto age = [&](std::string vol, Duration d) {
    Memory m;
    m.volatility = std::move(vol);
    m.updated_at = now.Add(-d);
    return FreshnessFor(m, now);
  };
  using std::chrono::hours;
  const Duration day = hours(24);
  // Limits are inclusive: a volatile fact is fresh up to exactly seven days, and one tick of
  // Duration more makes it current.
  EXPECT_EQ(age("volatile", 7 * day), "fresh");
  EXPECT_EQ(age("volatile", 7 * day + Duration(1)), "current");
  EXPECT_EQ(age("volatile", 30 * day), "current");
  EXPECT_EQ(age("volatile", 31 * day), "stale");
  // No volatility counts as stable, whose limits lie much further out than those of volatile.
  EXPECT_EQ(age("", 90 * day), "fresh");
  EXPECT_EQ(age("stable", 91 * day), "current");
  EXPECT_EQ(age("stable", 366 * day), "stale");
  EXPECT_EQ(age("evergreen", 3650 * day), "fresh");
  Memory expired;
  // Expiry wins over age: this fact was updated this very moment but expired one tick ago.
  expired.expires_at = now.Add(-Duration(1));
  expired.updated_at = now;
  EXPECT_EQ(FreshnessFor(expired, now), "expired");
  Memory future;
  // An update time ahead of now is not taken as fresh.
  future.updated_at = now.Add(day);
  EXPECT_EQ(FreshnessFor(future, now), "current");
  Memory verified;
  verified.updated_at = now.Add(-400 * day);
  // A later verification renews the clock: the age is one day, not 400.
  verified.last_verified_at = now.Add(-day);
  EXPECT_EQ(FreshnessFor(verified, now), "fresh");
}

TEST(MemoryFile, EveryValueReadsBackThroughTheYamlReader) {
  // Strings that YAML could read as something else when unquoted: booleans, numbers, null,
  // comments, flow brackets, anchors, aliases, tags and block markers. The last is split into two
  // literals because a hex escape would otherwise take the b of "bom" as a further digit.
  const std::vector<std::string> values = {"plain",
                                           "a: b",
                                           "#x",
                                           "x #y",
                                           "'q'",
                                           "\"dq\"",
                                           "yes",
                                           "No",
                                           "123",
                                           "-1",
                                           ".5",
                                           "+3",
                                           "1e3",
                                           "a\\b",
                                           "tab\tx",
                                           "日本語",
                                           "null",
                                           "~",
                                           "[x]",
                                           "{x}",
                                           "x:",
                                           "&a",
                                           "*a",
                                           "!tag",
                                           "|",
                                           ">",
                                           "%",
                                           "@",
                                           "`",
                                           "a\u2028b",
                                           "a\x01b",
                                           "- item",
                                           "?",
                                           "a,b",
                                           "2026",
                                           "true",
                                           "mem-1",
                                           "a'b\"c",
                                           "\xEF\xBB\xBF"
                                           "bom"};
  for (const std::string& v : values) {
    // The same value goes into several fields at once, and the subject key stays empty so that key
    // rules play no part.
    Memory m{
        .id = v, .revision = 1, .title = v, .description = v, .scope = "project", .subject_key = "", .keywords = v};
    const std::string text = render("slug", m);
    std::optional<Memory> back = parseMemory(text, "slug.md");
    ASSERT_TRUE(back) << v << "\n" << text;
    EXPECT_EQ(back->id, v) << text;
    // Titles and descriptions are written as one line, so they compare with OneLine(v), while the
    // id has to come back exactly.
    EXPECT_EQ(back->title, OneLine(v)) << text;
    EXPECT_EQ(back->description, OneLine(v)) << text;
  }
}

TEST(MemoryPaths, SafeJoinAndReferences) {
  EXPECT_EQ(safeJoin("", "a.md").error().Message(), "memory store unavailable (no user config dir)");
  // Climbing out, an absolute path, an empty path, and a path that goes down one level and then up
  // two.
  for (const char* bad : {"../x.md", "/etc/passwd", "", "a/../../x"}) {
    Result<std::string> r = safeJoin("/s", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("memory path escapes store: ") + bad);
  }
  EXPECT_EQ(*safeJoin("/s", "a/b.md"), "/s/a/b.md");
  // Spaces round the reference and the ".md" ending are dropped, and the rest is slugged.
  Reference q = parseMemoryReference(" global/Team Style.md ");
  EXPECT_TRUE(q.qualified);
  EXPECT_EQ(q.scope, "global");
  EXPECT_EQ(q.slug, "team-style");
  // A scope prefix counts only before a single name. With a second slash the whole text is
  // slugged, prefix included.
  Reference u = parseMemoryReference("project/a/b");
  EXPECT_FALSE(u.qualified);
  EXPECT_EQ(u.slug, "project-a-b");
}

TEST(MemoryIndex, LineShapes) {
  // Gives the fact name that an index line must yield; nullopt marks a line the store has to treat
  // as foreign and leave alone.
  struct Case {
    std::string line;
    std::optional<std::string> name;
  };
  // A fact line is a "-" item with a non-empty label, a link to a .md file and an em dash after
  // it; indentation is allowed. In the second case "](b)" is no such link, so the label runs on to
  // "](c.md)".
  const std::vector<Case> cases = {
      {"- [a](b.md) \xE2\x80\x94 c", "b"},
      {"  - [a](b) x](c.md)\xE2\x80\x94 z", "c"},
      {"- [x](notes.txt) \xE2\x80\x94 y", std::nullopt},
      {"* [x](y.md) \xE2\x80\x94 z", std::nullopt},
      {"- [](y.md) \xE2\x80\x94 z", std::nullopt},
      {"- [x](y.md) - z", std::nullopt},
      // Escaped brackets belong to the title; a line written before titles
      // were escaped still reads.
      {"- [notes\\](other.md) \xE2\x80\x94 see](fact.md) \xE2\x80\x94 [project/project] ", "fact"},
      {"- [a\\\\](b.md) \xE2\x80\x94 c", "b"},
      {"- [a\\](b.md) \xE2\x80\x94 c", "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(indexLineName(c.line), c.name) << c.line;
  // Removing the only line of an index created by the store leaves its header.
  EXPECT_EQ(rewriteIndex("# Memory\n\n- [a](a.md) \xE2\x80\x94 [project/project] \n", {}), "# Memory\n");
  // Without the header there is nothing to keep, so the result is empty. The case below starts
  // from an empty index and gets the header, with the entries in name order.
  EXPECT_EQ(rewriteIndex("- [a](a.md) \xE2\x80\x94 [project/project] \n", {}), "");
  EXPECT_EQ(rewriteIndex("", {{"b", "B"}, {"a", "A"}}), "# Memory\n\nA\nB\n");
}

// A title that spells another fact's link takes over no line: its brackets
// are escaped, every line reads back as its own fact, and saving again keeps
// one line per fact.
TEST_F(MemoryTest, ATitleCannotTakeOverAnotherFactsIndexLine) {
  ASSERT_TRUE(store_.Save(Memory{.name = "other", .description = "real", .body = "o"}).ok());
  // Repeated saves would show a line that is added again, or one that replaces the line of
  // "other".
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    Result<SaveResult> r = store_.SaveWithOptions(
        {}, Memory{.name = "fact", .title = "notes](other.md) \xE2\x80\x94 see", .description = "d", .body = "f"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  const std::string index = ReadAll(JoinPath(store_.dir, "MEMORY.md"));
  EXPECT_EQ(index,
            "# Memory\n\n- [other](other.md) \xE2\x80\x94 [project/project] real\n"
            "- [notes\\](other.md) \xE2\x80\x94 see](fact.md) \xE2\x80\x94 [project/project] d\n");
  std::vector<std::string> names;
  for (const std::string& line : Split(index, "\n")) {
    // The header and blank lines yield no name, so the list holds fact lines only.
    if (std::optional<std::string> name = indexLineName(line)) names.push_back(*name);
  }
  EXPECT_THAT(names, ElementsAre("other", "fact"));
  // Brackets and backslashes of any title come back as the line's own fact.
  for (std::string_view title : {"a]", "[b", "c\\", "d\\](x.md) \xE2\x80\x94 e", "]("}) {
    // The labels end in a backslash, open or close a bracket, or imitate a whole link; in each
    // case the real link at the end must win.
    EXPECT_EQ(indexLineName(renderIndexLine("s", Memory{.title = std::string(title)})), "s") << title;
  }
}

// A body's carriage returns survive the file: a write and a read give the
// body back, however often it is saved.
TEST_F(MemoryTest, BodiesKeepTheirCarriageReturns) {
  // Lone, doubled and tripled carriage returns, and bodies with and without CRLF line ends, so
  // that no run of them may be folded into a plain newline.
  const std::vector<std::string> bodies = {"-\r\r\n9", "a\r\nb", "a\r\r\r\nb", "a\rb", "x\r\n\r\ny", "plain\nlines"};
  for (const std::string& body : bodies) {
    Memory m{.id = "mem-1", .revision = 1, .scope = "project", .body = body};
    // First the format alone, without a store: render and parse must be inverse for the body.
    std::optional<Memory> back = parseMemory(render("s", m), "s.md");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, body) << ::testing::PrintToString(body);
    for (int i = 0; i < 3; ++i) {
      clock_.Advance(std::chrono::seconds(1));
      // The first round saves the original and later rounds save what was read back, so any loss
      // or growth on each pass would add up.
      ASSERT_TRUE(store_.Save(Memory{.name = "cr", .body = i == 0 ? body : store_.Read("cr")->body}).ok());
    }
    EXPECT_EQ(store_.Read("cr")->body, body) << ::testing::PrintToString(body);
  }
}

// A project fact overrides a global one with the same subject key, even though the project fact is
// not pinned itself.
TEST_F(MemoryTest, PinnedGuidanceForProjectDropsOverriddenGlobals) {
  ASSERT_TRUE(
      store_
          .Save(Memory{.name = "g", .scope = "global", .activation = "pinned", .subject_key = "x.y", .body = "global"})
          .ok());
  ASSERT_TRUE(store_.Save(Memory{.name = "p", .subject_key = "x.y", .body = "project"}).ok());
  // A pinned fact without a body has no guidance to give, so it is left out of the counts below
  // but still listed.
  ASSERT_TRUE(store_.Save(Memory{.name = "empty", .activation = "pinned"}).ok());
  EXPECT_EQ(store_.PinnedGuidance().size(), 1u);
  EXPECT_TRUE(store_.PinnedGuidanceForProject().empty());
  EXPECT_EQ(store_.ListAll().size(), 3u);
}

// Two processes save into one store at the same time; the lock files beside
// the store directories keep every index entry.
TW_TEST_HELPER(SaveMany) {
  // The arguments are the project directory, the global directory and a name prefix that keeps the
  // children's facts apart.
  Store s{args.at(0), args.at(1)};
  for (int i = 0; i < 20; ++i) {
    // The exit code is all the parent sees, so one failed save fails the whole child.
    if (!s.Save(Memory{.name = args.at(2) + "-" + std::to_string(i), .body = "b"}).ok()) return 1;
  }
  return 0;
}

TEST_F(MemoryTest, ProcessesSharingAStoreLoseNoIndexLines) {
  std::vector<testing::ChildProcess> children;
  for (const char* who : {"left", "right", "middle"}) {
    // All children are started before the first wait, so that their saves overlap.
    children.push_back(testing::SpawnSelf("SaveMany", {store_.dir, store_.global_dir, who}));
  }
  for (auto& c : children) EXPECT_TRUE(c.Wait().success());
  const std::string index = ReadAll(JoinPath(store_.dir, "MEMORY.md"));
  // Three children with 20 facts each give 60 lines, plus the header and the blank line after it.
  // Trimming first keeps the final newline from adding an empty piece.
  EXPECT_EQ(Split(TrimSpace(index), "\n").size(), 2u + 60u) << index;
  EXPECT_EQ(store_.ListAll().size(), 60u);
  EXPECT_TRUE(fs::exists(lockPathFor(store_.dir)));
}

}  // namespace
}  // namespace tw::memory

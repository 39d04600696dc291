/*
 * Drives a checkpoint store against real files in a temporary workspace and checks what rewind,
 * undo, single-file revert, recovery and retention leave on disk. The usual path is to begin a
 * turn, write files between a before and an after capture, prepare a plan, commit it by its id,
 * then compare file contents, modes and the JSON manifest kept per transaction. Failures and
 * crashes come from a step hook that is set globally rather than on a store, so a test clears it
 * before going on. Opening a store again on the same two directories runs recovery, which is how
 * crash results are judged.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "base/json.h"
#include "checkpoint/store.h"
#include "gtest/gtest.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::checkpoint {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, the same as an empty file, so tests that
// care about absence ask fs::exists as well.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates in place, so an existing file keeps its permission bits; tests that edit content
// without wanting a mode change rely on this. The stream closes on return, so the bytes are
// written before a following capture reads the file.
void spit(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Returns 0 for a path that can't be examined. The mask drops the file type bits, so the result
// compares directly with values such as 0600.
uint32_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Parses the text twice, first as plain JSON and then as a manifest. A failure in either gives an
// empty string, which makes a comparison with a state name fail instead of hiding a damaged file.
std::string stateOf(const std::string& manifest) {
  json::Value v;
  if (json::UnmarshalInto(slurp(manifest), v)) return "";
  TransactionManifest m;
  if (json::UnmarshalInto(slurp(manifest), m)) return "";
  return m.state;
}

// The parse error is dropped, so a caller learns of a bad manifest through the fields it checks
// afterwards.
TransactionManifest manifestOf(const std::string& path) {
  TransactionManifest m;
  (void)json::UnmarshalInto(slurp(path), m);
  return m;
}

// Injects a failure at the n-th transaction step (1-based) of one kind.
struct FailAt {
  std::string kind;
  int n;
  int seen = 0;
};

// Gives each test its own workspace, checkpoint and scratch directories. The checkpoint directory
// is not created here; a store is opened on a path that does not exist yet.
class RewindTest : public ::testing::Test {
 public:
  void SetUp() override {
    ws_ = tmp_.Join("ws");
    cp_ = tmp_.Join("cp");
    scratch_ = tmp_.Join("scratch");
    fs::create_directories(ws_);
    fs::create_directories(scratch_);
    // Kept as an optional so that TearDown can tell an unset variable from an empty one. Pointing
    // TMPDIR at a sibling of the workspace keeps temporary files out of the directory walks that
    // look for leftovers.
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    ::setenv("TMPDIR", scratch_.c_str(), 1);
  }
  void TearDown() override {
    // Hooks capture locals of the test body by reference. A failed ASSERT returns before the
    // body's own reset, so without this a later test could call into a dead stack frame.
    internal::SetTransactionStepHook(nullptr);
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Plain concatenation with a slash, so rel must be relative to the workspace.
  std::string w(std::string_view rel) const { return ws_ + "/" + std::string(rel); }

  // A tool write of the current turn, captured before and after.
  void toolWrite(Store& s, const std::string& rel, std::optional<std::string> data, uint32_t mode = 0) {
    // The first capture records the state a rewind restores, the second the state the session
    // owns; a write outside this pair counts as the user's. No data means deletion, and mode 0
    // leaves the permissions as they are.
    s.CaptureBefore(rel, {});
    if (data) {
      spit(w(rel), *data);
      if (mode) ::chmod(w(rel).c_str(), mode);
    } else {
      fs::remove(w(rel));
    }
    s.CaptureAfter(rel, {});
  }

  // Turn 0 modifies a.txt (0600 before) and creates new.txt.
  std::shared_ptr<Store> standardTurn() {
    // Written before the store opens, so "before\n" with mode 0600 is what turn 0 finds. The tool
    // write then changes both bytes and mode, which lets one file prove that both are restored.
    spit(w("a.txt"), "before\n");
    ::chmod(w("a.txt").c_str(), 0600);
    auto s = New(cp_, ws_);
    s->Begin(0, "p", 0, "t0");
    toolWrite(*s, "a.txt", "after\n", 0644);
    toolWrite(*s, "new.txt", "fresh\n");
    return s;
  }

  // Manifests are named after the transaction id. The result lies under cp_, so a test using
  // another checkpoint directory has to swap that prefix.
  std::string tx(const std::string& id) const { return cp_ + "/transactions/" + id + ".json"; }

  testing::TempDir tmp_;
  std::string ws_, cp_, scratch_;
  std::optional<std::string> old_tmpdir_;
};

// Covers two outcomes of a rewind in one commit: a changed file is written back with its old mode,
// and a file created in the turn is deleted.
TEST_F(RewindTest, FilesOnlyRewindCommits) {
  auto s = standardTurn();
  auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->can_files) << plan->disabled_reason;
  EXPECT_EQ(plan->coverage, "complete");
  EXPECT_EQ(plan->files, (std::vector<std::string>{"a.txt", "new.txt"}));
  auto [res, err] = s->CommitRewindWithForward(plan->plan_id, "", nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.ok);
  EXPECT_TRUE(res.undo_available);
  EXPECT_EQ(res.written, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(res.deleted, std::vector<std::string>{"new.txt"});
  EXPECT_EQ(slurp(w("a.txt")), "before\n");
  EXPECT_EQ(modeOf(w("a.txt")), 0600u);
  EXPECT_FALSE(fs::exists(w("new.txt")));
  EXPECT_EQ(stateOf(tx(res.transaction_id)), "committed");
  // The backup sits beside its target under a name built from the file name, the transaction id
  // and the target's index, here 0 for a.txt. It is still there after the commit.
  EXPECT_TRUE(fs::exists(w(".a.txt.tarnwick-" + res.transaction_id + "-0.bak")));
  EXPECT_EQ(s->LastUndoTransactionID(), res.transaction_id);
  // stateOf would accept any JSON layout; searching the raw text also pins the space after the
  // colon in the stored form.
  std::string text = slurp(tx(res.transaction_id));
  EXPECT_NE(text.find("\"state\": \"committed\""), std::string::npos) << text;

  // The same plan again.
  auto [again, err2] = s->CommitRewindWithForward(plan->plan_id, "", nullptr);
  // A commit uses up its plan. The returned error quotes the plan id, while the error field of the
  // result carries the shorter text.
  EXPECT_EQ(err2.Message(), "unknown or expired plan \"" + plan->plan_id + "\"");
  EXPECT_EQ(again.error, "unknown or expired plan");
}

TEST_F(RewindTest, BinaryThatLooksLikeUtf16ComesBackByteForByte) {
  // The explicit length of 10 matters because of the embedded zero bytes; without it the string
  // would end after the first byte. Read as little-endian UTF-16, the pair 00 d8 is a high
  // surrogate with no low one after it, so treating the content as text could change it.
  std::string bin("\x41\x00\x42\x00\x00\xd8\x43\x00\xff\xfe", 10);
  spit(w("b.bin"), bin);
  auto s = New(cp_, ws_);
  s->Begin(0, "p", 0, "");
  toolWrite(*s, "b.bin", "text");
  std::vector<std::string> written, deleted;
  // RestoreCode does the whole rewind in one call without a plan id and reports the paths through
  // the two pointers. A true Error means failure, hence ASSERT_FALSE.
  ASSERT_FALSE(s->RestoreCode(0, &written, &deleted));
  EXPECT_EQ(written, std::vector<std::string>{"b.bin"});
  EXPECT_EQ(slurp(w("b.bin")), bin);
}

TEST_F(RewindTest, ConflictsAndStalePlans) {
  auto s = standardTurn();
  spit(w("a.txt"), "user edit\n");
  auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan->can_files);
  EXPECT_EQ(plan->disabled_reason, "file conflicts detected");
  ASSERT_EQ(plan->conflicts.size(), 1u);
  const auto& c = plan->conflicts[0];
  EXPECT_EQ(c.path, "a.txt");
  EXPECT_EQ(c.reason, "manual_edit");
  // Three digests describe a conflict: the state to restore, the state the session last left, and
  // what is on disk now. The conflict exists because the third matches neither of the others.
  EXPECT_EQ(c.checkpoint_sha, Digest("before\n"));
  EXPECT_EQ(c.last_owned_sha, Digest("after\n"));
  EXPECT_EQ(c.current_sha, Digest("user edit\n"));
  auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
  EXPECT_EQ(err.Message(), "file conflicts detected");
  EXPECT_EQ(res.conflicts.size(), 1u);
  EXPECT_EQ(slurp(w("a.txt")), "user edit\n");

  // A tool write between preview and commit.
  spit(w("a.txt"), "after\n");
  // Putting the session's bytes back clears the conflict, since ownership is judged by the file's
  // state and not by who wrote it last. The mode is still 0644 because spit keeps it.
  plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  ASSERT_TRUE(plan->can_files);
  // Entering and leaving the barrier without touching a file is enough to make the plan stale, so
  // staleness does not depend on contents.
  ASSERT_FALSE(s->Barrier()->EnterWrite());
  s->Barrier()->ExitWrite();
  EXPECT_EQ(s->ValidatePlanSessionRevision(plan->plan_id, 0).Message(),
            "checkpoint ownership or workspace changed since preview");
  // The workspace is stale in both calls, yet revision 5 gets the conversation message: a revision
  // mismatch is reported ahead of a workspace change.
  EXPECT_EQ(s->ValidatePlanSessionRevision(plan->plan_id, 5).Message(), "conversation changed since preview");
  auto [r2, e2] = s->CommitRewind(plan->plan_id, nullptr);
  EXPECT_EQ(e2.Message(), "workspace changed since preview");
  ASSERT_EQ(r2.conflicts.size(), 1u);
  // The path is empty because the conflict concerns the whole plan rather than one file. The exact
  // text also pins that the digests are left out when there are none.
  EXPECT_EQ(json::Marshal(r2.conflicts[0]).value(),
            R"({"path":"","reason":"stale_plan","currentExisted":false,"checkpointExisted":false})");
  EXPECT_EQ(slurp(w("a.txt")), "after\n");

  // Barrier busy.
  plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  // The barrier is held by the same thread that commits, so a commit that waited for it would hang
  // here; it has to return an error at once.
  ASSERT_TRUE(s->Barrier()->TryEnterWrite());
  auto [r3, e3] = s->CommitRewind(plan->plan_id, nullptr);
  s->Barrier()->ExitWrite();
  EXPECT_EQ(e3.Message(), "workspace mutation in progress");
}

TEST_F(RewindTest, PrecheckReasons) {
  // Each case changes file f once and states the reason expected for two rewind targets, with an
  // empty reason meaning no conflict. Turn 3 created f with "Y" and turn 5 overwrote it with "Z".
  struct Case {
    std::string name;
    std::function<void(const std::string&)> act;
    std::string reason3;  // rewinding to turn 3 (the file did not exist before)
    std::string reason4;  // to turn 4 (it held "Y")
  };
  // A file passes if it is still as the session left it or already as the rewind would make it.
  // Deleting f therefore suits turn 3, where f was absent, but not turn 4; writing "Y" suits turn
  // 4 but not turn 3. A mode change conflicts with both.
  std::vector<Case> cases = {
      {"untouched", [](const std::string&) {}, "", ""},
      {"edited", [](const std::string& p) { spit(p, "W"); }, "manual_edit", "manual_edit"},
      {"deleted", [](const std::string& p) { fs::remove(p); }, "", "external_change"},
      {"chmod", [](const std::string& p) { ::chmod(p.c_str(), 0700); }, "mode_change", "mode_change"},
      {"back to checkpoint", [](const std::string& p) { spit(p, "Y"); }, "manual_edit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directories are cleared, since captures left in cp_ by the previous case would be
    // loaded by the next store.
    fs::remove_all(ws_);
    fs::remove_all(cp_);
    fs::create_directories(ws_);
    auto s = New(cp_, ws_);
    s->Begin(3, "p", 0, "");
    toolWrite(*s, "f", "Y", 0644);
    s->Begin(5, "p", 0, "");
    toolWrite(*s, "f", "Z", 0644);
    // No turn 4 was ever begun. The lookup takes the first capture at or after the given number,
    // which is turn 5, whose before state is "Y" and whose after state is "Z". From 6 on there is
    // nothing.
    auto revs = s->earliestRevisions(4);
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_EQ(revs["f"].sha256, Digest("Y"));
    EXPECT_EQ(revs["f"].after_sha256, Digest("Z"));
    EXPECT_FALSE(s->earliestRevisions(3)["f"].existed);
    EXPECT_TRUE(s->earliestRevisions(6).empty());
    c.act(w("f"));
    // The change is made once and both turns are checked against it, which works because the
    // precheck leaves the file alone.
    for (int turn : {3, 4}) {
      auto conflicts = s->precheckFiles(turn);
      const std::string& want = turn == 3 ? c.reason3 : c.reason4;
      if (want.empty()) {
        EXPECT_TRUE(conflicts.empty()) << turn << json::Marshal(conflicts).value();
      } else {
        ASSERT_EQ(conflicts.size(), 1u) << turn;
        EXPECT_EQ(conflicts[0].reason, want);
      }
    }
  }
}

TEST_F(RewindTest, PlansScopesAndExpiry) {
  auto s = New(cp_, ws_);
  s->Begin(0, "p", 0, "");
  auto p = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  EXPECT_FALSE(p->can_files);
  EXPECT_EQ(p->disabled_reason, "no file captures");
  // With both scopes asked for, the lack of file captures no longer blocks the plan as long as the
  // conversation can be rewound; the same lack refuses a plan for code alone.
  p = s->PrepareRewind(0, kScopeBoth, 0, 3, true);
  EXPECT_TRUE(p->can_files);
  EXPECT_TRUE(p->can_conversation);
  EXPECT_EQ(p->disabled_reason, "");
  p = s->PrepareRewind(0, kScopeBoth, 0, 0, false);
  EXPECT_EQ(p->disabled_reason, "conversation boundary unavailable");

  // A background writer blocks the file side even when there are no captures, and the blocked plan
  // is not kept, as the lookup by its id shows.
  s->SetActiveWriters({ActiveWriter{"w1", 0, "", "bash"}});
  p = s->PrepareRewind(0, kScopeBoth, 0, 1, true);
  EXPECT_FALSE(p->can_files);
  EXPECT_EQ(p->disabled_reason, "active background writer");
  ASSERT_EQ(p->conflicts.size(), 1u);
  EXPECT_EQ(p->conflicts[0].reason, "active_writer");
  EXPECT_FALSE(s->PeekPlan(p->plan_id).second);
  s->SetActiveWriters({});

  // A plan lives for 600 seconds inclusive: at exactly that age it survives the next
  // PrepareRewind, and one millisecond later it does not.
  FakeClock clock(FromUnixMillis(1'000'000'000'000));
  s->SetClock(&clock);
  auto old = s->PrepareRewind(0, kScopeConversation, 0, 1, true);
  clock.Advance(std::chrono::seconds(600));
  (void)s->PrepareRewind(0, kScopeConversation, 0, 1, true);
  EXPECT_TRUE(s->PeekPlan(old->plan_id).second);
  clock.Advance(std::chrono::milliseconds(1));
  (void)s->PrepareRewind(0, kScopeConversation, 0, 1, true);
  EXPECT_FALSE(s->PeekPlan(old->plan_id).second);
  // The fake clock is declared after the store and so is destroyed first; the store must not be
  // left holding its address.
  s->SetClock(&RealClock());

  std::string id = newID("tx");
  // The id has a fixed width of 31 characters: the three of "tx-", then 19, a separator and 8.
  EXPECT_EQ(id.size(), 3u + 19u + 1u + 8u) << id;
  EXPECT_EQ(id.substr(0, 3), "tx-");
}

// A failure on the second file must also take back the first, which has already been published, so
// the workspace never ends half rewound.
TEST_F(RewindTest, SecondPublishFailsAndFirstFileReturns) {
  spit(w("a.txt"), "A0");
  spit(w("b.txt"), "B0");
  auto s = New(cp_, ws_);
  s->Begin(0, "p", 0, "");
  toolWrite(*s, "a.txt", "A1");
  toolWrite(*s, "b.txt", "B1");
  auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  int renames = 0;
  internal::SetTransactionStepHook([&](std::string_view step) {
    // The counter advances on rename steps alone, because && skips it for other steps. At the
    // third one a.txt is published and b.txt is in its commit phase. Later renames count 4 and up,
    // so those of the compensation go through.
    if (step == "rename" && ++renames == 3) return Error::New("injected");
    return Error();
  });
  auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
  internal::SetTransactionStepHook(nullptr);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(slurp(w("a.txt")), "A1");
  EXPECT_EQ(slurp(w("b.txt")), "B1");
  ASSERT_EQ(res.files.size(), 2u);
  // Phase "done" says that a.txt got through its commit; the compensated flag says it was put back
  // afterwards. The two are separate, so both are checked.
  EXPECT_EQ(res.files[0].phase, "done");
  EXPECT_TRUE(res.files[0].compensated);
  EXPECT_EQ(res.files[1].phase, "commit");
  EXPECT_NE(res.files[1].error.find("injected"), std::string::npos);
  auto m = manifestOf(tx(res.transaction_id));
  EXPECT_EQ(m.state, "aborted");
  EXPECT_NE(m.error.find("injected"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Undo.

TEST_F(RewindTest, UndoPutsTheRewoundFilesBack) {
  // Adds a deleted file to the standard turn, so that the undo has to reverse a rewrite, a
  // deletion and a recreation.
  auto s = standardTurn();
  // Written outside a capture but before the first one of this path, so "G" becomes the state from
  // before the turn.
  spit(w("gone.txt"), "G");
  toolWrite(*s, "gone.txt", std::nullopt);  // deleted by the session: the rewind recreates it
  auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(slurp(w("gone.txt")), "G");

  auto [u, uerr] = s->UndoRewind(res.transaction_id, nullptr);
  ASSERT_FALSE(uerr) << uerr.Message();
  EXPECT_TRUE(u.ok);
  // An undo can't itself be undone. It runs as a transaction of its own that ends "committed",
  // while the rewind it reverses moves to "undone" and is refused a second time.
  EXPECT_FALSE(u.undo_available);
  EXPECT_EQ(u.coverage, "complete");
  EXPECT_EQ(slurp(w("a.txt")), "after\n");
  EXPECT_EQ(modeOf(w("a.txt")), 0644u);
  EXPECT_EQ(slurp(w("new.txt")), "fresh\n");
  EXPECT_FALSE(fs::exists(w("gone.txt")));
  EXPECT_EQ(stateOf(tx(res.transaction_id)), "undone");
  EXPECT_EQ(stateOf(tx(u.transaction_id)), "committed");
  auto [again, aerr] = s->UndoRewind(res.transaction_id, nullptr);
  EXPECT_EQ(aerr.Message(), "undo not available for \"" + res.transaction_id + "\"");
  EXPECT_EQ(again.error, "undo not available");
}

// What a rewind or an undo writes is the session's own: a later rewind of
// an earlier turn, also by a store opened afresh, finds no conflict.
TEST_F(RewindTest, RewoundFilesStaySessionOwned) {
  // The file holds v0, and turns 0, 1 and 2 write v1, v2 and v3. A rewind to turn t restores what
  // that turn found, so turn 2 gives v2, turn 1 gives v1 and turn 0 gives v0.
  spit(w("a.txt"), "v0");
  auto s = New(cp_, ws_);
  for (int t = 0; t < 3; t++) {
    s->Begin(t, "p", 0, "t" + std::to_string(t));
    toolWrite(*s, "a.txt", "v" + std::to_string(t + 1));
  }
  // Returns an empty id on failure. ASSERT macros need a function returning void, so the lambda
  // uses EXPECT and leaves by hand before it would commit an unusable plan.
  auto rewind = [&](Store& store, int64_t turn) {
    auto plan = store.PrepareRewind(turn, kScopeCode, 0, 0, false);
    EXPECT_TRUE(plan.ok() && plan->can_files) << (plan.ok() ? plan->disabled_reason : plan.error().Message());
    if (!plan.ok() || !plan->can_files) return std::string();
    auto [res, err] = store.CommitRewind(plan->plan_id, nullptr);
    EXPECT_TRUE(res.ok) << res.error;
    return res.transaction_id;
  };
  ASSERT_FALSE(rewind(*s, 2).empty());
  EXPECT_EQ(slurp(w("a.txt")), "v2");
  // On disk is v2, while the last tool capture ended with v3. This rewind passes because the first
  // one recorded its own result as the session's.
  const std::string second = rewind(*s, 1);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(slurp(w("a.txt")), "v1");
  auto [u, uerr] = s->UndoRewind(second, nullptr);
  ASSERT_TRUE(u.ok) << u.error;
  EXPECT_EQ(slurp(w("a.txt")), "v2");

  // The first store is closed, so the new one has to learn ownership from the checkpoint directory
  // rather than from memory.
  s.reset();
  auto reopened = New(cp_, ws_);
  ASSERT_FALSE(rewind(*reopened, 0).empty());
  EXPECT_EQ(slurp(w("a.txt")), "v0");
  // A file revert too.
  spit(w("a.txt"), "edited");
  auto revert = reopened->PrepareFileRevert("a.txt", 0);
  ASSERT_TRUE(revert.ok());
  auto [r, rerr] = reopened->CommitFileRevert(revert->plan_id, "overwrite_checkpoint");
  ASSERT_TRUE(r.ok) << r.error;
  // The edit was outside the session, but the revert replaced it with content the session owns, so
  // a further rewind sees no conflict.
  auto plan = reopened->PrepareRewind(1, kScopeCode, 0, 0, false);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->conflicts.empty()) << plan->disabled_reason;
}

TEST_F(RewindTest, UndoRefusesChangedFilesAndEndsAtBegin) {
  struct Case {
    std::string name;
    std::function<void(RewindTest&)> act;
    std::string reason;
  };
  // After the rewind a.txt holds "before\n" with mode 0600 and new.txt is gone; each case breaks
  // one of these. When mode and content both differ, the mode is the reason reported.
  std::vector<Case> cases = {
      {"edit", [](RewindTest& t) { spit(t.w("a.txt"), "mine"); }, "manual_edit"},
      {"chmod and edit",
       [](RewindTest& t) {
         spit(t.w("a.txt"), "mine");
         ::chmod(t.w("a.txt").c_str(), 0640);
       },
       "mode_change"},
      {"removed", [](RewindTest& t) { fs::remove(t.w("a.txt")); }, "external_change"},
      {"reappeared", [](RewindTest& t) { spit(t.w("new.txt"), "again"); }, "manual_edit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws_);
    fs::remove_all(cp_);
    fs::create_directories(ws_);
    auto s = standardTurn();
    auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
    auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
    ASSERT_TRUE(res.ok);
    c.act(*this);
    auto [u, uerr] = s->UndoRewind(res.transaction_id, nullptr);
    // One changed file refuses the whole undo, even though the other target is still as the rewind
    // left it.
    EXPECT_FALSE(u.ok);
    EXPECT_EQ(u.error, "file changed since rewind");
    ASSERT_EQ(u.conflicts.size(), 1u);
    EXPECT_EQ(u.conflicts[0].reason, c.reason);
    EXPECT_EQ(s->LastUndoTransactionID(), res.transaction_id);  // still undoable
  }
  // Opens the directories left by the last case, whose rewind is still undoable. Beginning a new
  // turn ends that chance.
  auto s = New(cp_, ws_);
  s->Begin(1, "p", 0, "");
  EXPECT_EQ(s->LastUndoTransactionID(), "");
}

// The conversation side, with an applier that fails on demand.
struct TestApplier : ConversationApplier {
  // Not owned. It must be set before a call that restores or truncates checkpoints, since both go
  // straight to the store.
  Store* store = nullptr;
  std::string fail;  // operation to fail
  std::vector<std::string> calls;
  std::string conversation = "[1,2,3]";
  // The failure returns before the conversation changes, so a refused truncation leaves it intact.
  // On success the result is "[1]" whatever boundary is passed.
  Error ApplyConversationTruncate(int64_t boundary, std::string_view) override {
    calls.push_back("truncate");
    if (fail == "truncate") return Error::New("truncate failed");
    conversation = "[1]";
    (void)boundary;
    return Error();
  }
  // Works on the real store, so the tests can see turn records disappear and return instead of
  // just noting that a call was made.
  Error RestoreCheckpoints(std::string_view backup) override {
    calls.push_back("restoreCheckpoints");
    return store->RestoreCheckpointBackupPublic(backup);
  }
  // The text is the forward conversation given to CommitRewindWithForward, which is why callers
  // pass the full conversation as it stands before the rewind.
  Error RestoreConversation(std::string_view forward) override {
    calls.push_back("restoreConversation");
    conversation = std::string(forward);
    return Error();
  }
  Error TruncateCheckpoints(int64_t turn) override {
    calls.push_back("truncateCheckpoints");
    return store->TruncateFrom(turn);
  }
};

TEST_F(RewindTest, BothScopeWithFailingApplierIsRolledBack) {
  auto s = standardTurn();
  TestApplier app;
  app.store = s.get();
  app.fail = "truncate";
  auto plan = s->PrepareRewind(0, kScopeBoth, 7, 1, true);
  ASSERT_TRUE(plan->can_files && plan->can_conversation) << plan->disabled_reason;
  // The applier refuses the truncation, and the commit must then leave files, conversation and
  // turn records as they were.
  auto [res, err] = s->CommitRewindWithForward(plan->plan_id, "[1,2,3]", &app);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(slurp(w("a.txt")), "after\n");
  EXPECT_EQ(slurp(w("new.txt")), "fresh\n");
  EXPECT_EQ(app.conversation, "[1,2,3]");
  EXPECT_TRUE(s->Record(0).has_value());
  auto m = manifestOf(tx(res.transaction_id));
  EXPECT_EQ(m.state, "aborted");
  EXPECT_EQ(m.conversation_forward.v.value_or(""), "[1,2,3]");
  // The forward conversation is stored as base64: the 7 bytes of "[1,2,3]" become 12 characters
  // with two padding signs.
  EXPECT_NE(slurp(tx(res.transaction_id)).find("\"conversationForward\": \"WzEsMiwzXQ==\""), std::string::npos);

  // Without the failure it commits; the undo brings conversation and records back.
  app.fail.clear();
  // The failed commit used up the first plan, so a new one is prepared. This also shows that the
  // rollback left the files free of conflicts.
  plan = s->PrepareRewind(0, kScopeBoth, 7, 1, true);
  ASSERT_TRUE(plan->can_files) << plan->disabled_reason;
  auto [ok, oerr] = s->CommitRewindWithForward(plan->plan_id, "[1,2,3]", &app);
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.conversation_ok);
  EXPECT_EQ(app.conversation, "[1]");
  EXPECT_FALSE(s->Record(0).has_value());
  // The applier is passed again because the undo has a conversation to restore; undoing a rewind
  // of files alone gets by with a null one.
  auto [u, uerr] = s->UndoRewind(ok.transaction_id, &app);
  ASSERT_TRUE(u.ok) << u.error;
  EXPECT_EQ(app.conversation, "[1,2,3]");
  EXPECT_TRUE(s->Record(0).has_value());
  EXPECT_EQ(slurp(w("a.txt")), "after\n");
}

TEST_F(RewindTest, UserEditBeforeCompensationGoesToTheRecoveryCopy) {
  spit(w("a.txt"), "A0");
  spit(w("b.txt"), "B0");
  auto s = New(cp_, ws_);
  s->Begin(0, "p", 0, "");
  toolWrite(*s, "a.txt", "A1");
  toolWrite(*s, "b.txt", "B1");
  auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  int renames = 0;
  internal::SetTransactionStepHook([&](std::string_view step) {
    // One step does two things: it changes the file just published and then fails the commit. The
    // compensation thus meets an a.txt that no longer holds the "A0" it wrote.
    if (step == "rename" && ++renames == 3) {
      spit(w("a.txt"), "user");  // a.txt was published ("A0"); the user edits it
      return Error::New("injected");
    }
    return Error();
  });
  auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
  internal::SetTransactionStepHook(nullptr);
  EXPECT_EQ(slurp(w("a.txt")), "user");
  // The eight characters come from the digest of the published content "A0", not from the "A1"
  // that the copy holds. The copy saves what the compensation would have put back over the user's
  // text.
  std::string copy = w("a.txt") + ".tarnwick-recovery-" + Digest("A0").substr(0, 8);
  EXPECT_EQ(slurp(copy), "A1");
  EXPECT_NE(res.error.find("external modification after publish; recovery copy at " + copy), std::string::npos)
      << res.error;
  // The manifest stays open because the rollback is incomplete, so each reopening can try again.
  EXPECT_EQ(stateOf(tx(res.transaction_id)), "committing");
  // Recovery retries and stays pending without touching the edit.
  auto again = New(cp_, ws_);
  EXPECT_EQ(slurp(w("a.txt")), "user");
  EXPECT_EQ(stateOf(tx(res.transaction_id)), "committing");
}

// ---------------------------------------------------------------------------
// Recovery.

TEST_F(RewindTest, RecoveryCandidatesAndDeferredConversations) {
  auto s = standardTurn();
  auto p1 = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  auto [r1, e1] = s->CommitRewind(p1->plan_id, nullptr);
  ASSERT_TRUE(r1.ok);
  // Second rewind of the same turn after its tools wrote the files again.
  toolWrite(*s, "a.txt", "after\n", 0644);
  toolWrite(*s, "new.txt", "fresh\n");
  auto p2 = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  auto [r2, e2] = s->CommitRewind(p2->plan_id, nullptr);
  ASSERT_TRUE(r2.ok) << r2.error;
  // A temporary store reads the candidate from disk, where two committed rewinds exist, and picks
  // the second.
  EXPECT_EQ(New(cp_, ws_)->LastUndoTransactionID(), r2.transaction_id);
  auto [u, ue] = s->UndoRewind(r2.transaction_id, nullptr);
  ASSERT_TRUE(u.ok) << u.error;
  // With the second rewind undone, a fresh store falls back to the first, which is still
  // committed.
  EXPECT_EQ(New(cp_, ws_)->LastUndoTransactionID(), r1.transaction_id);

  // A committing scope-2 manifest without an applier is deferred.
  TransactionManifest m;
  m.id = "tx-1-abcdef01";
  m.state = "committing";
  m.kind = "rewind";
  m.scope = kScopeBoth;
  ASSERT_FALSE(s->persistTransaction(m));
  auto report = s->RecoverTransactions();
  // The report has this one line and nothing else: the rewinds and the undo above are finished and
  // add none.
  EXPECT_EQ(report, std::vector<std::string>{"deferred conversation recovery tx-1-abcdef01"});
}

TEST_F(RewindTest, RecoveryLeavesTargetsWithForeignPathsAlone) {
  // A manifest is written by hand whose recorded absolute path disagrees with its workspace path.
  // Recovery has to refuse it and touch neither file.
  spit(w("victim.txt"), "keep");
  spit(tmp_.Join("outside.txt"), "outside");
  auto s = New(cp_, ws_);
  TransactionManifest m;
  m.id = "tx-1-abcdef02";
  m.state = "committing";
  m.kind = "rewind";
  TransactionTarget t;
  t.path = "victim.txt";
  t.abs_path = tmp_.Join("outside.txt");  // not where victim.txt lies
  t.published = true;
  // Forward means the state before the rewind. Published with no forward file tells the
  // compensation to remove the target, so acting on abs_path would delete outside.txt.
  t.forward_existed = false;
  t.restore_existed = true;
  t.action = "write";
  t.backup_path = w(".victim.txt.tarnwick-tx-1-abcdef02-0.bak");
  m.targets.push_back(t);
  ASSERT_FALSE(s->persistTransaction(m));
  auto report = s->RecoverTransactions();
  ASSERT_EQ(report.size(), 1u);
  // rfind with position 0 can match just at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(report[0].rfind("compensate tx-1-abcdef02: ", 0), 0u) << report[0];
  EXPECT_EQ(slurp(tmp_.Join("outside.txt")), "outside");
  EXPECT_EQ(slurp(w("victim.txt")), "keep");
  EXPECT_EQ(stateOf(tx(m.id)), "committing");
}

// ---------------------------------------------------------------------------
// Crashes: a child process runs a commit or an undo and exits at step k.

void setupCrashWorkspace(const std::string& ws, const std::string& cp) {
  // Four targets cover the kinds of change: a rewrite with a mode change, a rewrite in a
  // subdirectory, a deletion and a creation. The store is closed on return, so the child process
  // can open the directories itself.
  spit(ws + "/a.txt", "a-before");
  ::chmod((ws + "/a.txt").c_str(), 0600);
  spit(ws + "/sub/c.txt", "c-before");
  spit(ws + "/del.txt", "del-before");
  auto s = New(cp, ws);
  s->Begin(0, "p", 0, "");
  // Does the work of toolWrite for whichever workspace is passed in, since the crash tests build a
  // new one per step. Files it writes get mode 0644.
  auto write = [&](const std::string& rel, std::optional<std::string> data) {
    s->CaptureBefore(rel, {});
    if (data) {
      spit(ws + "/" + rel, *data);
      ::chmod((ws + "/" + rel).c_str(), 0644);
    } else {
      fs::remove(ws + "/" + rel);
    }
    s->CaptureAfter(rel, {});
  };
  write("a.txt", "a-after");
  write("sub/c.txt", "c-after");
  write("del.txt", std::nullopt);
  write("new.txt", "new-after");
}

// An absent file is held with empty data and mode 0, so the defaulted comparison gives the right
// answer for absent files too.
struct FileImage {
  bool exists;
  std::string data;
  uint32_t mode;
  bool operator==(const FileImage&) const = default;
};

// Looks at the four known names alone and gives each an entry even when absent. Backups and staged
// files don't affect the comparison and are checked separately.
std::map<std::string, FileImage> imageOf(const std::string& ws) {
  std::map<std::string, FileImage> out;
  for (std::string rel : {"a.txt", "sub/c.txt", "del.txt", "new.txt"}) {
    std::string p = ws + "/" + rel;
    out[rel] = fs::exists(p) ? FileImage{true, slurp(p), modeOf(p)} : FileImage{false, "", 0};
  }
  return out;
}

// Counts names with the marker that end in .tmp. Backups ending in .bak may outlive a committed
// transaction and are not reported.
bool stagedLeft(const std::string& ws) {
  for (const auto& e : fs::recursive_directory_iterator(ws)) {
    std::string n = e.path().filename().string();
    if (n.find(".tarnwick-") != std::string::npos && n.ends_with(".tmp")) return true;
  }
  return false;
}

// args: workspace, checkpoint dir, "rewind" or "undo", k. Exits 3 at step k,
// 0 when the operation finished first.
TW_TEST_HELPER(CrashTransaction) {
  // The store is opened before the hook is set, so steps of opening are not counted and k refers
  // to the chosen operation.
  const std::string ws = args.at(0), cp = args.at(1), op = args.at(2);
  const int k = std::stoi(args.at(3));
  auto s = New(cp, ws);
  int n = 0;
  auto arm = [&] {
    internal::SetTransactionStepHook([&](std::string_view) {
      // _exit ends the process without running destructors or flushing streams, so no cleanup of
      // the store can tidy up after the interruption.
      if (++n == k) ::_exit(3);
      return Error();
    });
  };
  // For "undo" the hook is set after the rewind has committed, so k = 1 is the first step of the
  // undo. Codes 10 to 12 tell which stage failed, and the parent accepts 0 and 3 alone.
  if (op == "rewind") arm();
  auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  if (!plan.ok() || !plan->can_files) return 10;
  auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
  if (!res.ok) return 11;
  if (op == "undo") {
    arm();
    auto [u, uerr] = s->UndoRewind(res.transaction_id, nullptr);
    if (!u.ok) return 12;
  }
  return 0;
}

// args: workspace, checkpoint dir. The user edits sub/c.txt while the
// commit publishes a.txt, and the process is killed there.
TW_TEST_HELPER(CrashWhileUserEditsALaterTarget) {
  const std::string ws = args.at(0), cp = args.at(1);
  auto s = New(cp, ws);
  auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  if (!plan.ok() || !plan->can_files) return 10;
  internal::SetTransactionStepHook([&](std::string_view step) {
    // Acts on the first rename step, when sub/c.txt has not had its turn. Reaching the final
    // return would mean that no such step occurred, which the parent rejects.
    if (step == "rename") {
      spit(ws + "/sub/c.txt", "user edit");
      ::_exit(3);
    }
    return Error();
  });
  (void)s->CommitRewind(plan->plan_id, nullptr);
  return 0;
}

// The journal marks every target before the first publish; recovery leaves
// alone a marked file whose publish never began, even one the user changed
// meanwhile, and rolls the rest back cleanly.
TEST_F(RewindTest, CrashBeforeALaterPublishKeepsTheUsersEdit) {
  setupCrashWorkspace(ws_, cp_);
  auto child = testing::SpawnSelf("CrashWhileUserEditsALaterTarget", {ws_, cp_});
  auto st = child.Wait();
  ASSERT_TRUE(st.exited() && st.code == 3) << st.Describe();
  // The child died without passing on its transaction id, so the manifest is found by listing the
  // directory.
  std::vector<std::string> manifests;
  for (const auto& e : fs::directory_iterator(cp_ + "/transactions"))
    if (e.path().extension() == ".json") manifests.push_back(e.path().string());
  ASSERT_EQ(manifests.size(), 1u);
  // All targets are marked although one publish at most had begun. The mark means that a publish
  // may have happened, so recovery has to look at the file itself to decide.
  for (const auto& t : manifestOf(manifests[0]).targets) EXPECT_TRUE(t.published) << t.path;
  auto s = New(cp_, ws_);  // recovery
  auto m = manifestOf(manifests[0]);
  EXPECT_EQ(m.state, "aborted");
  EXPECT_EQ(m.error, "compensated after crash during commit");
  EXPECT_EQ(slurp(w("sub/c.txt")), "user edit");
  EXPECT_EQ(slurp(w("a.txt")), "a-after");
  EXPECT_EQ(slurp(w("new.txt")), "new-after");
  EXPECT_FALSE(fs::exists(w("del.txt")));
  // Looks for the marker in any form, so backups must be gone as well as staged files.
  for (const auto& e : fs::recursive_directory_iterator(ws_))
    EXPECT_EQ(e.path().filename().string().find(".tarnwick-"), std::string::npos) << e.path();
}

TEST_F(RewindTest, CrashAtEveryStepRollsBackOrCommits) {
  // A run without a crash supplies the two allowed results: forward is the workspace before the
  // rewind, rewound the one after it. A file that matches neither image is a failure.
  std::map<std::string, FileImage> forward, rewound;
  {
    std::string ws = tmp_.Join("ref-ws"), cp = tmp_.Join("ref-cp");
    fs::create_directories(ws);
    setupCrashWorkspace(ws, cp);
    forward = imageOf(ws);
    auto s = New(cp, ws);
    ASSERT_FALSE(s->RestoreCode(0, nullptr, nullptr));
    rewound = imageOf(ws);
    EXPECT_EQ(rewound["a.txt"], (FileImage{true, "a-before", 0600}));
    EXPECT_FALSE(rewound["new.txt"].exists);
    EXPECT_TRUE(rewound["del.txt"].exists);
  }
  for (std::string op : {"rewind", "undo"}) {
    bool finished = false;
    // k grows until the child finishes without reaching it, so the loop adapts to the number of
    // steps. The limit of 200 stops a run that never finishes, and the check after the loop
    // reports that.
    for (int k = 1; k < 200 && !finished; k++) {
      SCOPED_TRACE(op + " k=" + std::to_string(k));
      std::string ws = tmp_.Join(op + "-ws-" + std::to_string(k)), cp = tmp_.Join(op + "-cp-" + std::to_string(k));
      fs::create_directories(ws);
      setupCrashWorkspace(ws, cp);
      auto child = testing::SpawnSelf("CrashTransaction", {ws, cp, op, std::to_string(k)});
      auto st = child.Wait();
      ASSERT_TRUE(st.exited()) << st.Describe();
      ASSERT_TRUE(st.code == 0 || st.code == 3) << st.Describe();
      finished = st.code == 0;
      auto s = New(cp, ws);  // recovery
      std::vector<TransactionManifest> ms;
      // A child stopped before its first manifest may leave no transactions directory, and
      // iterating a missing one would throw.
      if (fs::exists(cp + "/transactions"))
        for (const auto& e : fs::directory_iterator(cp + "/transactions"))
          if (e.path().extension() == ".json") ms.push_back(manifestOf(e.path().string()));
      std::sort(ms.begin(), ms.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
      for (const auto& m : ms) {
        EXPECT_TRUE(m.state == "aborted" || m.state == "committed" || m.state == "undone") << m.id << " " << m.state;
        if (m.state == "aborted") {
          EXPECT_TRUE(m.error == "abandoned prepared transaction on recovery" ||
                      m.error == "compensated after crash during commit")
              << m.error;
        }
      }
      auto img = imageOf(ws);
      const TransactionManifest* rewind = nullptr;
      const TransactionManifest* undo = nullptr;
      // Sorts the manifests into at most one rewind and one undo. The pointers lead into ms, which
      // must not change from here on.
      for (const auto& m : ms) (m.kind == "undo" ? undo : rewind) = &m;
      if (op == "rewind") {
        if (rewind && rewind->state == "committed") {
          EXPECT_EQ(img, rewound);
          EXPECT_EQ(s->LastUndoTransactionID(), rewind->id);
        } else {
          EXPECT_EQ(img, forward);
          // Staged files are ruled out once a manifest names the transaction. Before that,
          // recovery has no record telling it what to remove.
          if (rewind) {
            EXPECT_FALSE(stagedLeft(ws));
          }
          EXPECT_EQ(s->LastUndoTransactionID(), "");
        }
      } else {
        // The rewind committed before the hook was set, so its manifest must exist whatever step
        // stopped the undo.
        ASSERT_TRUE(rewind);
        if (undo && undo->state == "committed") {
          EXPECT_EQ(img, forward);
          // The parent's "undone" write may not have happened; the committed
          // undo alone keeps it from being offered again.
          EXPECT_TRUE(rewind->state == "undone" || rewind->state == "committed") << rewind->state;
          EXPECT_EQ(s->LastUndoTransactionID(), "");
        } else {
          // An undo that did not commit leaves the rewind fully in force, and it can be undone
          // again.
          EXPECT_EQ(img, rewound);
          EXPECT_EQ(rewind->state, "committed");
          EXPECT_EQ(s->LastUndoTransactionID(), rewind->id);
          if (undo) {
            EXPECT_FALSE(stagedLeft(ws));
          }
        }
      }
      // Stops at the first bad step; later values of k would repeat the same failure many times.
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
      fs::remove_all(ws);
      fs::remove_all(cp);
    }
    EXPECT_TRUE(finished) << op;
  }
}

// An injected I/O error at every step: the commit either succeeds or leaves
// every file as it was with the manifest aborted.
TEST_F(RewindTest, InjectedErrorsAtEveryStep) {
  for (Error injected : {ErrnoError("write", "x", EIO), ErrnoError("write", "x", ENOSPC)}) {
    bool finished = false;
    for (int k = 1; k < 200 && !finished; k++) {
      SCOPED_TRACE(injected.Message() + " k=" + std::to_string(k));
      std::string ws = tmp_.Join("io-ws"), cp = tmp_.Join("io-cp");
      fs::remove_all(ws);
      fs::remove_all(cp);
      fs::create_directories(ws);
      setupCrashWorkspace(ws, cp);
      auto forward = imageOf(ws);
      auto s = New(cp, ws);
      int n = 0;
      // Fails step k alone and lets later steps succeed, so the rollback can run. Setting the hook
      // after New keeps the steps of opening out of the count.
      internal::SetTransactionStepHook([&](std::string_view) { return ++n == k ? injected : Error(); });
      auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
      auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
      internal::SetTransactionStepHook(nullptr);
      // Fewer than k steps means that the error was never raised, so all steps have been tried. It
      // is computed before the continue below, as a successful commit skips the rest of the body.
      finished = n < k;
      if (res.ok) continue;
      EXPECT_TRUE(err);
      EXPECT_EQ(imageOf(ws), forward);
      EXPECT_FALSE(stagedLeft(ws));
      if (!res.transaction_id.empty()) {
        // tx builds a path under cp_, but this loop uses its own checkpoint directory, so the
        // leading cp_ is replaced by it.
        std::string state = stateOf(tx(res.transaction_id).replace(0, cp_.size(), cp));
        // The injected error can leave the manifest in an earlier state than "aborted". Reopening
        // below checks that recovery still ends with the forward files.
        EXPECT_TRUE(state == "aborted" || state == "prepared" || state == "committing") << state;
      }
      auto again = New(cp, ws);
      EXPECT_EQ(imageOf(ws), forward);
      if (HasFailure()) return;
    }
    EXPECT_TRUE(finished);
  }
}

// ---------------------------------------------------------------------------
// Retention.

TEST_F(RewindTest, RetentionByCountAndQuota) {
  {
    auto s = New(cp_, ws_);
    for (int t = 0; t < 100; t++) {
      s->Begin(t, "p", 0, "");
      (void)s->FreezeTurnChanges(t);  // the turn's end writes its record
    }
    EXPECT_TRUE(fs::exists(cp_ + "/turns/0"));
    // Turns 0 to 99 make 100 records. Beginning turn 100 drops turn 0, so turns 1 to 100 remain
    // and the count is 100 again.
    s->Begin(100, "p", 0, "");
    EXPECT_FALSE(fs::exists(cp_ + "/turns/0"));
    EXPECT_FALSE(s->Record(0).has_value());
    EXPECT_TRUE(s->Record(1).has_value());
    EXPECT_EQ(s->List().size(), 100u);
  }
  fs::remove_all(cp_);
  {
    Options o;
    o.max_bytes = 1;  // every finished turn is over the quota
    auto s = New(cp_, ws_, o);
    for (int t = 0; t < 3; t++) {
      s->Begin(t, "p", 0, "");
      toolWrite(*s, "f" + std::to_string(t), "x");
    }
    s->Begin(3, "p", 0, "");
    spit(w("big"), std::string(4096, 'b'));
    // Capturing the large file makes the store apply the quota. Turns 0 to 2 are dropped, while
    // turn 3 is kept although it is over the limit too.
    s->CaptureBefore("big", {});
    EXPECT_EQ(s->List().size(), 1u);
    EXPECT_TRUE(s->Record(3).has_value());  // the current turn stays
  }
}

TEST_F(RewindTest, BlobOfTheUndoCandidateSurvivesCollection) {
  auto s = standardTurn();
  auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
  ASSERT_TRUE(res.ok);
  auto m = manifestOf(tx(res.transaction_id));
  // The forward blob holds the content of a.txt from before the rewind, which the undo needs, so
  // collection must spare it while the undo is on offer.
  std::string blob = m.targets[0].forward_blob;
  ASSERT_TRUE(s->Blobs()->Has(blob));
  // With the manifest file gone, the candidate in memory is what still keeps the blob. Beginning a
  // turn drops that as well.
  fs::remove(tx(res.transaction_id));
  s->Begin(1, "p", 0, "");  // ends the undo window: the candidate is gone
  EXPECT_FALSE(s->Blobs()->Has(blob));

  // With the candidate in memory only.
  auto s2 = standardTurn();
  fs::remove_all(cp_ + "/transactions");
  plan = s2->PrepareRewind(0, kScopeCode, 0, 0, false);
  auto [r2, e2] = s2->CommitRewind(plan->plan_id, nullptr);
  ASSERT_TRUE(r2.ok);
  blob = manifestOf(tx(r2.transaction_id)).targets[0].forward_blob;
  fs::remove(tx(r2.transaction_id));
  s2->CaptureBefore("other.txt", {});  // collects without ending the undo window
  EXPECT_TRUE(s2->Blobs()->Has(blob));
  // Ends the undo window without beginning a turn; the next capture then collects the blob.
  // Together with the check above, this shows that the candidate alone was holding it.
  s2->InvalidateUndo();
  s2->CaptureBefore("other2.txt", {});
  EXPECT_FALSE(s2->Blobs()->Has(blob));
}

// ---------------------------------------------------------------------------
// Single-file revert.

TEST_F(RewindTest, FileRevertResolutionsAndUndo) {
  auto s = standardTurn();
  spit(w("a.txt"), "user\n");
  auto plan = s->PrepareFileRevert("a.txt", 4);
  ASSERT_TRUE(plan.ok());
  // Unlike a rewind, a single-file revert with a conflict can still be committed, provided the
  // caller names a resolution.
  EXPECT_TRUE(plan->can_files);
  EXPECT_EQ(plan->disabled_reason, "conflict requires explicit resolution");
  ASSERT_EQ(plan->conflicts.size(), 1u);
  EXPECT_EQ(plan->conflicts[0].reason, "manual_edit");

  // Keeping the current file counts as success and leaves the user's text in place.
  auto [kept, kerr] = s->CommitFileRevert(plan->plan_id, "keep_current");
  EXPECT_TRUE(kept.ok);
  EXPECT_EQ(slurp(w("a.txt")), "user\n");

  plan = s->PrepareFileRevert(w("a.txt"), 4);  // absolute: found through the path check
  EXPECT_EQ(plan->path, "a.txt");
  auto [none, nerr] = s->CommitFileRevert(plan->plan_id, "");
  EXPECT_EQ(nerr.Message(), "conflict requires explicit resolution");
  // The refused commit before this one already used up the plan, so a correct resolution comes too
  // late and the caller must prepare again.
  auto [gone, gerr] = s->CommitFileRevert(plan->plan_id, "overwrite_checkpoint");
  EXPECT_EQ(gerr.Message(), "unknown or expired plan");

  plan = s->PrepareFileRevert("a.txt", 4);
  ::chmod(w("a.txt").c_str(), 0640);
  // The bytes are unchanged, yet the new mode is enough to make the plan stale, and asking to
  // overwrite does not get past that.
  auto [stale, serr] = s->CommitFileRevert(plan->plan_id, "overwrite_checkpoint");
  EXPECT_EQ(serr.Message(), "file changed since preview; preview again");

  plan = s->PrepareFileRevert("a.txt", 4);
  auto [ok, oerr] = s->CommitFileRevert(plan->plan_id, "overwrite_checkpoint");
  ASSERT_FALSE(oerr) << oerr.Message();
  EXPECT_TRUE(ok.ok && ok.undo_available);
  EXPECT_EQ(ok.written, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(slurp(w("a.txt")), "before\n");
  EXPECT_EQ(modeOf(w("a.txt")), 0600u);
  EXPECT_EQ(manifestOf(tx(ok.transaction_id)).kind, "file_revert");
  auto [u, uerr] = s->UndoRewind(ok.transaction_id, nullptr);
  ASSERT_TRUE(u.ok) << u.error;
  // The undo returns to the state just before the revert, the user's text with mode 0640, and not
  // to what the session last wrote.
  EXPECT_EQ(slurp(w("a.txt")), "user\n");
  EXPECT_EQ(modeOf(w("a.txt")), 0640u);

  // A created file is deleted; a file never captured is refused.
  plan = s->PrepareFileRevert("new.txt", 4);
  // There is no conflict on new.txt, so an empty resolution is accepted here.
  auto [d, derr] = s->CommitFileRevert(plan->plan_id, "");
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.deleted, std::vector<std::string>{"new.txt"});
  EXPECT_FALSE(fs::exists(w("new.txt")));
  plan = s->PrepareFileRevert("other.txt", 4);
  EXPECT_EQ(plan->disabled_reason, "file is not session-owned");
  EXPECT_FALSE(s->PeekPlan(plan->plan_id).second);
}

// ---------------------------------------------------------------------------
// Random edits, creations, deletions, rewinds and undos against a model:
// per turn, the state of each file before its first write in that turn; a
// rewind to turn t gives every file written from t on its earliest such state.

TEST_F(RewindTest, RandomizedAgainstAModel) {
  // The fixed seed gives the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(37);
  using Image = std::map<std::string, std::string>;
  auto disk = [&] {
    Image img;
    for (int i = 0; i < 5; i++) {
      std::string p = w("f" + std::to_string(i));
      if (fs::exists(p)) img["f" + std::to_string(i)] = slurp(p);
    }
    return img;
  };
  auto s = New(cp_, ws_);
  // For each turn and file, the content before the first write of that turn, with no value meaning
  // that the file was absent. Rewinds here cover files alone and leave the turn records, so
  // entries are not removed.
  std::map<int64_t, std::map<std::string, std::optional<std::string>>> firsts;
  int64_t turn = -1;
  std::string undo_id;
  Image before_rewind;
  int rewinds = 0, undos = 0;
  for (int step = 0; step < 150; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    int op = static_cast<int>(rng() % 10);
    // Two of ten draws begin a turn, and the first step does so regardless, because a write needs
    // a current turn.
    if (op < 2 || turn < 0) {
      s->Begin(++turn, "p", 0, "");
      firsts[turn];
      undo_id.clear();
    } else if (op < 7) {
      std::string rel = "f" + std::to_string(rng() % 5);
      // Just the first write in a turn is noted; a second one must not replace the state from
      // before the turn.
      if (!firsts[turn].contains(rel)) {
        Image now = disk();
        firsts[turn][rel] = now.contains(rel) ? std::optional<std::string>(now[rel]) : std::nullopt;
      }
      // One write in four is a deletion, also of files that are absent, so captures with no file
      // on either side are covered.
      bool del = rng() % 4 == 0;
      // The step number makes each content distinct, so restoring the wrong version can't go
      // unnoticed.
      toolWrite(*s, rel, del ? std::nullopt : std::optional<std::string>("v" + std::to_string(step)));
      undo_id.clear();  // a recorded write ends the undo window
    } else if (op < 9) {
      int64_t t = static_cast<int64_t>(rng() % static_cast<unsigned>(turn + 1));
      auto plan = s->PrepareRewind(t, kScopeCode, 0, 0, false);
      ASSERT_TRUE(plan.ok());
      if (!plan->can_files) {
        // Every file was last written by the session (its tools, rewinds
        // and undos): only a turn without captures has nothing to rewind.
        EXPECT_EQ(plan->disabled_reason, "no file captures");
        (void)s->DiscardPlan(plan->plan_id);
        continue;
      }
      before_rewind = disk();
      Image want = before_rewind;
      std::set<std::string> done;
      // Turns are visited in ascending order and the first entry for a file wins. If f1 was absent
      // before turn 2 and held v5 before turn 3, a rewind to 2 removes f1 and the entry of turn 3
      // is skipped.
      for (auto it = firsts.lower_bound(t); it != firsts.end(); ++it) {
        for (const auto& [rel, state] : it->second) {
          if (!done.insert(rel).second) continue;
          if (state)
            want[rel] = *state;
          else
            want.erase(rel);
        }
      }
      auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
      ASSERT_TRUE(res.ok) << res.error;
      EXPECT_EQ(disk(), want);
      undo_id = res.transaction_id;
      rewinds++;
    } else if (!undo_id.empty()) {
      // Reached on a draw of 9 while a rewind can still be undone. undo_id and before_rewind are
      // set by the same rewind, so the image belongs to this id.
      auto [u, uerr] = s->UndoRewind(undo_id, nullptr);
      ASSERT_TRUE(u.ok) << u.error;
      EXPECT_EQ(disk(), before_rewind);
      undo_id.clear();
      undos++;
    }
  }
  // Makes sure that the random walk really reached these operations; otherwise the test could pass
  // without having checked them.
  EXPECT_GT(rewinds, 3);
  EXPECT_GT(undos, 0);
}

// SIGKILL at random moments of a loop of rewinds and undos: after reopening,
// every manifest is final and the files are either the rewound or the
// forward image.
TW_TEST_HELPER(RewindLoop) {
  const std::string ws = args.at(0), cp = args.at(1);
  auto s = New(cp, ws);
  // Signals after the store is open, so the kill falls into the loop rather than into startup.
  tw::testing::SignalReady();
  // There is no normal end. The process leaves by itself just when a step fails, and the parent
  // then sees an exit code in place of the signal.
  for (;;) {
    auto plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
    if (!plan.ok() || !plan->can_files) return 10;
    auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
    if (!res.ok) return 11;
    auto [u, uerr] = s->UndoRewind(res.transaction_id, nullptr);
    if (!u.ok) return 12;
  }
}

TEST_F(RewindTest, KilledAtRandomMoments) {
  // Set up once for all rounds, so each round must bring the workspace back to the forward image
  // for the next.
  setupCrashWorkspace(ws_, cp_);
  auto forward = imageOf(ws_);
  std::mt19937 rng(7);
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    auto child = testing::SpawnSelf("RewindLoop", {ws_, cp_});
    ASSERT_TRUE(child.WaitReady());
    ::usleep(5000 + rng() % 60000);
    // The kill comes between 5,000 and 64,999 microseconds after the ready signal, spreading the
    // rounds over different points of the loop.
    child.Kill(SIGKILL);
    auto st = child.Wait();
    ASSERT_EQ(st.signal, SIGKILL) << st.Describe();
    auto s = New(cp_, ws_);
    // With an error code, a missing transactions directory yields an empty walk instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cp_ + "/transactions", ec)) {
      if (e.path().extension() != ".json") continue;  // a write killed half-way leaves its temporary file
      auto m = manifestOf(e.path().string());
      EXPECT_TRUE(m.state == "aborted" || m.state == "committed" || m.state == "undone")
          << m.state << " " << e.path() << " " << m.kind << " " << m.created_at << " " << m.updated_at << "\n"
          << slurp(e.path().string());
    }
    auto img = imageOf(ws_);
    std::string last = s->LastUndoTransactionID();
    // A candidate means that the kill left a committed rewind in force. Undoing it also proves
    // that recovery left it usable.
    if (!last.empty()) {
      // A committed rewind that was not undone: undo it to start over.
      auto [u, uerr] = s->UndoRewind(last, nullptr);
      ASSERT_TRUE(u.ok) << u.error;
    } else {
      EXPECT_EQ(img, forward);
    }
    EXPECT_EQ(imageOf(ws_), forward);
    // Staged files may stay only from a preparation killed before its
    // manifest was first written.
    for (const auto& e : fs::recursive_directory_iterator(ws_)) {
      std::string n = e.path().filename().string();
      auto at = n.find(".tarnwick-");
      if (at == std::string::npos || !n.ends_with(".tmp")) continue;
      // The marker is 10 characters long and the id runs from its end to the last dash. In
      // ".a.txt.tarnwick-tx-1-abcdef01-0.tmp" the marker starts at 6 and the last dash is at 29,
      // so 13 characters from position 16 give "tx-1-abcdef01".
      std::string id = n.substr(at + 10, n.rfind('-') - at - 10);
      EXPECT_FALSE(fs::exists(tx(id))) << n;
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tw::checkpoint

#include "agent/subagent_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "base/path.h"
#include "base/strings.h"
#include "provider/message.h"
#include "testing/temp_home.h"

namespace tw::agent {
namespace {

namespace fs = std::filesystem;

// A transcript store over plain files: "<ref>.transcript" holds the count of
// initial messages and each flush and close is counted.
class FileTranscript : public SubagentTranscript {
 public:
  Error Flush(const Context&) override {
    ++flushes;
    return {};
  }
  Error Close(const Context&) override {
    ++closes;
    return {};
  }
  int flushes = 0;
  int closes = 0;
};

// Each Create replaces last, so a test that prepares several runs can read the counters of the
// newest transcript only.
class FilePersistence : public SubagentPersistence {
 public:
  explicit FilePersistence(std::string root) : root_(std::move(root)) {}
  std::string Root() const override { return root_; }
  Result<std::shared_ptr<SubagentTranscript>> Create(const Context&, const SubagentMeta& meta,
                                                     const std::vector<provider::Message>& initial) override {
    // The root is made here, so a directory that is still absent after a refusal shows that no
    // transcript was created.
    fs::create_directories(root_);
    std::ofstream(JoinPath(root_, meta.ref + ".transcript")) << initial.size();
    // Creating the child x leaves a non-empty directory at the record's path, so no plain file can
    // be written or renamed there.
    if (block_record) fs::create_directories(JoinPath(root_, meta.ref + ".meta.json", "x"));
    last = std::make_shared<FileTranscript>();
    // The caller and last share one object, so the counters stay readable after the run has closed
    // its transcript.
    return std::shared_ptr<SubagentTranscript>(last);
  }
  Error Delete(const Context&, std::string_view ref) override {
    fs::remove(JoinPath(root_, std::string(ref) + ".transcript"));
    return {};
  }
  // Gives no messages for any reference, so transcript content has to be checked through the file
  // itself.
  Result<std::vector<provider::Message>> Read(const Context&, std::string_view) override {
    return std::vector<provider::Message>{};
  }
  std::shared_ptr<FileTranscript> last;
  bool block_record = false;  // a directory stands where the record goes

 private:
  std::string root_;
};

// Only the parent session varies between tests. The system prompt is the single initial message,
// which is why a fresh transcript file holds "1".
SubagentSpec Spec(std::string parent = "parent-1") {
  SubagentSpec s;
  s.Kind = "task";
  s.Name = "task";
  s.WorkspaceRoot = "/w";
  s.ParentSession = std::move(parent);
  s.SystemPrompt = "you are a child";
  return s;
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SubagentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is chosen here. PrepareRefusals depends on the directory not existing after
    // setup.
    persistence_ = std::make_shared<FilePersistence>(dir_.Join(".subagents"));
    store_ = NewSubagentStore(persistence_);
    ASSERT_NE(store_, nullptr);
  }
  // The reference is not checked, so tests can also use this to plant hand-written records under a
  // chosen name.
  std::string MetaPath(const std::string& ref) const { return JoinPath(store_->Dir(), ref + ".meta.json"); }

  // Declared first and so destroyed last: the directory outlives the persistence and the store
  // that work in it.
  tw::testing::TempDir dir_;
  std::shared_ptr<FilePersistence> persistence_;
  std::shared_ptr<SubagentStore> store_;
};

// A valid reference is the lower-case prefix "sa_" followed by ASCII letters, digits, '-' or '_'.
// The rest may be empty, while a dot, slash, space or non-ASCII byte is refused.
TEST(SubagentRefTest, ValidityAndShape) {
  struct Case {
    std::string ref;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"sa_", true},
                                         {"sa_abc-DEF_09", true},
                                         {"sa", false},
                                         {"SA_x", false},
                                         {"sa-x", false},
                                         {"sa_a/b", false},
                                         {"sa_a.b", false},
                                         {"sa_a b", false},
                                         {"sa_\xc3\xa9", false},
                                         {"", false}}) {
    EXPECT_EQ(validSubagentRef(c.ref), c.valid) << c.ref;
  }
  auto ref = newSubagentRef(std::chrono::system_clock::from_time_t(1797441480));  // 2026-12-16T17:18:00Z
  ASSERT_TRUE(ref.ok());
  // 41 is 3 for "sa_", 8 for the date, 6 for the time, 9 for the fraction, 12 hex digits and 3
  // separating underscores.
  EXPECT_EQ(ref->size(), 41u);
  EXPECT_TRUE(std::regex_match(*ref, std::regex("^sa_20261216_171800_000000000_[0-9a-f]{12}$"))) << *ref;
  EXPECT_TRUE(validSubagentRef(*ref));
}

TEST_F(SubagentStoreTest, PrepareFreshWritesARunningRecordOwnerOnly) {
  EXPECT_EQ(NewSubagentStore(nullptr), nullptr);
  // A root of blanks counts as no root at all.
  EXPECT_EQ(NewSubagentStore(std::make_shared<FilePersistence>("  ")), nullptr);

  // The padding around the parent must be gone from the stored record, which is compared with
  // "parent-1" below.
  auto run = store_->PrepareFresh(Spec(" parent-1 "));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  const std::string ref = (*run)->Ref;
  // The nine-digit field is zero here too, so references made within the same second differ only
  // in their hex digits.
  EXPECT_TRUE(std::regex_match(ref, std::regex("^sa_[0-9]{8}_[0-9]{6}_000000000_[0-9a-f]{12}$"))) << ref;
  struct stat st{};
  ASSERT_EQ(::stat(MetaPath(ref).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string text = ReadAll(MetaPath(ref));
  // Pins the layout of the record as well as its content: ref is the first key, with a two-space
  // indent.
  const std::string head = "{\n  \"ref\": \"" + ref + "\",\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(ReadAll(JoinPath(store_->Dir(), ref + ".transcript")), "1");  // the system message

  auto meta = store_->LoadMeta(ref);
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->status, "running");
  EXPECT_EQ(meta->parent_session, "parent-1");
  EXPECT_EQ(meta->created_at, meta->updated_at);
  EXPECT_EQ(meta->capsule.SystemPromptSource, "task-default");

  // The reference stays locked until Release.
  auto again = store_->lock(ref);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "subagent reference \"" + ref + "\" is already running; retry after it finishes");
  // An Error tests true when it holds a failure, so EXPECT_FALSE expects success. The second
  // Release must also succeed, yet leave the close count at 1.
  EXPECT_FALSE((*run)->Release());
  EXPECT_EQ(persistence_->last->closes, 1);
  EXPECT_FALSE((*run)->Release());
  EXPECT_EQ(persistence_->last->closes, 1);
  // A successful lock yields the function that gives the reference back, and it is called below so
  // the lock is not left held.
  auto relock = store_->lock(ref);
  ASSERT_TRUE(relock.ok());
  (*relock)();
}

// Each refusal has to come before anything is created, hence the checks that the store directory
// is still absent.
TEST_F(SubagentStoreTest, PrepareRefusals) {
  auto blank = store_->PrepareFresh(Spec("  "));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "subagent transcript parent session is required");
  EXPECT_FALSE(fs::exists(store_->Dir()));

  store_->WithDestroyedChecker([](const std::string& id) { return id == "gone"; });
  auto gone = store_->PrepareFresh(Spec("gone"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "subagent parent session is destroyed");
  EXPECT_FALSE(fs::exists(store_->Dir()));

  // The reference is well formed and the parent is not the destroyed one, so the refusal comes
  // from continuation itself.
  auto cont = store_->PrepareContinue("sa_x", Spec());
  ASSERT_FALSE(cont.ok());
  EXPECT_EQ(cont.error().Message(), "subagent continuation is retired; start a fresh subagent");
}

TEST_F(SubagentStoreTest, AFailedRecordWriteDeletesTheTranscript) {
  persistence_->block_record = true;
  auto run = store_->PrepareFresh(Spec());
  ASSERT_FALSE(run.ok());
  // The blocking directory is still listed here. What must be gone is the transcript and any
  // temporary file of the record write.
  for (const auto& e : fs::directory_iterator(store_->Dir())) {
    EXPECT_NE(e.path().extension(), ".transcript") << e.path();  // deleted again
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
  // The failed prepare hands out no run to release, so the store has to close the transcript
  // itself, exactly once.
  EXPECT_EQ(persistence_->last->closes, 1);
}

// An outcome can be stored once. Repeating the same one succeeds without another flush, while a
// different one is an error.
TEST_F(SubagentStoreTest, TerminalOutcomes) {
  auto run = store_->PrepareFresh(Spec());
  ASSERT_TRUE(run.ok());
  SubagentRun* r = run->get();
  ASSERT_FALSE(store_->SaveCompleted(r));
  EXPECT_EQ(persistence_->last->flushes, 1);
  ASSERT_FALSE(store_->SaveCompleted(r));  // the same outcome again: no write
  EXPECT_EQ(persistence_->last->flushes, 1);
  EXPECT_EQ(store_->LoadMeta(r->Ref)->status, "completed");
  Error failed = store_->SaveFailed(r);
  EXPECT_EQ(failed.Message(), "subagent \"" + r->Ref + "\" already has a persisted terminal outcome");

  struct Case {
    SubagentOutcome first, second;
    std::string status;
    bool second_ok;
  };
  // The stored status is coarser than the outcome: failed and partial both become "failed", and
  // cancelled becomes "interrupted". The second save is compared by outcome, not by stored status.
  // Failed then partial is refused although both map to "failed", and two failed outcomes that
  // differ only in "x" and "y" are refused too.
  for (const Case& c : std::vector<Case>{
           {{"", "failed", "", "provider", true}, {"", "partial", "", "provider", true}, "failed", false},
           {{"", "cancelled", "", "", false}, {"", "cancelled", "", "", false}, "interrupted", true},
           {{"", "partial", "", "x", false}, {"", "partial", "", "x", false}, "failed", true},
           {{"", "failed", "", "x", false}, {"", "failed", "", "y", false}, "failed", false},
       }) {
    // Every row needs its own run, because the first saved outcome is final.
    auto run2 = store_->PrepareFresh(Spec());
    ASSERT_TRUE(run2.ok());
    ASSERT_FALSE(store_->SaveOutcome(run2->get(), c.first));
    auto meta = store_->LoadMeta((*run2)->Ref);
    EXPECT_EQ(meta->status, c.status);
    EXPECT_EQ(meta->outcome, c.first.status);
    EXPECT_EQ(meta->retryable, c.first.retryable);
    EXPECT_EQ(meta->error_code, c.first.error_code);
    EXPECT_EQ(store_->SaveOutcome(run2->get(), c.second).ok(), c.second_ok) << c.second.status;
  }

  // A destroyed parent: nothing is written.
  auto run3 = store_->PrepareFresh(Spec("p3"));
  ASSERT_TRUE(run3.ok());
  // The checker is installed after the run was prepared, since PrepareFresh would refuse a
  // destroyed parent. The save then reports no error but leaves the record at "running".
  store_->WithDestroyedChecker([](const std::string& id) { return id == "p3"; });
  EXPECT_FALSE(store_->SaveFailed(run3->get()));
  EXPECT_EQ(store_->LoadMeta((*run3)->Ref)->status, "running");
}

TEST_F(SubagentStoreTest, LoadMetaFailures) {
  // The form of the reference is judged first, so a path that would lead out of the store gets
  // this error and not a missing-file one.
  auto bad = store_->LoadMeta("../x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid subagent reference \"../x\"");
  auto missing = store_->LoadMeta("sa_none");
  ASSERT_FALSE(missing.ok());
  // The wrapped message keeps its cause, so callers can still tell a missing record from a damaged
  // one.
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_TRUE(HasPrefix(missing.error().Message(), "load subagent metadata \"sa_none\": "));

  fs::create_directories(store_->Dir());
  // Valid JSON whose ref disagrees with the file name counts as a decode failure.
  std::ofstream(MetaPath("sa_other")) << R"({"ref":"sa_else","status":"running","parentSession":"p"})";
  auto mismatch = store_->LoadMeta("sa_other");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(As<subagentMetaDecodeError>(mismatch.error()), nullptr);
  EXPECT_EQ(mismatch.error().Message(), "decode subagent metadata \"sa_other\": metadata identity mismatch");
}

TEST_F(SubagentStoreTest, CleanupMarksStaleRunsOfIdleParents) {
  std::vector<std::string> refs;
  // The run handles go out of scope without an outcome, so all three records still say "running".
  for (const char* parent : {"idle", "busy", "idle"}) {
    auto run = store_->PrepareFresh(Spec(parent));
    ASSERT_TRUE(run.ok());
    refs.push_back((*run)->Ref);
  }
  auto done = store_->PrepareFresh(Spec("idle"));
  ASSERT_TRUE(done.ok());
  ASSERT_FALSE(store_->SaveCompleted(done->get()));
  // Neither a truncated record nor one without a parent may stop the cleanup. They are not counted
  // and no guard call is made for them.
  std::ofstream(MetaPath("sa_broken")) << "{";
  std::ofstream(MetaPath("sa_orphan")) << R"({"ref":"sa_orphan","status":"running"})";

  auto none = store_->CleanupStaleRunning();  // no idle guard: nothing changes
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  std::vector<std::string> guarded;
  // The guard runs the work only for an idle parent. False means the parent was skipped, and an
  // error from the work is passed on.
  store_->WithParentIdleGuard([&](const Context& ctx, const std::string& parent,
                                  const std::function<Error(const Context&)>& work) -> Result<bool> {
    guarded.push_back(parent);
    if (parent == "busy") return false;
    TW_TRY(work(ctx));
    return true;
  });
  auto changed = store_->CleanupStaleRunning();
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  // The two are refs[0] and refs[2]. The completed run shares their parent but is left alone.
  EXPECT_EQ(*changed, 2);
  // Each parent is offered once however many runs it has, in sorted order and not in the order of
  // creation.
  EXPECT_EQ(guarded, (std::vector<std::string>{"busy", "idle"}));
  EXPECT_EQ(store_->LoadMeta(refs[0])->status, "interrupted");
  // Cleanup changes the status but records no outcome, unlike a run saved as cancelled.
  EXPECT_EQ(store_->LoadMeta(refs[0])->outcome, "");
  EXPECT_EQ(store_->LoadMeta(refs[1])->status, "running");
  EXPECT_EQ(store_->LoadMeta(refs[2])->status, "interrupted");
  EXPECT_EQ(store_->LoadMeta((*done)->Ref)->status, "completed");

  // "busy" is now the only parent with a running record, so the guard's error is reported under
  // its name.
  store_->WithParentIdleGuard(
      [](const Context&, const std::string&, const std::function<Error(const Context&)>&) -> Result<bool> {
        return Error::New("locked");
      });
  auto failed = store_->CleanupStaleRunning();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "clean subagents for parent \"busy\": locked");

  // A root that does not exist means there is nothing to clean, but a plain file in its place is
  // an error.
  auto missing = NewSubagentStore(std::make_shared<FilePersistence>(dir_.Join("nope")))->CleanupStaleRunning();
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 0);
  std::ofstream(dir_.Join("file")) << "x";
  auto file = NewSubagentStore(std::make_shared<FilePersistence>(dir_.Join("file")))->CleanupStaleRunning();
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "subagent store path \"" + dir_.Join("file") + "\" is not a directory");
}

TEST_F(SubagentStoreTest, Lineage) {
  // Maps a session to its parent: c leads to b and then a, while x and y point at each other.
  std::map<std::string, std::string> parents{{"c", "b"}, {"b", "a"}, {"x", "y"}, {"y", "x"}};
  // Without a catalog even a session compared with itself gives an error, not true.
  EXPECT_EQ(store_->isAncestorSession("a", "a").error().Message(), "current parent session catalog is unavailable");
  // An empty parent ends the chain. The added blanks check that the store trims what the catalog
  // returns.
  store_->WithParentCatalog([&](const Context&, const std::string& id) -> Result<std::string> {
    auto it = parents.find(id);
    return it == parents.end() ? std::string() : " " + it->second + " ";
  });
  // Ancestors are listed nearest first, without the session itself.
  EXPECT_EQ(*store_->sessionAncestors(" c "), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(store_->sessionAncestors("").value().empty());
  EXPECT_TRUE(*store_->isAncestorSession("a", "c"));
  // A session counts as its own ancestor, but an empty id is nobody's ancestor.
  EXPECT_TRUE(*store_->isAncestorSession("c", "c"));
  EXPECT_FALSE(*store_->isAncestorSession("c", "a"));
  EXPECT_FALSE(*store_->isAncestorSession("", "a"));
  EXPECT_EQ(store_->sessionAncestors("x").error().Message(), "cycle at session \"x\"");
}

}  // namespace
}  // namespace tw::agent

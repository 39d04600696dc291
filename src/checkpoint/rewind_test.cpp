#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "checkpoint/store.h"
#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::checkpoint {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

uint32_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string stateOf(const std::string& manifest) {
  json::Value v;
  if (json::UnmarshalInto(slurp(manifest), v)) return "";
  TransactionManifest m;
  if (json::UnmarshalInto(slurp(manifest), m)) return "";
  return m.state;
}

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

class RewindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.Join("ws");
    cp_ = tmp_.Join("cp");
    scratch_ = tmp_.Join("scratch");
    fs::create_directories(ws_);
    fs::create_directories(scratch_);
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    ::setenv("TMPDIR", scratch_.c_str(), 1);
  }
  void TearDown() override {
    internal::SetTransactionStepHook(nullptr);
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::string w(std::string_view rel) const { return ws_ + "/" + std::string(rel); }

  // A tool write of the current turn, captured before and after.
  void toolWrite(Store& s, const std::string& rel, std::optional<std::string> data, uint32_t mode = 0) {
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
    spit(w("a.txt"), "before\n");
    ::chmod(w("a.txt").c_str(), 0600);
    auto s = New(cp_, ws_);
    s->Begin(0, "p", 0, "t0");
    toolWrite(*s, "a.txt", "after\n", 0644);
    toolWrite(*s, "new.txt", "fresh\n");
    return s;
  }

  std::string tx(const std::string& id) const { return cp_ + "/transactions/" + id + ".json"; }

  testing::TempDir tmp_;
  std::string ws_, cp_, scratch_;
  std::optional<std::string> old_tmpdir_;
};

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
  EXPECT_TRUE(fs::exists(w(".a.txt.tarnwick-" + res.transaction_id + "-0.bak")));
  EXPECT_EQ(s->LastUndoTransactionID(), res.transaction_id);
  std::string text = slurp(tx(res.transaction_id));
  EXPECT_NE(text.find("\"state\": \"committed\""), std::string::npos) << text;

  // The same plan again.
  auto [again, err2] = s->CommitRewindWithForward(plan->plan_id, "", nullptr);
  EXPECT_EQ(err2.Message(), "unknown or expired plan \"" + plan->plan_id + "\"");
  EXPECT_EQ(again.error, "unknown or expired plan");
}

TEST_F(RewindTest, BinaryThatLooksLikeUtf16ComesBackByteForByte) {
  std::string bin("\x41\x00\x42\x00\x00\xd8\x43\x00\xff\xfe", 10);
  spit(w("b.bin"), bin);
  auto s = New(cp_, ws_);
  s->Begin(0, "p", 0, "");
  toolWrite(*s, "b.bin", "text");
  std::vector<std::string> written, deleted;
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
  EXPECT_EQ(c.checkpoint_sha, Digest("before\n"));
  EXPECT_EQ(c.last_owned_sha, Digest("after\n"));
  EXPECT_EQ(c.current_sha, Digest("user edit\n"));
  auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
  EXPECT_EQ(err.Message(), "file conflicts detected");
  EXPECT_EQ(res.conflicts.size(), 1u);
  EXPECT_EQ(slurp(w("a.txt")), "user edit\n");

  // A tool write between preview and commit.
  spit(w("a.txt"), "after\n");
  plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  ASSERT_TRUE(plan->can_files);
  ASSERT_FALSE(s->Barrier()->EnterWrite());
  s->Barrier()->ExitWrite();
  EXPECT_EQ(s->ValidatePlanSessionRevision(plan->plan_id, 0).Message(),
            "checkpoint ownership or workspace changed since preview");
  EXPECT_EQ(s->ValidatePlanSessionRevision(plan->plan_id, 5).Message(), "conversation changed since preview");
  auto [r2, e2] = s->CommitRewind(plan->plan_id, nullptr);
  EXPECT_EQ(e2.Message(), "workspace changed since preview");
  ASSERT_EQ(r2.conflicts.size(), 1u);
  EXPECT_EQ(json::Marshal(r2.conflicts[0]).value(),
            R"({"path":"","reason":"stale_plan","currentExisted":false,"checkpointExisted":false})");
  EXPECT_EQ(slurp(w("a.txt")), "after\n");

  // Barrier busy.
  plan = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  ASSERT_TRUE(s->Barrier()->TryEnterWrite());
  auto [r3, e3] = s->CommitRewind(plan->plan_id, nullptr);
  s->Barrier()->ExitWrite();
  EXPECT_EQ(e3.Message(), "workspace mutation in progress");
}

TEST_F(RewindTest, PrecheckReasons) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> act;
    std::string reason3;  // rewinding to turn 3 (the file did not exist before)
    std::string reason4;  // to turn 4 (it held "Y")
  };
  std::vector<Case> cases = {
      {"untouched", [](const std::string&) {}, "", ""},
      {"edited", [](const std::string& p) { spit(p, "W"); }, "manual_edit", "manual_edit"},
      {"deleted", [](const std::string& p) { fs::remove(p); }, "", "external_change"},
      {"chmod", [](const std::string& p) { ::chmod(p.c_str(), 0700); }, "mode_change", "mode_change"},
      {"back to checkpoint", [](const std::string& p) { spit(p, "Y"); }, "manual_edit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws_);
    fs::remove_all(cp_);
    fs::create_directories(ws_);
    auto s = New(cp_, ws_);
    s->Begin(3, "p", 0, "");
    toolWrite(*s, "f", "Y", 0644);
    s->Begin(5, "p", 0, "");
    toolWrite(*s, "f", "Z", 0644);
    auto revs = s->earliestRevisions(4);
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_EQ(revs["f"].sha256, Digest("Y"));
    EXPECT_EQ(revs["f"].after_sha256, Digest("Z"));
    EXPECT_FALSE(s->earliestRevisions(3)["f"].existed);
    EXPECT_TRUE(s->earliestRevisions(6).empty());
    c.act(w("f"));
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
  p = s->PrepareRewind(0, kScopeBoth, 0, 3, true);
  EXPECT_TRUE(p->can_files);
  EXPECT_TRUE(p->can_conversation);
  EXPECT_EQ(p->disabled_reason, "");
  p = s->PrepareRewind(0, kScopeBoth, 0, 0, false);
  EXPECT_EQ(p->disabled_reason, "conversation boundary unavailable");

  s->SetActiveWriters({ActiveWriter{"w1", 0, "", "bash"}});
  p = s->PrepareRewind(0, kScopeBoth, 0, 1, true);
  EXPECT_FALSE(p->can_files);
  EXPECT_EQ(p->disabled_reason, "active background writer");
  ASSERT_EQ(p->conflicts.size(), 1u);
  EXPECT_EQ(p->conflicts[0].reason, "active_writer");
  EXPECT_FALSE(s->PeekPlan(p->plan_id).second);
  s->SetActiveWriters({});

  FakeClock clock(FromUnixMillis(1'000'000'000'000));
  s->SetClock(&clock);
  auto old = s->PrepareRewind(0, kScopeConversation, 0, 1, true);
  clock.Advance(std::chrono::seconds(600));
  (void)s->PrepareRewind(0, kScopeConversation, 0, 1, true);
  EXPECT_TRUE(s->PeekPlan(old->plan_id).second);
  clock.Advance(std::chrono::milliseconds(1));
  (void)s->PrepareRewind(0, kScopeConversation, 0, 1, true);
  EXPECT_FALSE(s->PeekPlan(old->plan_id).second);
  s->SetClock(&RealClock());

  std::string id = newID("tx");
  EXPECT_EQ(id.size(), 3u + 19u + 1u + 8u) << id;
  EXPECT_EQ(id.substr(0, 3), "tx-");
}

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
    if (step == "rename" && ++renames == 3) return Error::New("injected");
    return Error();
  });
  auto [res, err] = s->CommitRewind(plan->plan_id, nullptr);
  internal::SetTransactionStepHook(nullptr);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(slurp(w("a.txt")), "A1");
  EXPECT_EQ(slurp(w("b.txt")), "B1");
  ASSERT_EQ(res.files.size(), 2u);
  EXPECT_EQ(res.files[0].phase, "done");
  EXPECT_TRUE(res.files[0].compensated);
  EXPECT_EQ(res.files[1].phase, "commit");
  EXPECT_NE(res.files[1].error.find("injected"), std::string::npos);
  auto m = manifestOf(tx(res.transaction_id));
  EXPECT_EQ(m.state, "aborted");
  EXPECT_NE(m.error.find("injected"), std::string::npos);
}

}  // namespace
}  // namespace tw::checkpoint

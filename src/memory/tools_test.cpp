#include "memory/tools.h"

#include <mutex>
#include <regex>

#include "base/path.h"
#include "base/strings.h"
#include "gtest/gtest.h"
#include "memory/internal.h"
#include "memory/queue.h"
#include "memory/test_util.h"
#include "tool/tool.h"

namespace tw::memory {
namespace {

// The session's side of the queue: the notes it got and the automatic-write
// authorisations the approval step recorded, by exact argument bytes.
class TestQueue : public Queue {
 public:
  void QueueMemory(std::string_view note) override {
    std::lock_guard lock(mu_);
    notes.emplace_back(note);
  }
  bool ClaimAutoMemoryWrite(std::string_view raw) override {
    std::lock_guard lock(mu_);
    auto it = auths.find(std::string(raw));
    if (it == auths.end()) return false;
    if (--it->second == 0) auths.erase(it);
    return true;
  }
  std::vector<std::string> notes;
  std::map<std::string, int> auths;

 private:
  std::mutex mu_;
};

class MemoryToolsTest : public MemoryTest {
 protected:
  Result<std::string> Run(const std::shared_ptr<const tool::Tool>& t, std::string_view args) {
    return t->Execute(WithQueue(Background(), queue_), args);
  }
  std::string Text(const std::shared_ptr<const tool::Tool>& t, std::string_view args) {
    Result<std::string> r = Run(t, args);
    return r.ok() ? *r : "error: " + r.error().Message();
  }
  std::shared_ptr<TestQueue> queue_ = std::make_shared<TestQueue>();
  std::shared_ptr<const tool::Tool> remember_ = NewRememberTool(store_);
  std::shared_ptr<const tool::Tool> forget_ = NewForgetTool(store_);
  std::shared_ptr<const tool::Tool> recall_ = NewRecallTool(store_);
};

TEST_F(MemoryToolsTest, RememberSavesQueuesANoteAndSaysWhere) {
  EXPECT_EQ(remember_->Name(), "remember");
  EXPECT_FALSE(remember_->ReadOnly());
  const std::string out = Text(remember_, R"({"title":"Prefers tabs","description":"d","body":"b"})");
  EXPECT_TRUE(std::regex_match(
      out, std::regex("Saved memory id=mem-[0-9a-f]{32} revision=1 \\(project background\\) as "
                      "project/prefers-tabs\\.md \\(it applies now and its derived index loads automatically in "
                      "future sessions\\)\\.")))
      << out;
  EXPECT_EQ(queue_->notes, std::vector<std::string>{"Saved memory \"prefers-tabs\" (project): d\nb"});
  EXPECT_TRUE(store_.Read("project/prefers-tabs"));

  // Without name and title the description gives the slug; a blank
  // description is content for the tool; " Global " is the global scope.
  EXPECT_NE(Text(remember_, R"({"description":"Use pnpm here","body":"x","scope":" Global "})")
                .find("(global background) as global/use-pnpm-here.md"),
            std::string::npos);
  EXPECT_NE(Text(remember_, R"({"name":"blank","description":"  ","body":"x"})").find("revision=1"), std::string::npos);
  EXPECT_EQ(store_.Read("global/use-pnpm-here")->scope, "global");

  // Expiry: a date is midnight UTC; NEVER and none clear it on update.
  ASSERT_NE(
      Text(remember_, R"({"name":"exp","description":"d","body":"b","expires_at":"2026-03-01"})").find("revision=1"),
      std::string::npos);
  EXPECT_EQ(store_.Read("exp")->expires_at, *Time::ParseRFC3339("2026-03-01T00:00:00Z"));
  for (std::string_view never : {"NEVER", "none"}) {
    ASSERT_TRUE(store_
                    .Save(Memory{.name = "exp",
                                 .description = "d",
                                 .expires_at = *Time::ParseRFC3339("2027-01-01T00:00:00Z"),
                                 .body = "b"})
                    .ok());
    Text(remember_, R"({"name":"exp","description":"d","body":"b2","expires_at":")" + std::string(never) + "\"}");
    EXPECT_TRUE(store_.Read("exp")->expires_at.IsZero()) << never;
  }
}

TEST_F(MemoryToolsTest, RememberRefusals) {
  struct Case {
    std::string args, want;
  };
  const std::vector<Case> cases = {
      {"[1]", "error: invalid arguments: "},
      {R"({"description":1})", "error: invalid arguments: "},
      {R"({"description":"d"})", "error: description and body are required"},
      {R"({"description":"d","body":"b","scope":"team"})", "error: scope must be one of project, global"},
      {R"({"description":"d","body":"b","activation":"always"})", "error: activation must be one of relevant, pinned"},
      {R"({"description":"d","body":"b","volatility":"x"})",
       "error: volatility must be one of evergreen, stable, volatile"},
      {R"({"description":"d","body":"b","expires_at":"03/01/2026"})",
       "error: expires_at must be RFC3339, YYYY-MM-DD, or \"never\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(remember_, c.args).rfind(c.want, 0), 0u) << c.args;
  EXPECT_TRUE(queue_->notes.empty());
  EXPECT_TRUE(store_.ListAll().empty());
}

// An automatically approved call may create a fact but never change one:
// the claim is keyed by the exact bytes, consumed once, even by a call that
// then fails, and makes the save create-only.
TEST_F(MemoryToolsTest, AnAutomaticallyApprovedRememberIsCreateOnly) {
  const std::string args = R"({"name":"prefers-tabs","type":"project","description":"d","body":"b"})";
  ASSERT_EQ(Text(remember_, args).rfind("Saved memory", 0), 0u);
  const std::string before = ReadAll(JoinPath(store_.dir, "prefers-tabs.md"));
  queue_->notes.clear();

  queue_->auths[args] = 1;
  EXPECT_EQ(Text(remember_, args), "error: memory \"prefers-tabs\" already exists; automatic writes are create-only");
  EXPECT_TRUE(queue_->auths.empty());
  EXPECT_EQ(ReadAll(JoinPath(store_.dir, "prefers-tabs.md")), before);
  EXPECT_TRUE(queue_->notes.empty());
  // The authorisation is gone: the same bytes now update as an ordinary call.
  EXPECT_NE(Text(remember_, args).find("revision=2"), std::string::npos);

  const std::string bad = R"({"name":"other","description":"d","body":"b","activation":"x"})";
  queue_->auths[bad] = 1;
  EXPECT_EQ(Text(remember_, bad).rfind("error: activation", 0), 0u);
  EXPECT_TRUE(queue_->auths.empty());
  // Other bytes for the same fact find no authorisation.
  queue_->auths[args] = 1;
  EXPECT_NE(
      Text(remember_, R"({"name":"prefers-tabs", "type":"project","description":"d","body":"b"})").find("revision=3"),
      std::string::npos);
  EXPECT_EQ(queue_->auths[args], 1);
}

TEST_F(MemoryToolsTest, AssessRememberWrite) {
  ASSERT_TRUE(store_.Save(Memory{.name = "held", .title = "Deploy: Staging!", .body = "x"}).ok());
  const std::string body6000(6000, 'x');
  struct Case {
    std::string args, reason;
  };
  const std::vector<Case> cases = {
      {"{", "invalid remember request"},
      {R"({"name":"foo","type":"project","description":"d","body":"b"})", "new low-risk project fact"},
      {R"({"name":"foo","type":"reference","description":"d","body":")" + body6000 + "\"}",
       "new low-risk project fact"},
      {R"({"name":"foo","type":"reference","description":"d","body":")" + body6000 + "é\"}",
       "memory body exceeds the automatic-write budget"},
      {R"({"name":"global/foo.md","type":"project","description":"d","body":"b"})",
       "global memory requires confirmation"},
      {R"({"name":"project/foo.md","scope":"global","type":"project","description":"d","body":"b"})",
       "memory reference scope conflicts with explicit scope"},
      {R"({"name":"foo","type":"project","description":"  ","body":"b"})", "description and body are required"},
      {R"({"name":"foo","description":"d","body":"b"})",
       "only explicitly classified project/reference facts are low-risk"},
      {R"({"name":"foo","type":"note","description":"d","body":"b"})",
       "only explicitly classified project/reference facts are low-risk"},
      {R"({"name":"foo","type":"project","description":"d","body":"b","id":"mem-1"})",
       "memory updates require confirmation"},
      {R"({"name":"foo","type":"project","description":"d","body":"b","expected_revision":2})",
       "memory updates require confirmation"},
      {R"({"name":"!!!","type":"project","description":"d","body":"b"})", "memory name cannot be derived"},
      {R"({"name":"foo","type":"project","description":"d","body":"write to ops@mail.example.com"})",
       "memory may contain sensitive information"},
      {R"({"name":"foo","type":"project","description":"d","body":"-----BEGIN OPENSSH PRIVATE KEY-----"})",
       "memory may contain sensitive information"},
      {R"({"name":"foo","type":"project","description":"d","body":"key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"})",
       "memory may contain sensitive information"},
      {R"({"name":"held","type":"project","description":"d","body":"b"})",
       "an existing memory may already cover this fact"},
      {R"({"name":"foo","title":"deploy staging","type":"project","description":"d","body":"b"})",
       "an existing memory may already cover this fact"},
  };
  for (const Case& c : cases) {
    RememberAssessment a = AssessRememberWrite(store_, c.args);
    EXPECT_EQ(a.reason, c.reason) << c.args.substr(0, 120);
    EXPECT_EQ(a.allowed, c.reason == "new low-risk project fact") << c.args.substr(0, 120);
  }
  RememberAssessment g = AssessRememberWrite(store_, R"({"name":"global/Foo.md","description":"d","body":"b"})");
  EXPECT_EQ(g.name, "foo");
  EXPECT_EQ(g.scope, "global");
  EXPECT_EQ(g.type, "project");
  EXPECT_EQ(AssessRememberWrite(Store{}, R"({"name":"foo","type":"project","description":"d","body":"b"})").reason,
            "project memory store is unavailable");
}

TEST_F(MemoryToolsTest, ForgetArchivesAndSaysWhatItDid) {
  ASSERT_TRUE(store_.Save(Memory{.name = "old-fact", .description = "d", .body = "b"}).ok());
  EXPECT_EQ(Text(forget_, R"({"name":"project/old-fact.md"})"),
            "Forgot memory \"project/old-fact.md\" (it no longer applies and will not load in future sessions; "
            "archived from project/old-fact.md).");
  EXPECT_EQ(queue_->notes, std::vector<std::string>{"Forgot memory \"old-fact\" — disregard its loaded guidance and "
                                                    "background-index entry for the rest of this session."});
  EXPECT_FALSE(store_.Read("old-fact"));
  EXPECT_EQ(store_.ListArchived().size(), 1u);
  EXPECT_EQ(Text(forget_, R"({"name":"Nothing.md"})"),
            "Forgot memory \"Nothing.md\" (it no longer applies and will not load in future sessions).");
  EXPECT_EQ(queue_->notes.back().rfind("Forgot memory \"nothing\" — ", 0), 0u);
  EXPECT_EQ(Text(forget_, R"({"name":""})"), "error: name is required");
  EXPECT_EQ(Text(forget_, R"({"name":"!!!"})"), "error: memory needs a name");
  EXPECT_EQ(Text(forget_, "null").rfind("error: invalid arguments: ", 0), 0u);
}

TEST_F(MemoryToolsTest, MemorySearchReadAndList) {
  EXPECT_TRUE(recall_->ReadOnly());
  ASSERT_TRUE(
      store_.Save(Memory{.name = "compare", .title = "Compare", .description = "how a<b", .body = "a<b x"}).ok());
  ASSERT_TRUE(store_.Save(Memory{.name = "zeta", .description = "deploy staging", .body = "deploy staging"}).ok());
  ASSERT_TRUE(store_.Save(Memory{.name = "alpha", .description = "deploy staging", .body = "deploy staging"}).ok());
  ASSERT_TRUE(
      store_.Save(Memory{.name = "g", .description = "global one", .type = "user", .scope = "global", .body = "x"})
          .ok());
  const Memory cmp = *store_.Read("compare");

  const std::string found = Text(recall_, R"({"operation":"search","query":"a<b"})");
  EXPECT_EQ(found.rfind("Memory search results for \"a\\u003cb\":\n\n1. score=", 0), 0u) << found;
  EXPECT_NE(
      found.find(
          " id=" + cmp.id +
          " revision=1 name=compare scope=project type=project title=Compare\n"
          "   reference: project/compare.md\n   description: how a<b\n   snippet: compare Compare project project how "
          "a<b a<b x\n"),
      std::string::npos)
      << found;
  EXPECT_TRUE(HasSuffix(found, "\n\nUse operation=\"read\" with a stable memory id to inspect the full saved fact."));

  // Equal scores come by name.
  const std::string tie = Text(recall_, R"({"operation":"search","query":"staging"})");
  EXPECT_LT(tie.find("name=alpha"), tie.find("name=zeta")) << tie;

  EXPECT_EQ(Text(recall_, R"({"operation":"search","query":"nowhere"})"),
            "No saved memories matched \"nowhere\".\n\n0 results does not prove the fact was never recorded. Try:\n"
            "1. Retry with 1-3 distinctive terms (function name, task id, rare phrase) instead of a long generic "
            "sentence.\n2. For exact literals that punctuation splits (URLs, ports, file paths, command flags), "
            "search one distinctive token or inspect the memory directory directly.\n3. For verbatim original "
            "wording or exact command output, use the history tool; saved memories may paraphrase.");

  EXPECT_EQ(Text(recall_, R"({"operation":"read","name":")" + cmp.id + "\"}"),
            "Memory compare\nid: " + cmp.id +
                "\nrevision: 1\ntitle: Compare\nscope: project\ntype: project\ndescription: how a<b\nreference: "
                "project/compare.md\n\na<b x");
  const Memory g = *store_.Read("global/g");
  EXPECT_EQ(Text(recall_, R"({"operation":"list","scope":"global"})"),
            "Saved memories:\n- [g](g.md) reference=global/g.md id=" + g.id +
                " revision=1 scope=global type=user - global one");
  EXPECT_EQ(Text(recall_, R"({"operation":"list","limit":1})").find('\n', 16), std::string::npos);
  EXPECT_EQ(Text(recall_, R"({"operation":"list","type":"feedback"})"), "No saved memories found.");

  struct Case {
    std::string args, want;
  };
  const std::vector<Case> errors = {
      {R"({"operation":"read","name":"Project/Foo.md"})", "error: memory \"project-foo-md\" not found"},
      {R"({"operation":"search","query":"!!!"})", "error: query must contain at least one letter or number"},
      {R"({"operation":"search","query":"  "})", "error: query is required"},
      {R"({"operation":"read","name":"compare","type":"x"})",
       "error: type must be one of user, feedback, project, reference"},
      {R"({"operation":"list","scope":"team"})", "error: scope must be one of project, global"},
      {R"({"operation":" "})", "error: operation is required"},
      {R"({"operation":"Search"})", "error: unknown operation \"Search\""},
      {"[]", "error: invalid arguments: arguments must be a JSON object"},
  };
  for (const Case& c : errors) EXPECT_EQ(Text(recall_, c.args), c.want) << c.args;
  // Without a project directory every operation answers the same text.
  for (std::string_view args : {R"({"operation":"list"})", R"({"operation":"nonsense"})"}) {
    EXPECT_EQ(Text(NewRecallTool(Store{}), args), "Memory store is unavailable.");
  }
}

TEST_F(MemoryToolsTest, MemorySearchKeepsOnlyHitsNearTheBestAndTheLimit) {
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(store_.Save(Memory{.name = "f" + std::to_string(100 + i), .body = "deploy"}).ok());
  }
  // A hit far below the best is dropped even when fewer than the limit remain.
  std::string filler;
  for (int i = 0; i < 3000; ++i) filler += "y ";
  ASSERT_TRUE(store_.Save(Memory{.name = "weak", .type = "reference", .body = filler + "deploy"}).ok());
  ASSERT_TRUE(store_.Save(Memory{.name = "strong", .type = "reference", .body = "deploy"}).ok());
  // Short documents without the term keep the average length low.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store_.Save(Memory{.name = "r" + std::to_string(i), .type = "reference", .body = "other"}).ok());
  }
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find(" score="); at != std::string::npos; at = s.find(" score=", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(Text(recall_, R"({"operation":"search","query":"deploy"})")), 8u);
  EXPECT_EQ(count(Text(recall_, R"({"operation":"search","query":"deploy","limit":-3})")), 8u);
  EXPECT_EQ(count(Text(recall_, R"({"operation":"search","query":"deploy","limit":50})")), 20u);
  const std::string refs = Text(recall_, R"({"operation":"search","query":"deploy","type":"reference"})");
  EXPECT_EQ(count(refs), 1u) << refs;
  EXPECT_NE(refs.find("name=strong"), std::string::npos);
}

}  // namespace
}  // namespace tw::memory

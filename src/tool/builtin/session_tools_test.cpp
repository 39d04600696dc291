/*
 * Pins the answers and refusals of the session tools word for word, since the model reads those
 * strings. Each test makes a tool, runs it with literal JSON and compares the returned text.
 * Compress and goal calls then go through a fake bound into the Context, which records the request
 * it was handed, so a test sees both what the tool answered and what it passed on. Calls on a bare
 * Background() context show what happens when nothing is bound.
 */
#include "tool/builtin/session_tools.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "goal/goal.h"
#include "goal/view.h"
#include "tool/bindings.h"
#include "tool/compressor.h"

namespace tw::tool::builtin {
namespace {

// Folds a result into one string for comparison. A success where a refusal was expected shows up
// as "(ok) ..." in the failure message, so no test has to ask for the error of a good result.
std::string Err(const Result<std::string>& r) {
  return r.ok() ? "(ok) " + *r : r.error().Message();
}

TEST(TodoWriteTest, Answers) {
  ToolPtr t = NewTodoWrite();
  EXPECT_EQ(*t->Execute(Background(), R"({"todos":[]})"),
            R"({"todos":[],"counts":{"total":0,"pending":0,"in_progress":0,"completed":0}})");
  EXPECT_EQ(
      *t->Execute(
          Background(),
          R"({"todos":[{"content":"  a <b> & c ","status":"in_progress"},{"content":"d","status":"completed"},{"content":"e","status":"in_progress"}]})"),
      R"({"todos":[{"content":"a \u003cb\u003e \u0026 c","status":"in_progress"},{"content":"d","status":"completed"},{"content":"e","status":"in_progress"}],"counts":{"total":3,"pending":0,"in_progress":2,"completed":1}})");
}

TEST(TodoWriteTest, Refusals) {
  ToolPtr t = NewTodoWrite();
  // Statuses are matched with their exact case, so "Pending" fails. Duplicates are found after
  // trimming: " x " at index 1 collides with "x" at index 0, and the message names both indexes.
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"todos":[{"content":"x","status":"done"}]})",
       R"(todos[0].status "done" is invalid; use pending, in_progress, or completed)"},
      {R"({"todos":[{"content":"x","status":"Pending"}]})",
       R"(todos[0].status "Pending" is invalid; use pending, in_progress, or completed)"},
      {R"({"todos":[{"content":"x","status":"pending"},{"content":" x ","status":"pending"}]})",
       R"(todos[1].content duplicates todos[0].content "x"; merge or rename one item)"},
      {R"({"todos":[{"content":"  ","status":"pending"}]})", "todos[0].content must be non-empty after trimming"},
      {R"({"todos":[null]})", "todos[0] must be an object with content and status"},
      {R"({})", "todos is required and must be an array"},
      {R"({"todos":null})", "todos is required and must be an array"},
      {R"({"todos":[]} {"todos":[]})", "invalid todo_write arguments: multiple JSON values are not allowed"},
  };
  for (const Case& c : cases) EXPECT_EQ(Err(t->Execute(Background(), c.args)), c.want) << c.args;
  // Here only the tool's own prefix and suffix and the words "unknown field" are checked, so the
  // parser may word the rest as it likes. The suffix differs by level: an extra member of an item
  // gets the item hint, one at the top gets the whole shape.
  const std::string extra =
      Err(t->Execute(Background(), R"({"todos":[{"content":"x","status":"pending","priority":1}]})"));
  EXPECT_TRUE(HasPrefix(extra, "todos[0] is invalid: ") && extra.find("unknown field") != std::string::npos &&
              HasSuffix(extra, "; use only content and status"))
      << extra;
  const std::string top = Err(t->Execute(Background(), R"({"todos":[],"x":1})"));
  EXPECT_TRUE(HasPrefix(top, "invalid todo_write arguments: ") && top.find("unknown field") != std::string::npos &&
              HasSuffix(top, "; send only {todos:[{content,status}]}"))
      << top;
}

// Keeps the request and echoes its direction, so a test can tell what the tool made of the raw
// arguments before calling.
class FakeCompressor : public ContextCompressor {
 public:
  Result<CompressResult> CompressContext(const Context&, const CompressRequest& r) override {
    last = r;
    return CompressResult{"ok", r.direction, "preview", 4, 1000, 200, "summary", ""};
  }
  CompressRequest last;
};

TEST(CompressTest, ValidatesThenCallsTheCompressor) {
  ToolPtr t = NewCompress();
  // Exactly at the limit. The third case adds one more "a" for 513 bytes and is refused, while the
  // last case sends these 512 and gets past validation.
  const std::string anchor512(512, 'a');
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"direction":"Before","anchor":"x"})", "compress: direction must be before or after"},
      {R"({"direction":"after","anchor":"  "})", "compress: anchor must not be empty"},
      {R"({"direction":"after","anchor":")" + anchor512 + R"(a"})", "compress: anchor exceeds 512 bytes"},
      {R"({"direction":"after","anchor":"x","focus":")" + std::string(2001, 'f') + R"("})",
       "compress: focus exceeds 2000 bytes"},
      {R"({"direction":" after ","anchor":")" + anchor512 + R"("})",
       "compress is unavailable outside an active agent session"},
  };
  // No compressor is bound here, so a message about an argument proves that validation runs before
  // the compressor is looked up. Only the last case, whose arguments are all valid, reaches the
  // "unavailable" refusal.
  for (const Case& c : cases) EXPECT_EQ(Err(t->Execute(Background(), c.args)), c.want);
  EXPECT_TRUE(HasPrefix(Err(t->Execute(Background(), R"({"direction":5})")), "invalid compress args: "));

  auto fake = std::make_shared<FakeCompressor>();
  Context ctx = WithContextCompressor(Background(), fake);
  // The anchor in the answer is the compressor's "preview", not the "hello" that was sent. The
  // request itself holds the trimmed values, checked below.
  EXPECT_EQ(
      *t->Execute(ctx, R"({"direction":" after ","anchor":" hello ","focus":" f "})"),
      R"({"status":"ok","direction":"after","anchor":"preview","messages":4,"source_tokens":1000,"projection_tokens":200,"mode":"summary","reason":""})");
  EXPECT_EQ(fake->last.direction, "after");
  EXPECT_EQ(fake->last.anchor, "hello");
  EXPECT_EQ(fake->last.focus, "f");
}

// Stands in for the session's goal owner. It stores requests without acting on them, so view
// changes only when a test changes it.
class FakeOwner : public GoalLifecycleOwner {
 public:
  Result<goal::View> CreateGoal(const Context&, const goal::CreateRequest& r, const GoalAuthority&) override {
    created = r;
    return view;
  }
  Result<std::optional<goal::View>> GetGoal(const Context&) override {
    // Having no goal is a success with an empty optional, which get_goal renders as {"goal":null}.
    if (!has_goal) return std::optional<goal::View>();
    return std::optional<goal::View>(view);
  }
  Result<goal::View> UpdateGoal(const Context&, const GoalUpdateRequest& r, const GoalAuthority&) override {
    updated = r;
    // The request is stored before this check, so updated is filled even when the call fails.
    if (fail) return fail;
    return view;
  }
  goal::View view;
  bool has_goal = false;
  Error fail;
  goal::CreateRequest created;
  GoalUpdateRequest updated;
};

class GoalToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = std::make_shared<FakeOwner>();
    owner_->view.id = "g1";
    owner_->view.revision = 2;
    owner_->view.objective = "ship it";
    owner_->view.phase = "active";
    // Nonzero, so that GetAndCreate can check that the duration stays out of the answer.
    owner_->view.work_duration_ms = 1234;
    owner_->view.activation = "armed";
    // The context and owner_ share one fake, so changes a test makes through owner_ later are seen
    // by the tools.
    ctx_ = WithGoalLifecycle(Background(), owner_, GoalAuthority{std::string(kGoalSourceHuman)});
  }
  std::shared_ptr<FakeOwner> owner_;
  Context ctx_;
  ToolPtr create_ = NewCreateGoal(), get_ = NewGetGoal(), update_ = NewUpdateGoal();
};

TEST_F(GoalToolsTest, GetAndCreate) {
  // Empty argument text counts as no arguments, the same as "{}".
  EXPECT_EQ(*get_->Execute(ctx_, ""), R"({"goal":null})");
  EXPECT_EQ(Err(get_->Execute(Background(), "{}")), "goal tool requires a current host-attested goal context");
  // Visibility follows the context: without a bound goal owner the tool is not offered to the
  // provider at all.
  EXPECT_FALSE(Ability<ContextualTool>(get_)->ProviderVisible(Background()));
  EXPECT_TRUE(Ability<ContextualTool>(get_)->ProviderVisible(ctx_));
  const std::string extra = Err(get_->Execute(ctx_, R"({"x":1})"));
  EXPECT_TRUE(HasPrefix(extra, "invalid get_goal arguments: ") && extra.find("unknown field") != std::string::npos)
      << extra;
  owner_->has_goal = true;
  const std::string got = *get_->Execute(ctx_, "{}");
  EXPECT_TRUE(HasPrefix(got, R"({"goal":{"id":"g1","revision":2,"objective":"ship it","phase":"active")")) << got;
  // The single closing brace after "armed" shows that activation sits beside the goal object and
  // not inside it.
  EXPECT_TRUE(HasSuffix(got, R"(,"activation":"armed"})")) << got;
  EXPECT_EQ(got.find("workDurationMs"), std::string::npos);

  // Raw JSON fragments pasted in as the value. The last is the string "3", which is refused like
  // the numbers instead of being converted.
  for (const char* bad : {"0", "-1", "2.5", "\"3\""}) {
    EXPECT_EQ(Err(create_->Execute(ctx_, std::string(R"({"objective":"x","max_goal_rounds":)") + bad + "}")),
              "max_goal_rounds must be null or a positive integer")
        << bad;
  }
  EXPECT_EQ(Err(create_->Execute(ctx_, R"({"objective":"   "})")), "objective is required and must be non-empty");
  ASSERT_TRUE(create_->Execute(ctx_, R"({"objective":"  ship it ","max_goal_rounds":null})").ok());
  EXPECT_EQ(owner_->created.objective, "ship it");
  // An explicit null means no limit and reaches the owner as an empty optional.
  EXPECT_FALSE(owner_->created.max_goal_rounds);
  ASSERT_TRUE(create_->Execute(ctx_, R"({"objective":"x","max_goal_rounds":7})").ok());
  EXPECT_EQ(owner_->created.max_goal_rounds, 7u);
}

TEST_F(GoalToolsTest, Update) {
  // A status without an action is taken for the old protocol and gets its own message. With an
  // action present, as in the next call, the same member gets the ordinary argument refusal.
  EXPECT_TRUE(HasPrefix(Err(update_->Execute(ctx_, R"({"goal_id":"g1","revision":2,"status":"done"})")),
                        "legacy update_goal protocol is unsupported;"));
  const std::string both =
      Err(update_->Execute(ctx_, R"({"goal_id":"g1","revision":2,"action":"pause","status":"x"})"));
  EXPECT_TRUE(HasPrefix(both, "invalid update_goal arguments: ")) << both;
  // A missing revision fails like a non-positive one, and a null blocked_reason like a missing
  // one.
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"goal_id":" ","revision":2,"action":"pause"})", "goal_id and a positive revision are required"},
      {R"({"goal_id":"g1","action":"pause"})", "goal_id and a positive revision are required"},
      {R"({"goal_id":"g1","revision":2,"action":"edit"})", "edit requires objective and/or max_goal_rounds"},
      {R"({"goal_id":"g1","revision":2,"action":"blocked","blocked_reason":null})", "blocked requires blocked_reason"},
      {R"({"goal_id":"g1","revision":2,"action":"continue"})",
       "action must be one of edit|pause|resume|complete|blocked"},
  };
  for (const Case& c : cases) EXPECT_EQ(Err(update_->Execute(ctx_, c.args)), c.want) << c.args;

  // Fields the action does not use are no error: the call succeeds and the instruction lists them.
  // A null max_goal_rounds is listed too, because being present is what counts.
  std::string r = *update_->Execute(
      ctx_, R"({"goal_id":"g1","revision":2,"action":"pause","objective":"o","max_goal_rounds":null})");
  EXPECT_TRUE(HasSuffix(
      r,
      R"("instruction":"Fields not applied: objective, max_goal_rounds. Action \"pause\" ignores these fields; the returned goal contains the effective state."})"))
      << r;
  EXPECT_EQ(owner_->updated.ref, (goal::Ref{"g1", 2}));
  EXPECT_FALSE(owner_->updated.objective);

  // The fake does not move the phase itself, so the test sets it. The closing instruction then
  // comes before the note on ignored fields.
  owner_->view.phase = "complete";
  r = *update_->Execute(ctx_, R"({"goal_id":"g1","revision":2,"action":"complete","blocked_reason":"x"})");
  EXPECT_TRUE(HasSuffix(
      r,
      R"("instruction":"Finish the current turn with an accurate final summary for the user; no further automatic goal round will be admitted. Fields not applied: blocked_reason. Action \"complete\" ignores these fields; the returned goal contains the effective state."})"))
      << r;

  ASSERT_TRUE(update_->Execute(ctx_, R"({"goal_id":"g1","revision":2,"action":"edit","max_goal_rounds":null})").ok());
  // The set flag keeps "remove the limit" (null sent: set, no value) apart from "leave it alone"
  // (member absent: not set, checked below).
  EXPECT_EQ(owner_->updated.max_goal_rounds, (goal::RoundLimitChange{true, std::nullopt}));
  ASSERT_TRUE(update_->Execute(ctx_, R"({"goal_id":"g1","revision":2,"action":"edit","objective":" new "})").ok());
  EXPECT_EQ(owner_->updated.objective, "new");
  EXPECT_FALSE(owner_->updated.max_goal_rounds.set);
  ASSERT_TRUE(
      update_->Execute(ctx_, R"({"goal_id":"g1","revision":2,"action":"blocked","blocked_reason":" no key "})").ok());
  // The caller sends only the text; the tool trims it and supplies the "model-blocked" code.
  EXPECT_EQ(owner_->updated.blocked_reason, (goal::BlockReason{"model-blocked", "no key"}));

  // A goal error shows its code in brackets after the tool name. The plain error further down has
  // no code and gets the name alone.
  owner_->fail = goal::Error{"GOAL_STALE_REVISION", "revision 2 is stale; current is 3"}.ToError();
  EXPECT_EQ(Err(update_->Execute(ctx_, R"({"goal_id":"g1","revision":2,"action":"pause"})")),
            "update_goal [GOAL_STALE_REVISION]: revision 2 is stale; current is 3");
  owner_->fail = Error::New("store down");
  EXPECT_EQ(Err(update_->Execute(ctx_, R"({"goal_id":"g1","revision":2,"action":"pause"})")),
            "update_goal: store down");
}

}  // namespace
}  // namespace tw::tool::builtin

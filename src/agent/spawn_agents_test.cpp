/*
 * Runs the spawn_agents tool against a SubagentRunner wired to a fake model, fake tools and a sink
 * that keeps events. A typical test builds the JSON arguments, calls Execute, then compares the
 * returned document, the model's log and the sink's events. Children run on their own threads, so
 * the model, the sink and the probe tool guard what those threads write with a mutex. Where
 * children must overlap or a call must be cancelled midway, a helper thread starts before Execute,
 * because Execute blocks until its children have ended. Other tests call the runner and the
 * prompt, budget and status helpers directly.
 */
#include "agent/spawn_agents.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include <signal.h>

#include "agent/agent.h"
#include "agent/subagent_lifecycle.h"
#include "agent/subagent_registry.h"
#include "agent/tool_call.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
#include "persistentshell/manager.h"
#include "sandbox/shell.h"
#include "sessiontemp/sessiontemp.h"
#include "testing/scripted_provider.h"
#include "tool/registry.h"

namespace tw::agent {
namespace {

using testing::ScriptedProvider;

// A model that answers each child by its task: "## Task\n<objective>".
// Objectives starting "hold" wait until released; "fail" fails at once;
// "throw" throws on the child's thread; "probe" records the child's
// temporary directory and shell through the context it runs tools under.
class taskModel final : public provider::Provider {
 public:
  std::string Name() const override { return "task-model"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& req) override {
    // Each user message overwrites the one before, so with several of them the last is the one
    // kept.
    std::string first;
    for (const provider::Message& m : req.messages) {
      if (m.role == "user") first = m.content;
    }
    std::string objective = first;
    // 8 is the length of the heading with its newline. A message without the heading is used
    // whole, so its first line becomes the objective.
    if (size_t at = first.find("## Task\n"); at != std::string::npos) objective = first.substr(at + 8);
    // Keeps one line: "## Task\nplan it\nDo not copy..." gives "plan it". With no newline, find
    // returns npos and substr keeps everything.
    objective = objective.substr(0, objective.find('\n'));
    {
      // The log entry and the counters change under one lock, so a test that sees active_ reach n
      // also finds those start entries in the log.
      std::lock_guard l(mu_);
      log_.push_back("start " + objective);
      first_messages_.push_back(first);
      ++active_;
      max_active_ = std::max(max_active_, active_);
      cv_.notify_all();
    }
    // Thrown with no lock held, after the start entry is written. Such an objective gets no end
    // entry.
    if (HasPrefix(objective, "throw")) throw std::runtime_error("child blew up");
    if (HasPrefix(objective, "hold")) {
      // wait_for gives up mu_ while it sleeps, which lets other children log their start and lets
      // Release set the flag.
      std::unique_lock l(mu_);
      // A cancelled request ends the hold; its context has no notification
      // of our own, so look again every few milliseconds.
      while (!released_ && !ctx.Done()) cv_.wait_for(l, std::chrono::milliseconds(5));
    }
    {
      std::lock_guard l(mu_);
      --active_;
      log_.push_back("end " + objective);
      cv_.notify_all();
    }
    // Refusal comes after the end entry, so a failing objective still leaves a start and end pair
    // in the log.
    if (HasPrefix(objective, "fail")) return Error::New("model refused");
    // count is tested first so that operator[] never inserts here. Children read this map without
    // taking mu_, so a test must fill it before it calls Execute.
    std::string answer = answers_.count(objective) ? answers_[objective] : "answer " + objective;
    // The answer is captured by copy, so the writer does not depend on this call's locals still
    // existing when it runs.
    return provider::ChunkStream::Start(ctx, 0, [answer](const Context&, provider::ChunkWriter& w) {
      w.Send(ScriptedProvider::Text(answer));
      w.Send(ScriptedProvider::Usage(5, 1, "stop"));
    });
  }
  // The flag is never set back, so after one Release each later "hold" objective passes straight
  // through. Tests that want no waiting call it first.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until n children are inside Stream at the same moment, not until n have started in
  // total. It gives false after 30 seconds, so missing overlap shows up as a failed assertion.
  bool WaitActive(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return active_ >= n; });
  }
  std::vector<std::string> Log() {
    std::lock_guard l(mu_);
    return log_;
  }
  std::vector<std::string> FirstMessages() {
    std::lock_guard l(mu_);
    return first_messages_;
  }
  // The high-water mark of overlapping calls: 2 proves that two children ran together, 1 that they
  // never did.
  int MaxActive() {
    std::lock_guard l(mu_);
    return max_active_;
  }
  // Fixed replies by objective line; an objective not listed gets "answer " plus its own text.
  std::map<std::string, std::string> answers_;

 private:
  // Guards the log, the messages, the counters and the released flag below, but not answers_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<std::string> first_messages_;
  int active_ = 0;
  int max_active_ = 0;
  bool released_ = false;
};

// A tool that does nothing but answer "ok". What matters to the tests is its name and its
// read-only flag, which decide how a child may use it.
class fakeTool final : public tool::Tool {
 public:
  fakeTool(std::string name, bool read_only) : name_(std::move(name)), read_only_(read_only) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "test tool"; }
  std::string Schema() const override { return R"({"type":"object","properties":{}})"; }
  bool ReadOnly() const override { return read_only_; }
  Result<std::string> Execute(const Context&, std::string_view) const override { return std::string("ok"); }

 private:
  std::string name_;
  bool read_only_;
};

// A read-only tool that leases the call's temporary directory and runs
// "echo $$" in the call's persistent shell, noting both.
class isolationProbe final : public tool::Tool {
 public:
  std::string Name() const override { return "probe"; }
  std::string Description() const override { return "probe"; }
  std::string Schema() const override { return R"({"type":"object","properties":{}})"; }
  bool ReadOnly() const override { return true; }
  // Takes both managers from the call's context, so what it notes belongs to the child that called
  // it. The results are stored only after the shell command has finished; on an early error dir
  // and shell_pid stay empty, which the test checks for.
  Result<std::string> Execute(const Context& ctx, std::string_view) const override {
    sessiontemp::Manager temps = sessiontemp::FromContext(ctx);
    std::shared_ptr<persistentshell::Manager> shells = persistentshell::FromContext(ctx);
    if (!temps || !shells) return Error::New("no isolation");
    // The lease is held while the command runs and given back once the path has been noted.
    TW_ASSIGN_OR_RETURN(sessiontemp::Lease lease, temps.Acquire());
    persistentshell::Request req;
    req.shell = {sandbox::ShellKind::kBash, "/usr/bin/bash"};
    req.argv = persistentshell::InteractiveArgv(req.shell);
    req.dir = "/";
    req.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8"};
    // The shell expands $$ to its own process id, so the output identifies the persistent shell
    // itself.
    req.command = "echo $$";
    persistentshell::Result r = shells->Run(ctx, req);
    std::lock_guard l(mu);
    dir = lease.Dir();
    shell_pid = std::string(TrimSpace(r.output));
    lease.Release();
    return std::string("probed");
  }
  // Mutable because Execute is const. The test reads these fields after the call, under the same
  // mutex.
  mutable std::mutex mu;
  mutable std::string dir;
  mutable std::string shell_pid;
};

// Keeps events in the order they arrive from the children's threads. Events returns a copy, so a
// test can walk it without holding the lock.
class recordingSink final : public event::Sink {
 public:
  void Emit(event::Event e) override {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<event::Event> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<event::Event> events_;
};

// The shared setup. Members are initialised in the order they are declared, so model and parent
// must stay above runner, and runner above spawner.
struct SpawnTest : ::testing::Test {
  std::shared_ptr<taskModel> model = std::make_shared<taskModel>();
  // One read-only and one writable tool, so that a child's read-only state can make a difference
  // to what it is given.
  std::shared_ptr<tool::Registry> parent = [] {
    auto r = std::make_shared<tool::Registry>();
    r->Add(std::make_shared<fakeTool>("look", true));
    r->Add(std::make_shared<fakeTool>("change", false));
    return r;
  }();
  std::shared_ptr<recordingSink> sink = std::make_shared<recordingSink>();
  // The fixture has to keep this pointer: the spawner holds the runner only weakly and would find
  // nothing once it was gone.
  std::shared_ptr<SubagentRunner> runner = [this] {
    SubagentRunnerOptions o;
    o.prov = model;
    o.parent_reg = parent;
    o.max_steps = 40;
    o.plan_mode_notice = "[Plan mode — planning workflow. Plan only.]";
    return NewSubagentRunner(o);
  }();
  std::shared_ptr<Spawner> spawner = NewSpawner(runner);

  // The id "call_1" is the root of the ids that children report under, such as "call_1/sub-1".
  Context callCtx(bool plan_mode = false) { return withCallContext(Background(), "call_1", sink, nullptr, plan_mode); }
  // Joins items that are already JSON; an empty list gives {"tasks":[]}.
  static std::string tasks(const std::vector<std::string>& items) { return "{\"tasks\":[" + Join(items, ",") + "]}"; }
  // Title and text are quoted, but extra is pasted in raw and must start with its own comma:
  // ",\"tools\":[]" after "t" and "do" gives {"title":"t","task":"do","tools":[]}.
  static std::string task(std::string_view title, std::string_view text, std::string_view extra = "") {
    return Sprintf("{\"title\":%s,\"task\":%s%s}", json::Quote(title), json::Quote(text), std::string(extra));
  }
};

TEST_F(SpawnTest, ValidationFailsTheWholeCallBeforeAnyChild) {
  // One more than the limit of eight; each task is valid by itself, so only the count can be
  // refused.
  std::vector<std::string> nine(9, task("t", "do"));
  struct row {
    std::string args;
    Context ctx;
    std::string want;
  };
  const std::vector<row> rows = {
      {tasks(nine), callCtx(), "spawn_agents requires 1–8 tasks"},
      {tasks({}), callCtx(), "spawn_agents requires 1–8 tasks"},
      {tasks({task("t", "do", ",\"tools\":null")}), callCtx(), "task 1 tools must be a nonempty array"},
      {tasks({task("t", "do", ",\"tools\":[]")}), callCtx(), "task 1 tools must be a nonempty array"},
      {tasks({task("t", "do", ",\"tools\":[\"nope\"]")}), callCtx(), "task 1: unknown tool \"nope\""},
      {tasks({task("t", "do"), task(" ", "do")}), callCtx(), "task 2 requires title and task"},
      {tasks({task("t", "do")}) + "{}", callCtx(), "expected one argument object"},
      {R"({"tasks":[],"extra":1})", callCtx(), "invalid spawn_agents arguments: "},
      {tasks({task("t", "do")}), WithSubagentDepth(callCtx(), 1), "subagents cannot delegate"},
  };
  for (const row& r : rows) {
    Result<std::string> out = spawner->Execute(r.ctx, r.args);
    ASSERT_FALSE(out.ok()) << r.args;
    // Only the start is compared, since a message such as the one for invalid arguments goes on
    // with further detail.
    EXPECT_TRUE(HasPrefix(out.error().Message(), r.want)) << out.error().Message();
  }
  // One row has a good first task and a blank title in the second. Empty events and an empty log
  // show that the good one was not started either.
  EXPECT_TRUE(sink->Events().empty());
  EXPECT_TRUE(model->Log().empty());
  // Trailing white space is one argument object.
  EXPECT_TRUE(spawner->Execute(callCtx(), tasks({task("t", "quick")}) + " \n").ok());
}

TEST_F(SpawnTest, TwoReadersOverlapAndTheDocumentKeepsItsShape) {
  model->Release();  // no holds
  std::thread releaser;
  Result<std::string> out = [&] {
    auto m = model;
    return spawner->Execute(
        callCtx(), tasks({task("one", "first", ",\"read_only\":true"), task("two", "second", ",\"read_only\":true")}));
  }();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // Compared as a whole string, so key order, spacing and task order are all part of what is fixed
  // here.
  EXPECT_EQ(*out,
            R"({"agents":[{"title":"one","status":"completed","head":"answer first","more":false,"retryable":false},)"
            R"({"title":"two","status":"completed","head":"answer second","more":false,"retryable":false}]})");
  std::vector<std::string> statuses;
  for (const event::Event& e : sink->Events()) {
    if (e.kind == event::Kind::kToolProgress && e.tool.name == "tarnwick.subagent.status" &&
        e.tool.id == "call_1/sub-1") {
      statuses.push_back(e.tool.output);
    }
  }
  // At least three, because further progress events may come between "running" and the last
  // status; only the first two and the last are pinned.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], "queued");
  EXPECT_EQ(statuses[1], "running");
  EXPECT_EQ(statuses.back(), "completed");
  // The group's status comes after every task's own and carries the call's id without a "/sub-"
  // part.
  EXPECT_EQ(sink->Events().back().tool.output, "completed");  // the group's final status
  EXPECT_EQ(sink->Events().back().tool.id, "call_1");
}

// Both children hold until the helper has seen two active at once. If they ran in turn, the first
// would wait for a release that depends on the second, and WaitActive would time out.
TEST_F(SpawnTest, ReadersRunSideBySide) {
  std::thread t([&] {
    ASSERT_TRUE(model->WaitActive(2));
    model->Release();
  });
  Result<std::string> out = spawner->Execute(
      callCtx(), tasks({task("a", "hold a", ",\"read_only\":true"), task("b", "hold b", ",\"read_only\":true")}));
  t.join();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(model->MaxActive(), 2);
}

TEST_F(SpawnTest, WritersRunOneAtATimeInTaskOrderEvenWhenTheFirstFails) {
  model->Release();
  // A new model for each round gives an empty log and a fresh high-water mark. It is released at
  // once, so "hold w1" does not wait.
  for (const std::string first : {"hold w1", "fail w1"}) {
    auto m = std::make_shared<taskModel>();
    m->Release();
    model = m;
    SubagentRunnerOptions o;
    o.prov = m;
    o.parent_reg = parent;
    // Must live as long as s is used, since the spawner does not own it.
    auto r = NewSubagentRunner(o);
    auto s = NewSpawner(r);
    // Neither task sets read_only, which makes both writable and so run in turn.
    Result<std::string> out = s->Execute(callCtx(), tasks({task("w1", first), task("w2", "w2")}));
    ASSERT_TRUE(out.ok());
    const std::vector<std::string> log = m->Log();
    // Two children with a start and an end each. "end" of the first standing before "start w2" is
    // the proof of order, and it holds even when the first is refused.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "start " + first);
    EXPECT_EQ(log[1], "end " + first);
    EXPECT_EQ(log[2], "start w2");
    EXPECT_EQ(m->MaxActive(), 1);
  }
}

// An exception on one child's thread becomes that task's failed result and leaves its neighbour
// alone: one failed and one completed make the group "partial". The second half cancels a call
// while its child is running.
TEST_F(SpawnTest, PartialAndPanickingChildrenAndCancellation) {
  model->Release();
  Result<std::string> out = spawner->Execute(
      callCtx(), tasks({task("boom", "throw now", ",\"read_only\":true"), task("ok", "fine", ",\"read_only\":true")}));
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find(R"("title":"boom","status":"failed")"), std::string::npos) << *out;
  EXPECT_NE(out->find("subagent panic: "), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("title":"ok","status":"completed")"), std::string::npos);
  EXPECT_EQ(sink->Events().back().tool.output, "partial");

  // A cancelled call returns the document and the cancellation error.
  auto held = std::make_shared<taskModel>();
  SubagentRunnerOptions o;
  o.prov = held;
  o.parent_reg = parent;
  std::shared_ptr<SubagentRunner> held_runner = NewSubagentRunner(o);
  auto s = NewSpawner(held_runner);
  auto [ctx, cancel] = WithCancel(callCtx());
  // The cancel function is copied into a named capture because a structured binding cannot be
  // captured directly before C++20.
  std::thread t([&, c = cancel] {
    // Cancelling only once the child is active makes sure it is stopped midway. This model is
    // never released, so the cancellation is what ends the hold.
    ASSERT_TRUE(held->WaitActive(1));
    c();
  });
  tool::DetailedResult r = s->ExecuteDetailed(ctx, tasks({task("slow", "hold slow", ",\"read_only\":true")}));
  t.join();
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(HasPrefix(r.output, R"({"agents":[{"title":"slow","status":"cancelled")")) << r.output;
  EXPECT_EQ(sink->Events().back().tool.output, "cancelled");
}

TEST_F(SpawnTest, HeadsShareTheBudgetAndNeverSplitACharacter) {
  model->Release();
  // The é takes two bytes, at offsets 1999 and 2000, so a cut after 2000 bytes would fall inside
  // it. The expected head stops before the character, at 1999 bytes.
  std::string long_answer = std::string(1999, 'x') + "é" + std::string(3000, 'y');
  model->answers_["one"] = long_answer;
  Result<std::string> out = spawner->Execute(callCtx(), tasks({task("t", "one", ",\"read_only\":true")}));
  ASSERT_TRUE(out.ok());
  Result<json::Value> v = json::Value::Parse(*out);
  ASSERT_TRUE(v.ok());
  std::string head(v->Find("agents")->At(0).Find("head")->AsString());
  EXPECT_EQ(head, std::string(1999, 'x'));
  EXPECT_TRUE(v->Find("agents")->At(0).Find("more")->AsBool());
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) {
    model->answers_["five" + std::to_string(i)] = std::string(5000, 'z');
    five.push_back(task("t", "five" + std::to_string(i), ",\"read_only\":true"));
  }
  out = spawner->Execute(callCtx(), tasks(five));
  ASSERT_TRUE(out.ok());
  v = json::Value::Parse(*out);
  // The JSON budget of five heads (8000 / 5 bytes, quotes included) cuts
  // each by quarters.
  for (int i = 0; i < 5; ++i) {
    // The letter z needs no escape, so the JSON form is the text plus two quotes. 8000 / 5 gives
    // 1600 bytes for each head, and the 5000-byte answers must all be cut.
    EXPECT_LE(v->Find("agents")->At(i).Find("head")->AsString().size() + 2, 1600u);
    EXPECT_TRUE(v->Find("agents")->At(i).Find("more")->AsBool());
  }
}

TEST_F(SpawnTest, APlanModeChildGetsTheNoticeOnceAndIsReadOnly) {
  model->Release();
  runner->WithTranscripts(nullptr, "/work/space", "", "");
  // The task does not ask for read_only; the plan mode of the call is what makes the child
  // read-only.
  Result<std::string> out = spawner->Execute(callCtx(true), tasks({task("t", "plan it")}));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(model->FirstMessages().size(), 1u);
  const std::string want =
      "[Plan mode — planning workflow. Plan only.]\n\n<subagent-context event=\"SubagentStart\">\nBefore acting, check "
      "the available skills and tools. If a relevant skill is available, invoke it before continuing. Do not "
      "delegate to another sub-agent.\n</subagent-context>\n\n" +
      subagentWorkspaceContext("/work/space") +
      "\n\n## Task\nplan it\nDo not copy or reconstruct the parent session. Use only this pack plus tools.";
  // The whole message is compared, which also proves that the notice appears once and that the
  // order is notice, start context, workspace, task.
  EXPECT_EQ(model->FirstMessages()[0], want);
  bool read_only_dispatch = false;
  for (const event::Event& e : sink->Events()) {
    // Keeps the flag of the last "subagent" dispatch, which is enough because the call has a
    // single task.
    if (e.kind == event::Kind::kToolDispatch && e.tool.name == "subagent") read_only_dispatch = e.tool.read_only;
  }
  EXPECT_TRUE(read_only_dispatch);
  // The spawn tool picks its read-only form in plan mode.
  EXPECT_TRUE(spawnToolForContext(callCtx(true), spawner, "{}")->ReadOnly());
  // Outside plan mode the arguments decide: a task without read_only gives the writable form, and
  // one with it the read-only form.
  EXPECT_FALSE(spawnToolForContext(callCtx(), spawner, tasks({task("t", "x")}))->ReadOnly());
  EXPECT_TRUE(spawnToolForContext(callCtx(), spawner, tasks({task("t", "x", ",\"read_only\":true")}))->ReadOnly());
}

// "partial" does not count as completed, so two partial tasks give "failed", while one completed
// beside one partial gives "partial". A cancelled call outranks even two completed tasks.
TEST(SpawnGroupStatusTest, Table) {
  struct row {
    std::vector<std::string> statuses;
    bool cancelled;
    std::string want;
  };
  const std::vector<row> rows = {
      {{"completed", "completed"}, false, "completed"}, {{"partial", "partial"}, false, "failed"},
      {{"completed", "partial"}, false, "partial"},     {{"completed", "failed"}, false, "partial"},
      {{"cancelled", "cancelled"}, false, "cancelled"}, {{"completed", "completed"}, true, "cancelled"},
  };
  for (const row& r : rows) EXPECT_EQ(spawnGroupStatus(r.statuses, r.cancelled), r.want) << Join(r.statuses, ",");
}

TEST_F(SpawnTest, AProfileNamingAnUnknownToolFailsItsCheck) {
  // One known tool and one unknown: a single bad name is enough to refuse the call, and the
  // model's empty log shows that no child ran.
  runner->WithProfileLookup([](const std::string& name) -> std::optional<ProfileDefinition> {
    if (name != "scout") return std::nullopt;
    ProfileDefinition d;
    d.Name = "scout";
    d.Body = "You scout.";
    d.AllowedTools = {"look", "no_such_tool"};
    return d;
  });
  Result<std::string> out = spawner->Execute(callCtx(), tasks({task("t", "go", R"(,"profile":"scout")")}));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(HasPrefix(out.error().Message(), "task 1: ")) << out.error().Message();
  EXPECT_TRUE(HasSuffix(out.error().Message(), "is not a known tool identity")) << out.error().Message();
  EXPECT_TRUE(model->Log().empty());
  // A profile of read-only tools makes a read-only child.
  runner->WithProfileLookup([](const std::string&) -> std::optional<ProfileDefinition> {
    ProfileDefinition d;
    d.Name = "scout";
    d.Body = "You scout.";
    d.AllowedTools = {"look"};
    return d;
  });
  Context ctx = callCtx();
  // buildTaskSpec alone leaves the grant writable. preflight then checks the profile's tools and
  // updates the same spec, so the flag is read before and after it. A false result from preflight
  // means that it passed.
  Result<ProfileExecSpec> spec = runner->buildTaskSpec(ctx, "go", "t", "scout", taskRequest{});
  ASSERT_TRUE(spec.ok());
  EXPECT_FALSE(spec->grant.read_only);
  EXPECT_FALSE(runner->preflight(ctx, *spec));
  EXPECT_TRUE(spec->grant.read_only);
}

TEST(SubagentIsolationTest, AChildsTempDirectoryAndShellEndWithItsRun) {
  auto probe = std::make_shared<isolationProbe>();
  auto reg = std::make_shared<tool::Registry>();
  reg->Add(probe);
  auto prov = std::make_shared<ScriptedProvider>();
  // Two replies are needed: the first makes the child call the probe, the second answers after the
  // tool's result and ends the run.
  prov->Enqueue({{ScriptedProvider::Call("p1", "probe", "{}"), ScriptedProvider::Usage(5, 1, "tool_calls")}});
  prov->Enqueue({{ScriptedProvider::Text("probed it"), ScriptedProvider::Usage(5, 1, "stop")}});
  SubagentRunnerOptions o;
  o.prov = prov;
  o.parent_reg = reg;
  std::shared_ptr<SubagentRunner> runner = NewSubagentRunner(o);
  auto spawner = NewSpawner(runner);
  auto sink = std::make_shared<recordingSink>();
  Result<std::string> out = spawner->Execute(withCallContext(Background(), "c", sink, nullptr, false),
                                             R"({"tasks":[{"title":"p","task":"probe","read_only":true}]})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_NE(out->find(R"("status":"completed")"), std::string::npos) << *out;
  // The child's own tool call reaches the parent nested once under the task.
  int probe_results = 0;
  for (const event::Event& e : sink->Events()) {
    if (e.kind != event::Kind::kToolResult || e.tool.name != "probe") continue;
    ++probe_results;
    // The id is built from the outer call, the task and the child's own tool call: "c", "sub-1"
    // and "p1".
    EXPECT_EQ(e.tool.id, "c/sub-1/p1");
    EXPECT_EQ(e.tool.parent_id, "c/sub-1");
  }
  EXPECT_EQ(probe_results, 1);
  std::lock_guard l(probe->mu);
  // Checked first because an empty path does not exist either, and the next check would then pass
  // without proving anything.
  ASSERT_FALSE(probe->dir.empty());
  EXPECT_FALSE(std::filesystem::exists(probe->dir));
  ASSERT_FALSE(probe->shell_pid.empty());
  // Signal 0 sends nothing and only tests for existence; the negative id addresses the whole
  // process group. ESRCH says that no such group is left, and errno has to be read before another
  // call can change it.
  const pid_t pid = static_cast<pid_t>(std::stol(probe->shell_pid));
  // The shell ran in a process group of its own, now gone.
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A child is sent the image candidates its parent's turn hands to
// children, not the images the parent's own model was sent; a turn without
// candidates sends the child none.
TEST(SubagentImagesTest, AChildGetsTheTurnsImageCandidates) {
  // The two strings differ, so the comparison at the end tells which image reached the child.
  const std::string parent_image = "data:image/png;base64,cGFyZW50";
  const std::string candidate = "data:image/png;base64,Y2hpbGQ=";
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"with candidates", {candidate}, {candidate}}, {"without", {}, {}}}) {
    auto prov = std::make_shared<ScriptedProvider>();
    prov->Enqueue({{ScriptedProvider::Text("seen"), ScriptedProvider::Usage(5, 1, "stop")}});
    SubagentRunnerOptions o;
    o.prov = prov;
    o.parent_reg = std::make_shared<tool::Registry>();
    o.parent_reg->Add(std::make_shared<fakeTool>("look", true));
    std::shared_ptr<SubagentRunner> runner = NewSubagentRunner(o);
    auto spawner = NewSpawner(runner);
    // Both cases carry the parent's image, so the case without candidates shows that it is not
    // passed on as a fallback.
    Context turn = WithUserImages(Background(), {parent_image});
    // Left unset when the list is empty, so that case covers a turn with no candidates at all.
    if (!c.candidates.empty()) turn = WithSubagentImageCandidates(turn, c.candidates);
    Result<std::string> out =
        spawner->Execute(withCallContext(turn, "c", std::make_shared<recordingSink>(), nullptr, false),
                         R"({"tasks":[{"title":"p","task":"look at it","read_only":true}]})");
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
    std::vector<provider::Request> requests = prov->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    // Collects images across all user messages of the one request, whichever message they are
    // attached to.
    std::vector<std::string> sent;
    for (const provider::Message& m : requests[0].messages) {
      if (m.role == "user") sent.insert(sent.end(), m.images.begin(), m.images.end());
    }
    EXPECT_EQ(sent, c.want) << c.name;
  }
}

TEST(SubagentTaskPromptTest, PromptsAndBudgets) {
  ProfileExecSpec spec;
  // The spaces and the newline around the objective are trimmed before it goes under the heading.
  spec.task.objective = "  look around \n";
  EXPECT_EQ(composeChildTaskPrompt(spec),
            "## Task\nlook around\nDo not copy or reconstruct the parent session. Use only this pack plus tools.");
  spec.context.output_format = "a list";
  EXPECT_EQ(composeChildTaskPrompt(spec),
            "## Task\nlook around\n## Output format\na list\n\nDo not copy or reconstruct the parent session. Use "
            "only this pack plus tools.");
  ProfileExecSpec review;
  review.worker.profile = "review";
  applyReviewBudget(&review);
  EXPECT_EQ(review.sched.max_output_tokens, 2048);
  EXPECT_FALSE(review.context.output_format.empty());
  // The profile name is matched with its case: "Review" gets no budget and keeps 0.
  ProfileExecSpec capital;
  capital.worker.profile = "Review";
  applyReviewBudget(&capital);
  EXPECT_EQ(capital.sched.max_output_tokens, 0);
  // A child gets half its parent's steps, but at least 5: 40 gives 20, 12 gives 6, and 9 gives 4,
  // raised to 5. Zero is exempt from that minimum and stays 0.
  for (auto [parent_steps, want] : std::vector<std::pair<int, int>>{{40, 20}, {9, 5}, {10, 5}, {12, 6}, {0, 0}}) {
    SubagentRunnerOptions o;
    o.max_steps = parent_steps;
    EXPECT_EQ(NewSubagentRunner(o)->childMaxSteps(), want) << parent_steps;
  }
}

// Giving back the lease does not remove the directory, which is still there afterwards; release()
// removes it and seals the shells. The test's own pointer keeps the shell manager alive so that
// Sealed can be asked after that.
TEST(SubagentSessionTest, TheChildsTempDirectoryAndShellAreReleased) {
  auto [ctx, release] = withSubagentSessionTemp(Background());
  sessiontemp::Manager temps = sessiontemp::FromContext(ctx);
  std::shared_ptr<persistentshell::Manager> shells = persistentshell::FromContext(ctx);
  ASSERT_TRUE(temps);
  ASSERT_TRUE(shells);
  Result<sessiontemp::Lease> lease = temps.Acquire();
  ASSERT_TRUE(lease.ok());
  const std::string dir = lease->Dir();
  lease->Release();
  ASSERT_TRUE(std::filesystem::exists(dir));
  release();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(shells->Sealed());
}

}  // namespace
}  // namespace tw::agent

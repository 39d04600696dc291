// The policy gates of a tool call, write access and write coordination:
// plan mode, the real permission gate (deny rules, MCP server identity, the
// read-only preset), write-access decisions and writable roots, workspace
// leases held against another process, the parent's writer slot and durable
// write intents of the real file tools. Also the sub-agent pieces they rely
// on: the scheduler's writer slot, child registries and outcome lines.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/subagent_registry.h"
#include "agent/subagent_scheduler.h"
#include "agent/tool_call.h"
#include "agent/write_access.h"
#include "agent/write_coordination.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/recorder_for_test.h"
#include "extension/dispatch/dispatch.h"
#include "gtest/gtest.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "provider/normalize.h"
#include "provider/tool_run_state.h"
#include "sandbox/confinement.h"
#include "sandbox/writable_roots.h"
#include "testing/child_process.h"
#include "testing/scripted_provider.h"
#include "testing/temp_home.h"
#include "tool/bindings.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/edit_tools.h"
#include "tool/builtin/file_tools.h"
#include "tool/errors.h"
#include "tool/registry.h"
#include "tool/test_tools.h"
#include "workspacelease/workspacelease.h"

// Holds a path lease in another process: args root, lease dir, file path and
// a file whose appearance ends the hold.
TW_TEST_HELPER(HoldPathLease) {
  using namespace tw;
  // The exit code tells the failures apart: 2 for no owner, 3 for no hold, 0 after a full run. The
  // test that starts this helper waits for 0.
  auto owner = workspacelease::New(args.at(0), args.at(1), nullptr);
  if (!owner.ok()) return 2;
  (*owner)->BeginRun();
  auto release = (*owner)->HoldWriteForPath(Background(), args.at(2));
  if (!release.ok()) return 3;
  // Sent only once the hold is taken, so a parent that has waited for it knows the file is already
  // leased.
  tw::testing::SignalReady();
  while (access(args.at(3).c_str(), F_OK) != 0) usleep(2000);
  (*release)();
  (*owner)->EndRun();
  return 0;
}

namespace tw::agent {

// Reaches the agent's private pipeline for these tests.
struct writePolicyTestPeer {
  // Runs the calls against the agent's own turn state, so the gates, leases and writer slot take
  // part without any model answer.
  static batchExecution executeBatch(Agent& a, const Context& ctx, const std::vector<provider::ToolCall>& calls) {
    return a.executeBatch(ctx, &a.impl_->turn, calls);
  }
  static Context withWriteRecovery(Agent& a, const Context& ctx, const provider::ToolCall& call) {
    return a.withWriteRecovery(ctx, call);
  }
  static std::vector<provider::Message> requestMessages(Agent& a) {
    return a.normalizeModelRequestMessages(a.Session()->Snapshot());
  }
};

namespace {

namespace fs = std::filesystem;
using tool::testing::FakeTool;

// The loosest object schema, so that argument validation lets these fake calls through and the
// gate under test makes the decision.
const std::string kAnyObject = R"({"type":"object"})";

provider::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  provider::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(args);
  return c;
}

// The agent-side face of the real permission gate, as the controller wires it.
class realGate : public Gate, public ExplicitDenyGate {
 public:
  explicit realGate(permission::Policy policy) : g_(permission::NewGate(std::move(policy), nullptr)) {}
  Result<Decision> Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only) override {
    // Counted before the gate is asked, so refusals count as well. ExplicitlyDenies below isn't
    // counted, which is how a test tells an ordinary check from a mere deny-list lookup.
    ++checks;
    permission::CheckResult r = g_->Check(ctx, tool, args, read_only);
    if (r.error) return r.error;
    return Decision{r.allowed, r.reason};
  }
  bool ExplicitlyDenies(std::string_view tool, std::string_view args) const override {
    return g_->ExplicitlyDenies(tool, args);
  }
  permission::Gate& inner() { return *g_; }
  std::atomic<int> checks{0};

 private:
  std::unique_ptr<permission::Gate> g_;
};

// A tool that says whether it is safe while planning.
class PlanClassified : public FakeTool, public tool::PlanModeClassifier {
 public:
  // Registered as a writer (the last FakeTool argument), so only the classifier decides whether
  // plan mode admits it.
  PlanClassified(std::string name, bool safe) : FakeTool(std::move(name), kAnyObject, "fake", false), safe_(safe) {}
  bool PlanModeSafe() const override { return safe_; }

 private:
  bool safe_;
};

// An MCP-backed tool with its server's authorization and annotations.
class McpTool : public FakeTool,
                public tool::MCPMetadata,
                public tool::MCPServerAuthorization,
                public tool::MCPAnnotations {
 public:
  // The raw name and the server name are the same for all instances; the read-only flag, the
  // authorization and the destructive hint vary, and those are what the tests compare.
  McpTool(std::string name, bool read_only, bool authorized, bool destructive = false)
      : FakeTool(std::move(name), kAnyObject, "mcp", read_only), authorized_(authorized), destructive_(destructive) {}
  std::string MCPRawToolName() const override { return "raw"; }
  std::string MCPServerName() const override { return "srv"; }
  bool MCPServerAuthorized() const override { return authorized_; }
  bool MCPDestructiveHint() const override { return destructive_; }

 private:
  bool authorized_, destructive_;
};

// What a call's execution context carried.
struct Seen {
  std::mutex mu;
  std::string preset;
  std::optional<std::vector<std::string>> roots;
  int runs = 0;
};

// A tool that records the preset and per-call roots it ran under and, when
// it writes, declares the directories it needs.
class Recorder : public FakeTool, public tool::WriteAccessDeclarer {
 public:
  Recorder(std::string name, bool read_only, std::shared_ptr<Seen> seen, tool::WriteAccessDeclaration decl = {})
      : FakeTool(std::move(name), kAnyObject, "records", read_only), seen_(std::move(seen)), decl_(std::move(decl)) {}
  Result<std::string> Execute(const Context& ctx, std::string_view) const override {
    // One lock covers all the fields, so they describe a single run even when two tools share the
    // same record.
    std::lock_guard lock(seen_->mu);
    seen_->preset = sandbox::PermissionPresetFrom(ctx);
    seen_->roots = sandbox::PerCallWriteRoots(ctx);
    ++seen_->runs;
    return std::string("ran");
  }
  // Gives the same declaration whatever the arguments, and for a read-only instance too. That lets
  // a test show that a reader isn't put to the write-access gate even though it declares
  // directories.
  Result<tool::WriteAccessDeclaration> DeclareWriteAccess(std::string_view) const override { return decl_; }

 private:
  std::shared_ptr<Seen> seen_;
  tool::WriteAccessDeclaration decl_;
};

// A write-access gate that answers a fixed decision and keeps the checks.
class FixedWriteGate : public WriteAccessGate {
 public:
  explicit FixedWriteGate(WriteAccessDecision d) : d_(std::move(d)) {}
  Result<WriteAccessDecision> CheckWriteAccess(const Context&, const WriteAccessCheck& check) override {
    // The gate may be asked by several calls of a batch at once, so the list is guarded, and
    // checks() returns a copy.
    std::lock_guard lock(mu_);
    checks_.push_back(check);
    return d_;
  }
  std::vector<WriteAccessCheck> checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

 private:
  WriteAccessDecision d_;
  std::mutex mu_;
  std::vector<WriteAccessCheck> checks_;
};

// A store that notes, in order, what it made durable and whether the file
// being written existed at that moment.
class NotingStore : public SessionCheckpointer, public SessionMessageMutationRecorder {
 public:
  explicit NotingStore(std::string watched) : watched_(std::move(watched)) {}
  // Neither store method fails, so in these tests the durable steps never stop a call and the log
  // alone shows their order.
  Error CheckpointSession(const Context&, std::string_view boundary) override {
    note("checkpoint:" + std::string(boundary));
    return {};
  }
  Error RecordSessionMessageUpsert(const Context&, std::string_view reason, const provider::Message&) override {
    note("upsert:" + std::string(reason));
    return {};
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mu_);
    // The file is looked up as the note is made, so an entry such as
    // "checkpoint:before_top_level_tool (absent)" proves the step came before the write.
    log_.push_back(what + (fs::exists(watched_) ? " (written)" : " (absent)"));
  }
  std::string watched_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Builds one workspace on disk with the real write_file and move_file tools. Tests add more tools
// to the same registry; adding one under a name already present replaces it, which several tests
// rely on to swap write_file or "writer".
class WritePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved through symbolic links, so that paths built from it equal the resolved paths the
    // tools and leases work with.
    ws_ = fs::canonical(ws_dir_.path()).string();
    tool::builtin::WriterOptions w;
    w.roots = {ws_};
    w.work_dir = ws_;
    tools_->Add(tool::builtin::NewWriteFile(w));
    tools_->Add(tool::builtin::NewMoveFile(w));
  }

  // An agent whose conversation holds one assistant message with the calls,
  // as the turn loop leaves it before a round.
  std::shared_ptr<Agent> With(const std::vector<provider::ToolCall>& calls, AgentOptions o = {}) {
    o.workspace_root = ws_;
    auto a = Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, std::move(o));
    provider::Message user;
    user.role = "user";
    user.id = NewMessageID();
    user.content = "go";
    provider::Message assistant;
    assistant.role = "assistant";
    assistant.id = NewMessageID();
    assistant.tool_calls = calls;
    // The calls must be in the session before they run: a write intent is stored on its call
    // there, and a call the session doesn't hold is refused its write.
    a->Session()->AddBatch({user, assistant});
    return a;
  }
  // Runs the calls as one round and gives their outcomes.
  std::vector<toolOutcome> Run(Agent& a, const std::vector<provider::ToolCall>& calls,
                               const Context& ctx = Background()) {
    return writePolicyTestPeer::executeBatch(a, ctx, calls).outcomes;
  }
  toolOutcome RunOne(const std::vector<provider::ToolCall>& calls, AgentOptions o = {},
                     const std::function<void(Agent&)>& setup = nullptr) {
    // setup runs after the agent exists and before the round, which is where gates and roots are
    // installed.
    auto a = With(calls, std::move(o));
    if (setup) setup(*a);
    std::vector<toolOutcome> out = Run(*a, calls);
    // EXPECT rather than ASSERT, because ASSERT needs a void function; the line after it returns a
    // default outcome so that an empty result doesn't read past the end.
    EXPECT_EQ(out.size(), calls.size());
    return out.empty() ? toolOutcome{} : out.front();
  }

  testing::TempDir ws_dir_;
  std::string ws_;
  std::shared_ptr<testing::ScriptedProvider> prov_ = std::make_shared<testing::ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
};

// ---------------------------------------------------------------------------
// Policy gates.

TEST_F(WritePolicyTest, PlanModeRefusesOnlyToolsUnsafeForPlanning) {
  // Takes the place of the real write_file from the fixture, so when plan mode is off the call
  // answers "write_file:{}" and touches no file.
  tools_->Add(std::make_shared<PlanClassified>("write_file", false));
  // Writes but has no plan-mode classifier. Plan mode lets it run, which shows that it is the
  // classifier's answer that refuses, not the missing read-only flag.
  tools_->Add(std::make_shared<FakeTool>("note", kAnyObject, "unclassified", false));
  tools_->Add(std::make_shared<McpTool>("mcp__srv__read", true, true));
  tools_->Add(std::make_shared<McpTool>("mcp__srv__peek", true, false));
  // Marked read-only and authorized, so the destructive hint is the one thing left that can refuse
  // it.
  tools_->Add(std::make_shared<McpTool>("mcp__srv__wipe", true, true, /*destructive=*/true));
  std::vector<provider::ToolCall> calls = {Call("1", "write_file"), Call("2", "note"), Call("3", "mcp__srv__read"),
                                           Call("4", "mcp__srv__peek"), Call("5", "mcp__srv__wipe")};
  auto a = With(calls);
  a->SetPlanMode(true);
  std::vector<toolOutcome> out = Run(*a, calls);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].output,
            "blocked: \"write_file\" is not available during the planning workflow. Finish or exit Plan mode before "
            "calling it.");
  EXPECT_EQ(out[0].err_msg, "blocked: tool is unavailable during planning");
  EXPECT_TRUE(out[0].blocked);
  // A FakeTool answers its name, a colon and its arguments, so this text shows that the tool ran
  // and what it was given.
  EXPECT_EQ(out[1].output, "note:{}");
  EXPECT_EQ(out[2].output, "mcp__srv__read:{}");
  EXPECT_EQ(out[3].output,
            "blocked: MCP reader from an unauthorized server \"mcp__srv__peek\" is unavailable during Plan mode; "
            "finish or exit Plan mode before requesting this call");
  EXPECT_EQ(out[3].err_msg, "blocked: MCP target is unavailable during planning");
  EXPECT_EQ(out[4].output,
            "blocked: MCP writer/destructive target \"mcp__srv__wipe\" is unavailable during Plan mode; finish or "
            "exit Plan mode before requesting this call");

  // Once plan mode is off the same tool runs.
  std::vector<provider::ToolCall> again = {Call("6", "write_file")};
  auto b = With(again);
  EXPECT_EQ(Run(*b, again)[0].output, "write_file:{}");
}

TEST_F(WritePolicyTest, RealPermissionGateDenyRulesAndMCPServerIdentity) {
  // This tool and the push tool differ, apart from the name, only in authorization (the third
  // argument), so their different outcomes come from that alone.
  tools_->Add(std::make_shared<McpTool>("mcp__srv__open", false, false));
  tools_->Add(std::make_shared<McpTool>("mcp__srv__push", false, true));
  tools_->Add(std::make_shared<McpTool>("mcp__srv__drop", false, true));
  // Everything is allowed except write_file and the authorized server's drop.
  auto gate = std::make_shared<realGate>(permission::New("allow", {}, {}, {"write_file", "mcp__srv__drop"}));
  const std::string args = R"({"path":"x.txt","content":"x"})";
  std::vector<provider::ToolCall> calls = {Call("1", "write_file", args), Call("2", "mcp__srv__open"),
                                           Call("3", "mcp__srv__push"), Call("4", "mcp__srv__drop")};
  auto a = With(calls);
  a->SetGate(gate);
  std::vector<toolOutcome> out = Run(*a, calls);
  ASSERT_EQ(out.size(), 4u);

  // The expected reason is taken from the gate itself. Going through inner() leaves the wrapper's
  // counter alone, so the count of 1 at the end still holds.
  permission::CheckResult denied = gate->inner().Check(Background(), "write_file", args, false);
  ASSERT_FALSE(denied.allowed);
  EXPECT_EQ(out[0].output, "blocked: " + denied.reason);
  EXPECT_EQ(out[0].err_msg, "blocked by permission policy");
  EXPECT_FALSE(fs::exists(ws_ + "/x.txt"));
  // The rules allow every MCP call; the unauthorized identity is refused
  // all the same.
  EXPECT_EQ(out[1].output,
            "blocked: this project MCP server identity has not been authorized; approve the server from a parent "
            "session and retry");
  EXPECT_EQ(out[1].err_msg, "blocked: MCP server identity is not authorized");
  EXPECT_EQ(out[2].output, "mcp__srv__push:{}");
  EXPECT_EQ(out[3].output,
            "blocked: denied by permission policy — this tool/command is on the deny list. Do not retry it; choose "
            "another approach or stop and explain.");
  EXPECT_EQ(out[3].err_msg, "blocked by permission policy");
  // Only write_file went to Check; the MCP calls never did.
  EXPECT_EQ(gate->checks.load(), 1);
}

TEST_F(WritePolicyTest, ReadOnlyPresetRaisesApprovedWritersToWorkspaceWrite) {
  // Each tool has its own record, since both run in one round and would overwrite each other's
  // preset.
  auto seen_writer = std::make_shared<Seen>();
  auto seen_reader = std::make_shared<Seen>();
  tools_->Add(std::make_shared<Recorder>("writer", false, seen_writer));
  tools_->Add(std::make_shared<Recorder>("reader", true, seen_reader));
  // Not authorized: the same kind of tool was refused on identity in the test before, but here the
  // preset sends it to the ordinary gate.
  tools_->Add(std::make_shared<McpTool>("mcp__srv__push", false, false));
  auto gate = std::make_shared<realGate>(permission::New("allow", {}, {}, {}));
  std::vector<provider::ToolCall> calls = {Call("1", "writer"), Call("2", "reader"), Call("3", "mcp__srv__push")};
  auto a = With(calls);
  a->SetGate(gate);
  a->SetPermissionPresetProvider([] { return std::string("read-only"); });
  std::vector<toolOutcome> out = Run(*a, calls);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].output, "ran");
  // The gate allowed the writer, so this one call is raised above the session's "read-only"
  // preset. The reader needs no more and keeps the preset the provider gave.
  EXPECT_EQ(seen_writer->preset, "workspace-write");
  EXPECT_EQ(seen_reader->preset, "read-only");
  // Under "read-only" a writing MCP call is put to the ordinary check (which
  // allows it) instead of the identity test.
  EXPECT_EQ(out[2].output, "mcp__srv__push:{}");
  // All three calls went to Check: the writer, the reader and the MCP call, against one in the
  // deny-rule test.
  EXPECT_EQ(gate->checks.load(), 3);
}

// A tool unavailable in every context.
class Unavailable : public FakeTool, public tool::ContextualTool {
 public:
  // Read-only, so no write gate steps in and the refusal can come only from ProviderVisible
  // answering false.
  explicit Unavailable(std::string name) : FakeTool(std::move(name), kAnyObject, "hidden", true) {}
  bool ProviderVisible(const Context&) const override { return false; }
};

// A capability proxy whose calls resolve to a fixed resolution.
class FixedProxy : public FakeTool, public tool::CallResolver {
 public:
  explicit FixedProxy(tool::ResolvedCall res)
      : FakeTool("use_capability", kAnyObject, "proxy", false), res_(std::move(res)) {}
  Result<tool::ResolvedCall> ResolveCall(const Context&, std::string_view) const override { return res_; }

 private:
  tool::ResolvedCall res_;
};

TEST_F(WritePolicyTest, ContextualRefusalsAndResolvedCommits) {
  // Three tools hidden in the same way get three different refusals: one wording for job_output,
  // one for get_goal and a general one that names the tool for lookup.
  tools_->Add(std::make_shared<Unavailable>("job_output"));
  tools_->Add(std::make_shared<Unavailable>("get_goal"));
  tools_->Add(std::make_shared<Unavailable>("lookup"));
  tool::ResolvedCall skip;
  skip.proxy_action = "list";
  skip.read_only = true;
  // Nothing is executed: "listed" would be the answer, but the commit has to succeed first. The
  // two-line error shows which part goes where.
  skip.skip_execute = true;
  skip.result = "listed";
  skip.commit = [] { return Error::New("commit refused\nsecond line"); };
  tools_->Add(std::make_shared<FixedProxy>(skip));
  std::vector<provider::ToolCall> calls = {Call("1", "job_output"), Call("2", "get_goal"), Call("3", "lookup"),
                                           Call("4", "use_capability")};
  auto a = With(calls);
  std::vector<toolOutcome> out = Run(*a, calls);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].output, "background jobs are not available in this context");
  EXPECT_EQ(out[0].err_msg, out[0].output);
  EXPECT_TRUE(out[0].blocked);
  EXPECT_EQ(out[1].output,
            "goal tools require the current top-level host-attested goal context — no goal state was changed");
  EXPECT_EQ(out[2].output, "blocked: tool \"lookup\" is unavailable in the current workflow context");
  // A failing commit ends the call with its error, not with the skip's result.
  EXPECT_EQ(out[3].output, "error: commit refused\nsecond line");
  // The error keeps only the first line and drops the "error: " prefix, while the output holds the
  // whole message.
  EXPECT_EQ(out[3].err_msg, "commit refused");
  EXPECT_FALSE(out[3].blocked);
}

// A dispatcher whose "tool.before" chain substitutes a fixed call.
class Substituting : public extension::dispatch::Dispatcher {
 public:
  Substituting(std::string name, std::string args) : name_(std::move(name)), args_(std::move(args)) {}
  Error Intercept(const Context&, std::string_view point, extension::dispatch::Payload& payload,
                  extension::dispatch::Result& out) override {
    // At any other point the payload stays as it is, so only the call about to run is replaced.
    if (point != extension::dispatch::kPointToolBefore) return {};
    payload = extension::dispatch::ToolBeforePayload{name_, args_};
    out.applied.push_back("X");
    return {};
  }
  Error RunStrategy(const Context&, std::string_view, std::string_view, extension::dispatch::Payload&) override {
    return {};
  }
  void Event(std::string_view, const extension::dispatch::Payload&) override {}

 private:
  std::string name_, args_;
};

// The model's call is always a plain read_file; the dispatcher swaps in another name and
// arguments. Each case then checks that the gates read_file has already passed are applied to the
// substitute as well, since otherwise it would skip plan mode and argument validation.
TEST_F(WritePolicyTest, SubstitutedCallPassesTheEarlierGatesAgain) {
  tools_->Add(std::make_shared<FakeTool>("read_file", kAnyObject, "reads", true));
  tools_->Add(std::make_shared<PlanClassified>("present", false));
  tools_->Add(std::make_shared<FakeTool>(
      "strict", R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})", "strict", true));
  struct Case {
    std::string name, args;
    bool plan_mode;
    std::string want_output;
    std::string want_err;
  };
  for (const Case& c : std::vector<Case>{
           {"present", "{}", true,
            "blocked: \"present\" is not available during the planning workflow. Finish or exit Plan mode before "
            "calling it.",
            "blocked: tool is unavailable during planning"},
           {"strict", "{}", false, "", "argument_validation:strict:"},
           {"strict", R"({"path":"a"})", true, R"(strict:{"path":"a"})", ""},
       }) {
    AgentOptions o;
    o.extensions = std::make_shared<Substituting>(c.name, c.args);
    std::vector<provider::ToolCall> calls = {Call("1", "read_file", R"({"path":"a"})")};
    auto a = With(calls, o);
    a->SetPlanMode(c.plan_mode);
    toolOutcome out = Run(*a, calls)[0];
    if (!c.want_output.empty()) {
      EXPECT_EQ(out.output, c.want_output) << c.name;
    }
    // Every text begins with the empty string, so this check says nothing when want_err is empty;
    // the next line then catches an unexpected error.
    EXPECT_TRUE(HasPrefix(out.err_msg, c.want_err)) << out.err_msg;
    EXPECT_EQ(out.err_msg.empty(), c.want_err.empty()) << out.err_msg;
  }
}

// ---------------------------------------------------------------------------
// Write access.

TEST_F(WritePolicyTest, WriteAccessGateDecidesAndItsRootsReachTheCall) {
  auto seen = std::make_shared<Seen>();
  tool::WriteAccessDeclaration decl;
  decl.directories = {"/x"};
  tools_->Add(std::make_shared<Recorder>("writer", false, seen, decl));
  tools_->Add(std::make_shared<Recorder>("reader", true, seen, decl));
  WriteAccessDecision allow;
  // The gate grants "/x" for the call, a higher preset and the right to skip the ordinary gate, so
  // the test can tell each of the three effects apart.
  allow.allow = true;
  allow.per_call_roots = {"/x"};
  allow.permission_preset = "danger-full-access";
  allow.skip_ordinary_gate = true;
  auto write_gate = std::make_shared<FixedWriteGate>(allow);
  // The ordinary gate's rules refuse both; the write-access gate's decision
  // skips them for the writer.
  auto gate = std::make_shared<realGate>(permission::New("deny", {}, {}, {"writer", "reader"}));
  std::vector<provider::ToolCall> calls = {Call("1", "writer", R"({"a":1})"), Call("2", "reader")};
  auto a = With(calls);
  a->SetGate(gate);
  a->SetWriteAccessGate(write_gate);
  std::vector<toolOutcome> out = Run(*a, calls);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].output, "ran");
  // The skip is the writer's alone: the reader meets the ordinary gate.
  EXPECT_EQ(out[1].err_msg, "blocked by permission policy");
  // The reader was never put to the write-access gate.
  ASSERT_EQ(write_gate->checks().size(), 1u);
  WriteAccessCheck c = write_gate->checks()[0];
  EXPECT_EQ(c.tool, "writer");
  EXPECT_EQ(c.subject, R"({"a":1})");
  EXPECT_EQ(c.declaration.directories, decl.directories);
  EXPECT_TRUE(c.expandable);

  // The writer alone: exactly the gate's roots and preset.
  auto only = std::make_shared<Seen>();
  // Replaces the earlier writer with one that has a record of its own, untouched by the first
  // round.
  tools_->Add(std::make_shared<Recorder>("writer", false, only, decl));
  std::vector<provider::ToolCall> one = {Call("3", "writer")};
  auto b = With(one);
  // The same deny rules are in force, so the run below succeeds only through the write-access
  // decision.
  b->SetGate(gate);
  b->SetWriteAccessGate(write_gate);
  EXPECT_EQ(Run(*b, one)[0].output, "ran");
  EXPECT_EQ(only->preset, "danger-full-access");
  EXPECT_EQ(only->roots, (std::vector<std::string>{"/x"}));
}

TEST_F(WritePolicyTest, WriteAccessRefusals) {
  auto seen = std::make_shared<Seen>();
  // Registers "writer" anew with the given directories; the previous one is replaced, and all of
  // them share the one record, whose run count is checked at the end.
  auto declaring = [&](std::vector<std::string> dirs, std::string preset = "") {
    tool::WriteAccessDeclaration d;
    d.directories = std::move(dirs);
    d.requested_preset = std::move(preset);
    tools_->Add(std::make_shared<Recorder>("writer", false, seen, d));
  };
  auto roots = [&](Agent& a) { a.SetWriteRoots(sandbox::NewWritableRootSet({ws_})); };
  auto gateSaying = [](std::string reason) {
    WriteAccessDecision d;
    d.reason = std::move(reason);
    return std::make_shared<FixedWriteGate>(d);
  };
  std::vector<provider::ToolCall> calls = {Call("1", "writer")};
  const std::string home = getenv("HOME") ? getenv("HOME") : "";

  // Without a gate: inside the roots passes; outside is refused listing
  // every declared directory.
  declaring({ws_ + "/sub"});
  // "/sub" lies under the workspace root, so no gate is needed and the tool runs. This is the
  // single run that the last line of the test counts.
  EXPECT_EQ(RunOne(calls, {}, roots).output, "ran");
  // One directory outside is enough to refuse the call, and the message names both, even the one
  // that is already writable.
  declaring({"/x", ws_ + "/sub"});
  toolOutcome o = RunOne(calls, {}, roots);
  const std::string display_ws = sandbox::DisplayWritePath(ws_ + "/sub", home);
  EXPECT_EQ(o.output,
            "blocked: this directory is outside the writable roots. Restart with --add-dir /abs/path, add it to "
            "[sandbox].allow_write in tarnwick.toml, or use an interactive session to approve the directory. Needed: "
            "/x, " +
                display_ws);
  EXPECT_EQ(o.err_msg, o.output);
  EXPECT_TRUE(o.blocked);
  EXPECT_FALSE(o.executed);
  // An agent that may not widen its roots.
  AgentOptions fixed;
  fixed.fixed_write_access = true;
  declaring({"/x"});
  EXPECT_EQ(RunOne(calls, fixed, roots).output,
            "blocked: this sub-agent cannot expand write access. Ask the parent agent to request the directories "
            "(bash additional_write_dirs, or write the file after the parent is granted that directory). Needed "
            "directories: /x");
  // A filesystem root is refused with the normalisation's own words.
  declaring({"/"});
  // The expected words come from the same normalisation, so this test doesn't fix its wording.
  Result<sandbox::NormalizedWriteDirs> norm = sandbox::NormalizeWriteDirs({"/"}, ws_, home, "");
  ASSERT_FALSE(norm.ok());
  EXPECT_EQ(RunOne(calls, {}, roots).output, "blocked: " + norm.error().Message());

  // A gate's refusal: prefixed once, an empty reason has its own words.
  declaring({"/x"});
  // The reason already starts with "blocked:", so no second prefix is added; the next case has
  // just spaces, which counts as empty.
  EXPECT_EQ(RunOne(calls, {}, [&](Agent& a) { a.SetWriteAccessGate(gateSaying("blocked: not here")); }).output,
            "blocked: not here");
  EXPECT_EQ(RunOne(calls, {}, [&](Agent& a) { a.SetWriteAccessGate(gateSaying("  ")); }).output,
            "blocked: write access was denied");

  // A preset beyond the delegated turn's ceiling is refused before the gate.
  declaring({"/x"}, "danger-full-access");
  auto gate = gateSaying("");
  // Built by hand because RunOne has no parameter for a context, and the ceiling travels in the
  // context.
  auto a = With(calls);
  a->SetWriteAccessGate(gate);
  toolOutcome ceiling = Run(*a, calls, tool::WithExecutionCeiling(Background(), "workspace-write"))[0];
  EXPECT_EQ(ceiling.output, "blocked: the requested execution preset exceeds the delegated turn's ceiling");
  EXPECT_TRUE(gate->checks().empty());
  // Of all the calls in this test only the first ran; each refusal stopped before Execute.
  EXPECT_EQ(seen->runs, 1);
}

// ---------------------------------------------------------------------------
// Leases, the writer slot and write intents.

TEST_F(WritePolicyTest, PathLeasesAgainstAnotherProcessAndTheWriterSlot) {
  testing::TempDir leases_dir;
  const std::string leases = leases_dir.Join("leases");
  const std::string held = ws_ + "/a.txt";
  // Files on other path stripes than the one the other process holds.
  auto freeName = [&](std::string stem) {
    // Paths map onto lock stripes, so two different files can share a lock. Without this search a
    // chosen name might wait on the other process by chance. The loop ends at the first name with
    // another lock file.
    for (int i = 0;; ++i) {
      std::string name = stem + std::to_string(i) + ".txt";
      if (workspacelease::StripedLockPath(leases, "path", ws_ + "/" + name) !=
          workspacelease::StripedLockPath(leases, "path", held)) {
        return name;
      }
    }
  };
  const std::string b = freeName("b"), d = freeName("d");
  const std::string done = leases_dir.Join("done");
  // The child gets the same workspace and lease directory, which makes the two processes meet on
  // the same lock files.
  testing::ChildProcess child = testing::SpawnSelf("HoldPathLease", {ws_, leases, held, done});
  // Without this wait the calls might run before the child holds the file, and the cases meant to
  // be blocked could succeed.
  ASSERT_TRUE(child.WaitReady());

  auto owner = workspacelease::New(ws_, leases, nullptr);
  ASSERT_TRUE(owner.ok());
  (*owner)->BeginRun();
  AgentOptions o;
  o.workspace_lease = *owner;
  auto write = [](std::string id, std::string path) {
    return Call(std::move(id), "write_file", R"({"path":")" + path + R"(","content":"x"})");
  };
  auto move = [](std::string id, std::string from, std::string to) {
    return Call(std::move(id), "move_file", R"({"source_path":")" + from + R"(","destination_path":")" + to + R"("})");
  };
  // All four calls are in one assistant message but run in three rounds: the first two together,
  // where the move depends on the write before it, then each blocked one alone.
  std::vector<provider::ToolCall> calls = {write("1", b), move("2", b, d), write("3", "a.txt"), move("4", d, "a.txt")};
  auto a = With(calls, o);
  // A relative path holds only that file, resolved under the workspace, so
  // the other process's hold does not stand in the way.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  // The twenty seconds are only a bound against hanging: if either call waited for the child, the
  // context would end it and err_msg would show it.
  std::vector<toolOutcome> free_calls = Run(*a, {calls[0], calls[1]}, ctx);
  cancel();
  ASSERT_EQ(free_calls.size(), 2u);
  EXPECT_EQ(free_calls[0].err_msg, "") << free_calls[0].output;
  EXPECT_EQ(free_calls[1].err_msg, "") << free_calls[1].output;
  EXPECT_TRUE(fs::exists(ws_ + "/" + d));
  // The held file, written or moved onto, waits for the other process.
  for (const provider::ToolCall& c : {calls[2], calls[3]}) {
    // The child holds the file until the end marker appears, so the call can't get it; the short
    // limit turns an endless wait into the refusal tested here. For the move, the held destination
    // is enough, since the source is free.
    auto [short_ctx, cancel_short] = WithTimeout(Background(), std::chrono::milliseconds(300));
    toolOutcome blocked = Run(*a, {c}, short_ctx)[0];
    cancel_short();
    EXPECT_EQ(blocked.err_msg, "blocked: workspace write lease unavailable") << c.id;
    EXPECT_TRUE(HasPrefix(blocked.output, "blocked: the workspace did not become available for writing: "))
        << blocked.output;
  }
  EXPECT_FALSE((*owner)->GetState().acquired);
  // Creates the marker the child is polling for. Its exit code 0 then shows that it released the
  // lease and ended its run.
  std::ofstream(done) << "";
  EXPECT_EQ(child.Wait().code, 0);

  // A taken writer slot refuses the call and the lease taken before it is
  // given back.
  auto scheduler = NewSubagentScheduler(2);
  Result<SubagentScheduler::Claim> taken = scheduler->ReserveParentWriteWithID(WritePathSet{true, ws_});
  ASSERT_TRUE(taken.ok());
  AgentOptions slot = o;
  slot.subagent_scheduler = scheduler;
  std::vector<provider::ToolCall> third = {write("5", "c.txt")};
  auto s = With(third, slot);
  toolOutcome refused = Run(*s, third)[0];
  EXPECT_EQ(refused.output, "blocked: a writable subagent or parent tool is still running");
  EXPECT_EQ(refused.err_msg, "blocked: another writable operation holds the session writer slot");
  // The lease was taken before the slot refused, so this fails if the release on the plan isn't
  // called.
  EXPECT_FALSE((*owner)->GetState().acquired);
  EXPECT_FALSE(fs::exists(ws_ + "/c.txt"));
  // A call that changes nothing takes neither the lease nor the slot.
  tools_->Add(std::make_shared<FakeTool>("look", kAnyObject, "reads", true));
  std::vector<provider::ToolCall> look = {Call("6", "look")};
  auto r = With(look, slot);
  // The slot is still taken here, so the call ran without asking for it.
  EXPECT_EQ(Run(*r, look)[0].output, "look:{}");
  taken->release();
  // The same agent and call succeed once the slot is free: the earlier refusal left nothing behind
  // that blocks them.
  EXPECT_EQ(Run(*s, third)[0].err_msg, "");
  EXPECT_TRUE(fs::exists(ws_ + "/c.txt"));
  (*owner)->EndRun();
}

// A read-only call's start passes the checkpoint its recovery notice asks
// for (the host's sink makes it) and then runs without another; a writing
// call passes the barrier before its dispatch.
TEST_F(WritePolicyTest, OnlyAWritingCallPassesTheBarrierBeforeDispatch) {
  const std::string target = ws_ + "/w.txt";
  tools_->Add(std::make_shared<FakeTool>("look", kAnyObject, "reads", true));
  auto count = [](const std::vector<std::string>& log) {
    // The suffix depends on whether the file exists at that moment, so both forms are added up to
    // count the boundary itself.
    return std::count(log.begin(), log.end(), "checkpoint:before_top_level_tool (absent)") +
           std::count(log.begin(), log.end(), "checkpoint:before_top_level_tool (written)");
  };
  for (bool write : {false, true}) {
    auto store = std::make_shared<NotingStore>(target);
    AgentOptions o;
    o.session_checkpointer = store;
    std::vector<provider::ToolCall> calls = {write ? Call("w", "write_file", R"({"path":"w.txt","content":"x"})")
                                                   : Call("r", "look")};
    auto a = With(calls, o);
    toolOutcome out = Run(*a, calls)[0];
    ASSERT_EQ(out.err_msg, "") << out.output;
    // Compares a truth value, not a number: the writer must have at least one such checkpoint, as
    // the barrier and the write intent may each make one, and the reader none.
    EXPECT_EQ(count(store->log()) > 0, write) << Join(store->log(), "; ");
  }
}

TEST_F(WritePolicyTest, WriteIntentIsDurableBeforeTheFileChanges) {
  const std::string target = ws_ + "/new.txt";
  auto store = std::make_shared<NotingStore>(target);
  AgentOptions o;
  o.session_checkpointer = store;
  std::vector<provider::ToolCall> calls = {Call("w1", "write_file", R"({"path":"new.txt","content":"hello"})")};
  auto a = With(calls, o);
  toolOutcome out = Run(*a, calls)[0];
  ASSERT_EQ(out.err_msg, "") << out.output;
  std::vector<std::string> log = store->log();
  // The intent is upserted and checkpointed while the file does not exist.
  auto at = std::find(log.begin(), log.end(), "upsert:write-intent (absent)");
  ASSERT_NE(at, log.end()) << Join(log, "; ");
  ASSERT_NE(at + 1, log.end());
  // The checkpoint must follow the upsert directly, as in the write-intent hook, with no other
  // step between and the file still missing.
  EXPECT_EQ(*(at + 1), "checkpoint:before_top_level_tool (absent)");
  // Counts both suffixes, so a second intent recorded after the write would be caught too.
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(), [](const std::string& s) { return HasPrefix(s, "upsert:write-intent"); }),
      1);
  // The intent is stored on the call.
  std::vector<json::RawMessage> intents;
  for (const provider::Message& m : a->Session()->Snapshot()) {
    for (const provider::ToolCall& c : m.tool_calls) {
      if (c.id == "w1") intents = c.write_intents;
    }
  }
  ASSERT_EQ(intents.size(), 1u);
  tool::FileWriteIntent intent;
  ASSERT_FALSE(json::UnmarshalInto(intents[0].str(), intent));
  EXPECT_EQ(intent.route, "disk");
  // The call gave the relative "new.txt"; the intent holds the full path, so a later agent can
  // find the file without knowing the workspace root.
  EXPECT_EQ(intent.resolved_path, target);
  EXPECT_FALSE(intent.existed);
  // The notice comes before the call's result.
  std::vector<event::Kind> kinds;
  // Keeps two kinds of event only, so others sent during the call don't disturb the comparison of
  // order.
  for (const event::Event& e : rec_->Events()) {
    if ((e.kind == event::Kind::kNotice && e.write_intent) || e.kind == event::Kind::kToolResult)
      kinds.push_back(e.kind);
  }
  EXPECT_EQ(kinds, (std::vector<event::Kind>{event::Kind::kNotice, event::Kind::kToolResult}));

  // An intent for a call the conversation does not hold stops the write.
  tool::ToolPtr writer = tools_->Get("write_file");
  // Calls the tool directly with the hook's context. No message holds the id "ghost", so
  // addWriteIntent finds nothing and the hook's error must reach the tool before it changes the
  // disk.
  Context c = writePolicyTestPeer::withWriteRecovery(*a, Background(), Call("ghost", "write_file"));
  Result<std::string> r = writer->Execute(c, R"({"path":"ghost.txt","content":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("write intent has no durable tool call: ghost"), std::string::npos)
      << r.error().Message();
  EXPECT_FALSE(fs::exists(ws_ + "/ghost.txt"));
}

// After a kill, the model learns whether an interrupted write finished: the
// file holds what the durable intent says the call was to write.
TEST_F(WritePolicyTest, AnInterruptedWriteThatFinishedIsToldAsWritten) {
  const std::string target = ws_ + "/done.txt";
  auto store = std::make_shared<NotingStore>(target);
  AgentOptions o;
  o.session_checkpointer = store;
  std::vector<provider::ToolCall> calls = {Call("w1", "write_file", R"({"path":"done.txt","content":"hello"})")};
  auto a = With(calls, o);
  // A real write puts a real intent on the call; the file is overwritten below, so only the intent
  // matters from here on.
  ASSERT_EQ(Run(*a, calls)[0].err_msg, "");
  // The conversation as a kill after the write leaves it: the call with its
  // intent, no result.
  std::vector<provider::Message> killed;
  for (const provider::Message& m : a->Session()->Snapshot()) {
    if (m.role != "tool") killed.push_back(m);
  }
  // The resumed turn's input.
  provider::Message next;
  next.role = "user";
  next.id = NewMessageID();
  next.content = "go on";
  killed.push_back(next);
  struct Case {
    const char* on_disk;
    bool written;
  };
  // The intent describes "hello". The same five bytes count as finished; "hel", a write cut short,
  // doesn't, and the model gets the bare placeholder.
  for (const Case& c : {Case{"hello", true}, Case{"hel", false}}) {
    SCOPED_TRACE(c.on_disk);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the request is built.
    std::ofstream(target, std::ios::trunc) << c.on_disk;
    // Made with default options and so without a workspace root: the file is found by the intent's
    // absolute path.
    auto b = Agent::New(prov_, tools_, std::make_shared<Session>(), rec_, AgentOptions{});
    b->Session()->AddBatch(killed);
    std::string result;
    // As an adapter builds the request: calls without a result get the placeholder.
    const std::vector<provider::Message> sent =
        provider::NormalizeMessages(provider::MessageList(writePolicyTestPeer::requestMessages(*b))).ToVector();
    for (const provider::Message& m : sent) {
      if (m.role == "tool" && m.tool_call_id == "w1") result = m.content;
    }
    const std::string placeholder(provider::kInterruptedToolResult);
    // Both cases share this start. If no tool message answered "w1", result would still be empty
    // and the test would stop here.
    ASSERT_EQ(result.substr(0, placeholder.size()), placeholder) << result;
    if (c.written) {
      EXPECT_EQ(result, placeholder + "\n[the write finished before the interruption: " + target +
                            " now holds exactly the content this call was to write]");
    } else {
      EXPECT_EQ(result, placeholder);
    }
  }
}

// ---------------------------------------------------------------------------
// Pure pieces.

TEST(WriteCoordinationTest, WritePathsOfPathBoundTools) {
  struct Case {
    std::string tool, args;
    std::vector<std::string> want;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"write_file", R"({"path":" sub/../a.txt "})", {"/w/a.txt"}, ""},
           {"edit_file", R"({"path":"/abs/b.txt"})", {"/abs/b.txt"}, ""},
           {"move_file", R"({"source_path":"x","destination_path":"/y"})", {"/w/x", "/y"}, ""},
           {"move_file", R"({"source_path":"x"})", {}, "source_path and destination_path are required"},
           {"write_file", R"({"content":"x"})", {}, "path is required"},
           {"write_file", R"({"pa\u0074h":"x\u002fy.txt","content":"a\nb","path":"z"})", {"/w/z"}, ""},
           {"write_file", R"({"content":"x\"}","path":"q","more":[1,{"path":"no"}]})", {"/w/q"}, ""},
           {"write_file", R"({"path":"  "})", {}, "path is required"},
       }) {
    // With root "/w", " sub/../a.txt " becomes "/w/a.txt". Of two "path" keys, one of them written
    // with an escape, the last wins, giving "/w/z"; a "path" nested inside an array doesn't count.
    Result<std::vector<std::string>> got = extractWritePathsFromArgs(c.tool, "/w", c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.args;
      EXPECT_EQ(*got, c.want) << c.args;
    } else {
      ASSERT_FALSE(got.ok()) << c.args;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // Cut-off text, a number for the path, an array at the top and text after the object. Each must
  // fail as a decoding error; the last shows that a good "path" isn't accepted before the rest has
  // been read.
  for (std::string_view text : {"{", R"({"path":7})", R"(["path"])", R"({"path":"a"} x)"}) {
    Result<std::vector<std::string>> bad = extractWritePathsFromArgs("write_file", "/w", text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_TRUE(HasPrefix(bad.error().Message(), "invalid args: ")) << text;
  }
  // Without a root the path stays relative, and an empty path isn't turned into the root itself.
  EXPECT_EQ(resolveMaybeRelative("", "rel"), "rel");
  EXPECT_EQ(resolveMaybeRelative("/w", ""), "");
}

TEST(WriteCoordinationTest, WorkspaceMutationRecords) {
  for (std::string name : {"remember", "hand_turn", "mcp_connect__srv", "spawn_agents", "job_kill", ""}) {
    EXPECT_EQ(workspaceMutationForCall("1", name, R"({"path":"a"})", false), nullptr) << name;
  }
  auto shell = workspaceMutationForCall("2", "bash", R"({"command":"rm -f a.txt"})", false);
  ASSERT_NE(shell, nullptr);
  // "a.txt" appears only within the command text, so the record claims every path.
  EXPECT_TRUE(shell->all_paths);
  auto write = workspaceMutationForCall("3", " write_file ", R"({"path":"a.txt","content":"x"})", false);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->tool_name, "write_file");
  EXPECT_EQ(write->paths, (std::vector<std::string>{"a.txt"}));
  EXPECT_FALSE(write->all_paths);
  EXPECT_EQ(write->content, write->tree);
  EXPECT_EQ(workspaceMutationForCall("4", "read_file", R"({"path":"a.txt"})", true), nullptr);
}

TEST(SubagentSchedulerTest, ParentWriterSlotAndItsTwoRefusals) {
  // The first number is the limit on runs: 0 gives 6, a request of 12 is cut to 8 and 3 is kept.
  // The second, for writers, is 1 each time.
  EXPECT_EQ(NewSubagentScheduler(0)->Limits(), (std::pair<int, int>{6, 1}));
  EXPECT_EQ(NewSubagentScheduler(12)->Limits(), (std::pair<int, int>{8, 1}));
  EXPECT_EQ(NewSubagentScheduler(3)->Limits(), (std::pair<int, int>{3, 1}));

  auto s = NewSubagentScheduler(1);
  Result<SubagentScheduler::Claim> first = s->ReserveParentWriteWithID({true, "/w"});
  ASSERT_TRUE(first.ok());
  // Ids start at 1, so the 0 that reserveCoordinatedParentWrite gives when it has no id can't be
  // mistaken for this claim.
  EXPECT_EQ(first->id, 1);
  Result<SubagentScheduler::Claim> second = s->ReserveParentWriteWithID({true, "/w"});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "a writable subagent or parent tool is still running");
  first->release();
  first->release();  // frees once
  // A reader run fills the only slot; a writer run queues behind it.
  Result<SubagentScheduler::Claim> reader = s->AcquireWithID(Background(), {false, {}, false, "r"});
  ASSERT_TRUE(reader.ok());
  // The refused reservation used up no id, so the reader's is 2.
  EXPECT_EQ(reader->id, 2);
  auto [wctx, wcancel] = WithCancel(Background());
  Result<SubagentScheduler::Claim> writer = Error::New("not yet");
  // The context is copied into the lambda under a new name, since C++17 doesn't let a lambda
  // capture a structured binding directly.
  std::thread waiting([&, c = wctx] { writer = s->AcquireWithID(c, {true, {}, false, "w"}); });
  Result<SubagentScheduler::Claim> queued = Error::New("");
  // The thread may not have queued yet, so the loop tries until the refusal names a queued writer.
  // A reservation that succeeds too early is released at once, or it would refuse the next attempt
  // with the other message. At most 2000 tries, one millisecond apart, bound the wait.
  for (int i = 0; i < 2000; ++i) {
    queued = s->ReserveParentWriteWithID({true, "/w"});
    if (!queued.ok() && queued.error().Message() == "a writable subagent is queued") break;
    if (queued.ok()) queued->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error().Message(), "a writable subagent is queued");
  // The queued writer gives up; the slot is the parent's again.
  wcancel();
  // The join comes before writer is read, because the thread assigns it without a lock.
  waiting.join();
  ASSERT_FALSE(writer.ok());
  // The reader still holds the single run slot, so this shows that the parent's reservation needs
  // no run slot, only that no writer is running or queued.
  Result<SubagentScheduler::Claim> third = s->ReserveParentWriteWithID({true, "/w"});
  ASSERT_TRUE(third.ok());
  third->release();
  reader->release();
  // A nested request may not delegate.
  Result<SubagentScheduler::Claim> nested = s->AcquireWithID(Background(), {false, {}, true, ""});
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().Message(), "subagents cannot delegate");
}

TEST(SubagentRegistryTest, ChildRegistriesAndBoundRoots) {
  testing::TempDir tmp;
  const std::string ws = fs::canonical(tmp.path()).string();
  auto parent = std::make_shared<tool::Registry>();
  tool::builtin::WriterOptions w;
  w.roots = {ws};
  w.work_dir = ws;
  parent->Add(tool::builtin::NewWriteFile(w));
  parent->Add(std::make_shared<FakeTool>("read_file", kAnyObject, "reads", true));
  parent->Add(tool::builtin::NewBash({}));
  parent->Add(std::make_shared<FakeTool>("spawn_agents", kAnyObject, "delegates", true));
  parent->Add(std::make_shared<FakeTool>("mcp__srv__x", kAnyObject, "mcp", true));

  // An empty name list means no selection: the child at depth 1 is offered everything except the
  // delegating tool and the MCP one.
  auto writable = SubagentToolRegistryForDepthWithRuntime(parent.get(), {}, 1);
  EXPECT_EQ(writable->Names(), (std::vector<std::string>{"write_file", "read_file", "bash"}));
  auto* shell = tool::Ability<foregroundOnlyBash>(writable->Get("bash"));
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->Schema().size(), 142u);
  EXPECT_EQ(shell->Description().find("Background execution is unavailable inside subagents.") != std::string::npos,
            true);
  // The key is in capitals on purpose: the wrapper must recognise a background request even when
  // the key's case differs.
  Result<std::string> bg = shell->Execute(Background(), R"({"command":"true","RUN_IN_BACKGROUND":true})");
  ASSERT_FALSE(bg.ok());
  EXPECT_EQ(tool::BlockedMessage(bg.error()).value_or(""),
            "blocked: background bash is unavailable in subagents; run a foreground command or ask the parent agent "
            "to start a background job");
  // The wrapper forwards the shell's write-access declaration.
  const std::string declare_args = R"({"command":"true","additional_write_dirs":["/x"]})";
  auto* inner = tool::Ability<tool::WriteAccessDeclarer>(parent->Get("bash"));
  ASSERT_NE(inner, nullptr);
  Result<tool::WriteAccessDeclaration> want = inner->DeclareWriteAccess(declare_args);
  Result<tool::WriteAccessDeclaration> got = shell->DeclareWriteAccess(declare_args);
  // Whether the declaration succeeds isn't fixed here, only that the wrapper and the shell agree.
  ASSERT_EQ(want.ok(), got.ok());
  if (want.ok()) {
    EXPECT_EQ(got->directories, want->directories);
  }
  EXPECT_EQ(
      tool::Ability<foregroundOnlyBash>(
          SubagentToolRegistryForDepthWithRuntime(parent.get(), {"read_file", "bash"}, 1)->Get("bash")) != nullptr,
      true);

  auto read_only = ReadOnlySubagentToolRegistryForDepthWithRuntime(parent.get(), {}, 1);
  // write_file is gone, while the shell stays because its wrapper refuses what isn't read-only.
  EXPECT_EQ(read_only->Names(), (std::vector<std::string>{"read_file", "bash"}));
  auto* reader_shell = tool::Ability<readOnlyBash>(read_only->Get("bash"));
  ASSERT_NE(reader_shell, nullptr);
  EXPECT_EQ(reader_shell->Schema().size(), 211u);
  EXPECT_TRUE(reader_shell->ReadOnly());
  // A removing command, a reading command with a redirect that writes, and arguments that aren't
  // an object get the same refusal; what can't be read as a command is not run.
  for (const char* args : {R"({"command":"rm -f a.txt"})", R"({"command":"ls > out.txt"})", "[]"}) {
    Result<std::string> refused = reader_shell->Execute(Background(), args);
    ASSERT_FALSE(refused.ok()) << args;
    EXPECT_EQ(tool::BlockedMessage(refused.error()).value_or(""),
              "blocked: read-only subagents can run only permission-classified foreground read-only commands");
  }

  // A read-only grant without read-only tools fails unless it may be empty.
  auto writers = std::make_shared<tool::Registry>();
  writers->Add(tool::builtin::NewWriteFile(w));
  // The runner has write_file only, so nothing is left once the read-only grant has filtered it.
  SubagentRunner only_writers(writers, nullptr);
  ProfileExecSpec ro;
  ro.grant.read_only = true;
  Result<SubagentRunner::childTools> refused = only_writers.buildSubagentRegistry({}, 1, ro);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "no read-only tools available for this sub-agent");
  ro.grant.allow_no_tools = true;
  EXPECT_TRUE(only_writers.buildSubagentRegistry({}, 1, ro).ok());

  // A writable child gets a copy of the roots: a later grant to the child
  // does not reach the parent, and the bound shell keeps its wrapper.
  auto roots = sandbox::NewWritableRootSet({ws});
  SubagentRunner runner(parent, roots);
  Result<SubagentRunner::childTools> child = runner.buildSubagentRegistry({}, 1, ProfileExecSpec{});
  ASSERT_TRUE(child.ok());
  ASSERT_NE(child->roots, nullptr);
  // It must be another object than the parent's: the grant below would otherwise widen the parent
  // too.
  EXPECT_NE(child->roots, roots);
  child->roots->GrantSession({ws + "/more"});
  EXPECT_EQ(sandbox::Snapshot(roots.get()), (std::vector<std::string>{ws}));
  // Losing the wrapper would give the child a shell that can start background jobs.
  EXPECT_NE(tool::Ability<foregroundOnlyBash>(child->registry->Get("bash")), nullptr);
}

}  // namespace
}  // namespace tw::agent

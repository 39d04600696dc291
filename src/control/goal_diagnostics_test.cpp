// The live session diagnostics document, written by a controller bound to a
// real session of the store in a temporary home, and read back as JSON.

#include "control/goal_diagnostics.h"

#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/recorder_for_test.h"
#include "goal/goal.h"
#include "gtest/gtest.h"
#include "session/commit.h"
#include "session/history_window.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

// Reports success at once without calling a model, so a controller can be built around it with no
// model turn behind it. The goal events in these tests are appended straight to the session
// instead.
class idleRunner : public agent::Runner {
 public:
  Error Run(const Context&, std::string_view) override { return Error(); }
};

// A "goal/state" payload of the goal lifecycle with the given current goal
// (none when phase is empty).
std::string goalState(std::string_view id, uint64_t revision, std::string_view phase, uint64_t rounds = 0) {
  // An empty phase wins over the other arguments: id, revision and rounds are then ignored.
  if (phase.empty()) return R"({"version":1,"current":null})";
  goal::Snapshot g;
  g.id = std::string(id);
  g.revision = revision;
  g.objective = "Ship it";
  g.phase = std::string(phase);
  g.rounds_started = rounds;
  return R"({"version":1,"current":)" + *json::Marshal(g) + "}";
}

// Events handed to Append leave seq at 0 and are numbered by the session. The test that builds a
// commit by hand passes its own numbers, since no session is there to do so.
session::Event ev(std::string kind, std::string payload, uint64_t seq = 0) {
  session::Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  e.sequence = seq;
  // Kinds of no projection of the session's are stored as optional.
  e.optional = HasPrefix(e.kind, "note/");
  return e;
}

// Each test gets a controller bound to one session of a file store. Append puts commits into that
// session directly, Export writes the document through the controller, and the checks then look at
// both the parsed value and the raw text.
class GoalDiagnosticsTest : public ::testing::Test {
 protected:
  // The order matters: the controller takes the service and the agent as options, and only
  // EnsureSession gives it a session. The ref that comes back is what Session() and the export
  // snapshots use to name that session.
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    Options o;
    o.sink = front_;
    o.runner = std::make_shared<idleRunner>();
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    c_ = Controller::New(o);
    auto ref = c_->EnsureSession(Background(), session::CreateOptions{});
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    ref_ = *ref;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so c_ may still be unset, for
    // example when the provider could not be made. The controller is closed before the service
    // that holds its session.
    if (c_) c_->Close();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }
  std::shared_ptr<session::Session> Session() { return service_->Runtime(ref_.host_id, ref_.session_id)->Session(); }
  // Appends the events as one commit, with op as the operation id that the exported commit shows.
  // A failed ASSERT leaves only this helper, not the calling test, though the test is still marked
  // as failed.
  void Append(const std::string& op, std::vector<session::Event> events) {
    auto c = Session()->AppendBatch(Background(), op, events);
    ASSERT_TRUE(c.ok()) << c.error().Message();
  }
  // The document with the given extra members, parsed.
  json::Value Export(const std::map<std::string, std::string>& extra = {}) {
    std::string out;
    // The document arrives in pieces, and the callback joins them in call order. An Error tests
    // true when it holds a failure, so returning an empty one tells the writer to go on.
    Error err = c_->WriteSessionDiagnostics(Background(),
                                            [&](std::string_view part) {
                                              out.append(part);
                                              return Error();
                                            },
                                            extra, "", "", 0, {});
    EXPECT_FALSE(err) << err.Message();
    // Kept before parsing, so a failed check can print the text even when it is not valid JSON.
    // Each call replaces the text of the one before.
    text_ = out;
    auto v = json::Value::Parse(out);
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v : json::Value();
  }

  // Declared first and so destroyed last: the directory of the store outlives the service and the
  // controller below.
  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<event::testing::Recorder> front_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c_;
  session::SessionRef ref_;
  std::string text_;
};

TEST_F(GoalDiagnosticsTest, TheDocumentHasItsMembersInOrderAndNotesWhatItCannotShow) {
  Append("note:1", {ev("note/a", "{}")});
  // Extra members are given as raw JSON text by name. They land after the fixed members and before
  // "commits", whatever their name.
  const json::Value doc = Export({{"zExtra", R"({"b":1})"}});
  std::vector<std::string> keys;
  for (size_t i = 0; i < doc.size(); ++i) keys.emplace_back(doc.KeyAt(i));
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "exportedAt", "metadata", "runtime", "observation", "submissionDiagnostics",
                      "shellDiagnostics", "lifecycleDiagnostics", "providerDiagnostics", "acceptedThrough",
                      "runtimeObservedAt", "runtimeObservedThrough", "durableThrough", "persistenceStatus",
                      "persistenceError", "zExtra", "commits", "activationChanges", "unavailable"}))
      << text_;
  EXPECT_EQ(doc.Find("schemaVersion")->AsInt64().value_or(0), 1);
  EXPECT_TRUE(doc.Find("shellDiagnostics")->IsNull());
  // Export passes no capabilities and protocol number 0. The empty capability list still has its
  // member, while the zero protocol number is left out.
  EXPECT_EQ(doc.Find("metadata")->Find("capabilities")->size(), 0u);
  EXPECT_FALSE(doc.Find("metadata")->Find("protocolVersion").has_value());
  // The fallback of -1 keeps a value that is not an integer from passing as the expected 0.
  EXPECT_EQ(doc.Find("submissionDiagnostics")->Find("unknown")->AsInt64().value_or(-1), 0);
  EXPECT_EQ(doc.Find("activationChanges")->size(), 0u);
  ASSERT_GE(doc.Find("unavailable")->size(), 1u);
  EXPECT_EQ(doc.Find("unavailable")->At(0).AsString(),
            "activation transitions are inferred from recorded Goal events; process-local activation history before "
            "export is unavailable");
  // Nothing is appended between the export and this check, so without a snapshot the document must
  // reach the session's latest event.
  const uint64_t through = *doc.Find("acceptedThrough")->AsUint64();
  EXPECT_EQ(through, Session()->EventSequence());
  // Every commit through the sequence, oldest first.
  const json::Value commits = *doc.Find("commits");
  ASSERT_GT(commits.size(), 0u) << text_;
  EXPECT_TRUE(commits.At(0).Find("operationId").has_value()) << text_;
  // Written in the layout the readers of the cold document know.
  EXPECT_TRUE(HasPrefix(text_, "{\n  \"schemaVersion\": 1,\n  \"exportedAt\": ")) << text_;
  EXPECT_NE(text_.find("\n  \"commits\": [\n    {\n      \""), std::string::npos) << text_;
  // "unavailable" always holds the activation note, so its bracket closes on a line of its own. An
  // empty list would be written as [] on one line.
  EXPECT_TRUE(HasSuffix(text_, "\n  ]\n}\n")) << text_;
}

TEST_F(GoalDiagnosticsTest, GoalEventsGiveTheInferredActivationChanges) {
  // The running activation starts as "disarmed", and the host's set arms it. The five commits then
  // give armed, armed, disarmed, disarmed and nothing, as the last payload has a string where the
  // goal belongs and is skipped. That makes four changes.
  Append("goal-control:set:1", {ev("goal/state", goalState("g1", 1, "active"))});
  // Neither a turn nor a create, resume or set: stays armed.
  Append("goal:s:g1:2:edit", {ev("goal/state", goalState("g1", 2, "active", 1))});
  Append("goal:s:g1:3:pause", {ev("goal/state", goalState("g1", 3, "paused", 1))});
  Append("goal:s:g1:4:clear", {ev("goal/state", goalState("", 0, ""))});
  Append("goal:s:g1:5:broken", {ev("goal/state", R"({"current":"not a goal"})")});
  const json::Value doc = Export();
  const json::Value changes = *doc.Find("activationChanges");
  ASSERT_EQ(changes.size(), 4u) << text_;
  const std::vector<std::string> activations{"armed", "armed", "disarmed", "disarmed"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(changes.At(i).Find("activation")->AsString(), activations[i]) << i;
    EXPECT_TRUE(changes.At(i).Find("inferred")->AsBool()) << i;
  }
  EXPECT_EQ(changes.At(0).Find("operationId")->AsString(), "goal-control:set:1");
  EXPECT_EQ(changes.At(0).Find("goalId")->AsString(), "g1");
  EXPECT_EQ(changes.At(1).Find("roundsStarted")->AsInt64().value_or(0), 1);
  EXPECT_EQ(changes.At(2).Find("phase")->AsString(), "paused");
  // No current goal: sequence, operation, activation and the flag only.
  std::vector<std::string> keys;
  for (size_t i = 0; i < changes.At(3).size(); ++i) keys.emplace_back(changes.At(3).KeyAt(i));
  // The top-level check shows that KeyAt follows the order of the text, so the members of a change
  // are written sorted by name, not in the order the record declares them.
  EXPECT_EQ(keys, (std::vector<std::string>{"activation", "inferred", "operationId", "sequence"}));
}

// Needs no fixture, because goalActivationChangesForCommit works from its arguments alone.
TEST(GoalActivationChanges, ATurnStartArmsAnActiveGoalAndOtherPhasesDisarm) {
  struct row {
    std::string operation;
    bool turn;
    std::string phase;
    std::string before;
    std::string after;
  };
  // The two edit rows differ only in the activation before, and both keep it. The capitals in
  // RESUME show that case is ignored, and the last two rows show that the phase outweighs a create
  // in the operation id.
  const std::vector<row> rows = {
      {"goal:s:g:1:create", false, "active", "disarmed", "armed"},
      {"goal:s:g:3:RESUME", false, "active", "disarmed", "armed"},
      {"turn-commit", true, "active", "disarmed", "armed"},
      {"goal:s:g:2:edit", false, "active", "disarmed", "disarmed"},
      {"goal:s:g:2:edit", false, "active", "armed", "armed"},
      {"goal:s:g:2:create", false, "blocked", "armed", "disarmed"},
      {"goal:s:g:2:create", false, "complete", "armed", "disarmed"},
  };
  for (const row& r : rows) {
    session::Commit c;
    c.operation_id = r.operation;
    // The turn start goes into the same commit, ahead of the goal event. It alone arms the goal in
    // the "turn-commit" row, whose operation id names no create, resume or set.
    if (r.turn) c.events.push_back(ev("turn/start", "{}", 7));
    c.events.push_back(ev("goal/state", goalState("g", 2, r.phase), 8));
    std::string activation = r.before;
    const std::vector<goalDiagnosticTransition> t = goalActivationChangesForCommit(activation, c);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].activation, r.after) << r.operation << " " << r.phase;
    // The activation is passed by reference and must carry the new value on to the next commit.
    EXPECT_EQ(activation, r.after);
    // 8 is the goal event's own sequence; a turn start in the same commit has 7.
    EXPECT_EQ(t[0].sequence, 8u);
  }
}

TEST_F(GoalDiagnosticsTest, CredentialMembersAreRedactedEverywhereIncludingCommits) {
  Append("note:1", {ev("note/secret", R"({"api_key":"plain-value-1234567890","text":"ok"})")});
  const json::Value doc = Export({{"extra", R"({"password":"hunter2hunter2","n":3})"}});
  // Searching the raw text finds the value wherever it might appear, not just in the member it was
  // put in. Only the value is replaced; the member's name stays.
  EXPECT_EQ(text_.find("plain-value-1234567890"), std::string::npos) << text_;
  EXPECT_EQ(text_.find("hunter2hunter2"), std::string::npos) << text_;
  EXPECT_EQ(doc.Find("extra")->Find("password")->AsString(), "[redacted]");
  EXPECT_NE(text_.find(R"("api_key": "[redacted]")"), std::string::npos) << text_;
}

TEST_F(GoalDiagnosticsTest, AnExportSnapshotFixesTheSequenceAndANewerOneIsRefusedBeforeAnyByte) {
  Append("note:a", {ev("note/a", "{}")});
  // Taken between the two appends, so note:a lies within the snapshot and note:b just beyond it.
  const uint64_t fixed = Session()->EventSequence();
  Append("note:b", {ev("note/b", "{}")});
  session::ExportSnapshot snap;
  snap.session = {ref_.host_id, ref_.session_id};
  snap.snapshot_sequence = fixed;
  const json::Value doc = Export({{"exportSnapshot", *json::Marshal(snap)}});
  EXPECT_EQ(*doc.Find("acceptedThrough")->AsUint64(), fixed);
  EXPECT_EQ(text_.find("note:b"), std::string::npos) << text_;
  EXPECT_EQ(text_.find("\"seq\": " + std::to_string(fixed + 1)), std::string::npos) << text_;
  EXPECT_NE(text_.find("note:a"), std::string::npos) << text_;
  // The test sets no durable sequence in the snapshot, yet the exported member must agree with the
  // one at the top level.
  EXPECT_EQ(*doc.Find("exportSnapshot")->Find("durableThrough")->AsUint64(), *doc.Find("durableThrough")->AsUint64());

  // Through nothing: the commits are an empty list on one line.
  session::ExportSnapshot none = snap;
  // With a limit of 0 the very first commit already lies beyond it, so the visit stops there
  // without an error.
  none.snapshot_sequence = 0;
  (void)Export({{"exportSnapshot", *json::Marshal(none)}});
  EXPECT_NE(text_.find("\n  \"commits\": [],\n  \"activationChanges\": [],\n"), std::string::npos) << text_;

  // The first bad snapshot is one event past the session's end; the second has a valid sequence
  // but names another session.
  session::ExportSnapshot newer = snap;
  newer.snapshot_sequence = Session()->EventSequence() + 1;
  session::ExportSnapshot other = snap;
  other.session.session_id = "another";
  for (const session::ExportSnapshot& bad : {newer, other}) {
    std::string out;
    Error err = c_->WriteSessionDiagnostics(Background(),
                                            [&](std::string_view part) {
                                              out.append(part);
                                              return Error();
                                            },
                                            {{"exportSnapshot", *json::Marshal(bad)}}, "", "", 0, {});
    EXPECT_EQ(err.Message(), "diagnostic export source changed");
    // The refusal must come before the first call of the writer, so a caller is not left with part
    // of a document.
    EXPECT_TRUE(out.empty()) << out;
  }
}

TEST_F(GoalDiagnosticsTest, AWriterFailureEndsTheExportAndExportReturnsNoBytes) {
  int calls = 0;
  // The third write fails, and the count staying at 3 proves that nothing is written after it, not
  // even the closing brace.
  Error err = c_->WriteSessionDiagnostics(
      Background(), [&](std::string_view) { return ++calls == 3 ? Error::New("disk full") : Error(); }, {}, "", "", 0,
      {});
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(calls, 3);
  // The same controller can export again after the failed attempt. Protocol number 7 is written
  // here, where 0 was left out.
  Result<std::string> bytes = c_->ExportGoalDiagnostics(Background(), "1.2.3", "abc", 7, {"goals"});
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  auto doc = json::Value::Parse(*bytes);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Find("metadata")->Find("applicationVersion")->AsString(), "1.2.3");
  EXPECT_EQ(doc->Find("metadata")->Find("buildCommit")->AsString(), "abc");
  EXPECT_EQ(doc->Find("metadata")->Find("protocolVersion")->AsInt64().value_or(0), 7);
  EXPECT_EQ(doc->Find("metadata")->Find("capabilities")->At(0).AsString(), "goals");
}

TEST_F(GoalDiagnosticsTest, AFailedCheckpointIsANoteAndTheExportGoesOn) {
  // Closing the session behind the controller's back makes the checkpoint fail. The activation
  // note keeps its place at 0, so the failure is looked for at 1.
  ASSERT_FALSE(Session()->Close(Background()));
  const json::Value doc = Export();
  const json::Value notes = *doc.Find("unavailable");
  ASSERT_GE(notes.size(), 2u) << text_;
  EXPECT_TRUE(HasPrefix(notes.At(1).AsString(), "durability checkpoint failed: ")) << text_;
}

// More commits than a page: every one is written once, in order, and a
// snapshot inside the second page ends the list there.
TEST_F(GoalDiagnosticsTest, CommitsOfSeveralPagesAreWrittenOnceInOrder) {
  // 2 * 1000 + 300 gives 2300 commits, enough for two full pages and a partial one. The snapshot
  // is taken at commit 1400.
  constexpr int kCommits = 2 * kGoalDiagnosticCommitPage + 300;
  uint64_t fixed = 0;
  for (int i = 1; i <= kCommits; ++i) {
    Append("note:" + std::to_string(i), {ev("note/n", R"({"n":)" + std::to_string(i) + "}")});
    if (i == kGoalDiagnosticCommitPage + 400) fixed = Session()->EventSequence();
  }
  ASSERT_FALSE(Session()->Flush(Background()).error);
  auto operations = [](const json::Value& doc) {
    std::vector<std::string> out;
    const json::Value commits = *doc.Find("commits");
    for (size_t i = 0; i < commits.size(); ++i) out.emplace_back(commits.At(i).Find("operationId")->AsString());
    return out;
  };
  std::vector<std::string> want;
  for (int i = 1; i <= kCommits; ++i) want.push_back("note:" + std::to_string(i));
  json::Value doc = Export();
  // The session's own first commits come before the notes.
  std::vector<std::string> got = operations(doc);
  // Also guards the next line: with fewer commits than wanted, the subtraction from end() would
  // step before the start of the vector.
  ASSERT_GE(got.size(), want.size());
  got.erase(got.begin(), got.end() - static_cast<std::ptrdiff_t>(want.size()));
  // Comparing the last 2300 ids exactly catches a commit lost, repeated or swapped where one page
  // meets the next.
  EXPECT_EQ(got, want);
  // The activation note alone means that neither the checkpoint nor the reading of the commits
  // failed.
  EXPECT_EQ(doc.Find("unavailable")->size(), 1u) << text_;

  session::ExportSnapshot snap;
  snap.session = {ref_.host_id, ref_.session_id};
  snap.snapshot_sequence = fixed;
  doc = Export({{"exportSnapshot", *json::Marshal(snap)}});
  got = operations(doc);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "note:" + std::to_string(kGoalDiagnosticCommitPage + 400));
  EXPECT_EQ(doc.Find("unavailable")->size(), 1u) << text_;
}

// With no session service in the options and no EnsureSession call, the export has no session to
// read and must return an error instead of an empty document.
TEST(GoalDiagnosticsUnbound, AControllerWithoutASessionRuntimeIsRefused) {
  Options o;
  o.runner = std::make_shared<idleRunner>();
  auto c = Controller::New(o);
  Result<std::string> r = c->ExportGoalDiagnostics(Background(), "", "", 0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "goal diagnostics require a canonical session");
  c->Close();
}

}  // namespace
}  // namespace tw::control

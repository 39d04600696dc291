/*
 * Pins the observable rules of the task records: which state moves are legal, the exact JSON text,
 * the validation messages and their order, and the lease rule. The snapshot tests start from
 * running(), a valid record without a lease, and change what a case is about. An Error reads as
 * true when it holds a failure, so EXPECT_FALSE on Validate() means the record is valid. Times are
 * fixed literals, so nothing here depends on the package clock.
 */
#include "taskmonitor/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::taskmonitor {
namespace {

// Dereferences the parse result unchecked, so it is meant for well-formed literals.
Time at(const char* text) {
  return *Time::ParseRFC3339(text);
}

// SessionID stays empty and the lease stays the zero time, both of which are valid. CreatedAt
// equals UpdatedAt, so moving UpdatedAt back at all breaks a rule.
TaskSnapshot running() {
  TaskSnapshot s;
  s.SchemaVersion = 1;
  s.TaskID = "t1";
  s.JobID = "j1";
  s.State = "running";
  s.Runtime = "alive";
  s.Version = 1;
  s.CreatedAt = at("2026-03-01T10:00:00Z");
  s.UpdatedAt = at("2026-03-01T10:00:00Z");
  return s;
}

TEST(TaskModelTest, TransitionTable) {
  const std::vector<std::string> states = {"queued", "running", "waiting", "succeeded", "failed", "cancelled", "stale"};
  // Rows: from; columns: to, in the order of `states`.
  const std::vector<std::string> table = {
      ".yn..yy",  // queued (the diagonal is always refused)
      "..yyyyy",  // running
      ".y.yyyy",  // waiting
      ".......", ".......", ".......", ".......",
  };
  for (size_t f = 0; f < states.size(); ++f) {
    for (size_t t = 0; t < states.size(); ++t) {
      // Only 'y' means allowed; '.' and 'n' both mean refused. Row 0, column 1 is 'y', so queued
      // -> running is legal, while column 2 makes queued -> waiting illegal.
      const bool want = table[f][t] == 'y';
      EXPECT_EQ(ValidTransition(states[f], states[t]), want) << states[f] << " -> " << states[t];
    }
  }
  // An unknown state counts as not terminal: it can be entered from running and left again, but
  // not from a terminal state and not onto itself. No known state may move back to queued.
  EXPECT_TRUE(ValidTransition("running", "paused"));
  EXPECT_TRUE(ValidTransition("paused", "running"));
  EXPECT_FALSE(ValidTransition("paused", "paused"));
  EXPECT_FALSE(ValidTransition("stale", "paused"));
  EXPECT_FALSE(ValidTransition("running", "queued"));
  EXPECT_FALSE(Terminal("paused"));
  EXPECT_TRUE(Terminal("stale"));
  EXPECT_FALSE(IsKnownState("paused"));
}

TEST(TaskModelTest, SnapshotEncodesExactlyAndDecodesBack) {
  const TaskSnapshot s = running();
  // An empty session_id is still written, while the empty owner id, error code and error summary
  // are left out. The missing lease appears as the year 1 zero time.
  const std::string want =
      R"({"schema_version":1,"task_id":"t1","job_id":"j1","session_id":"","state":"running","runtime_state":"alive",)"
      R"("runtime_lease_until":"0001-01-01T00:00:00Z","version":1,"created_at":"2026-03-01T10:00:00Z",)"
      R"("updated_at":"2026-03-01T10:00:00Z"})";
  EXPECT_EQ(EncodeSnapshot(s), want);
  Result<TaskSnapshot> back = DecodeSnapshot(want);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(back->RuntimeLeaseUntil.IsZero());
  EXPECT_EQ(*back, s);

  TaskSnapshot e = s;
  e.ErrorSummary = "a<b";
  e.RuntimeOwnerID = "o1";
  // The fraction loses its trailing zeros: .120 is written as .12 and still decodes to an equal
  // time.
  e.UpdatedAt = at("2026-03-01T10:00:00.120Z");
  const std::string text = EncodeSnapshot(e);
  EXPECT_NE(text.find(R"("error_summary":"a\u003cb")"), std::string::npos) << text;
  // Including the next key in the search pins the position of the owner id, directly before the
  // version.
  EXPECT_NE(text.find(R"("runtime_owner_id":"o1","version")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("updated_at":"2026-03-01T10:00:00.12Z")"), std::string::npos) << text;
  EXPECT_EQ(*DecodeSnapshot(text), e);
}

TEST(TaskModelTest, DecodingStateAndUnknownKeys) {
  EXPECT_FALSE(DecodeSnapshot(R"({"state":3})").ok());
  // The array under the unknown key must be skipped whole, and the unknown state kept as read.
  Result<TaskSnapshot> odd = DecodeSnapshot(R"({"zzz":[1],"state":"paused","task_id":"t"})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->State, "paused");
  Result<TaskSnapshot> null_state = DecodeSnapshot(R"({"state":null})");
  ASSERT_TRUE(null_state.ok());
  EXPECT_EQ(null_state->State, "");
  TaskSnapshot paused = running();
  paused.State = "paused";
  // Validation accepts a state outside the known seven, so a record holding one can still be
  // handled.
  EXPECT_FALSE(paused.Validate());
  EXPECT_FALSE(DecodeEvent("not json").ok());
}

TEST(TaskModelTest, SnapshotValidation) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*mutate)(TaskSnapshot&);
    std::string want;  // "" for valid
  };
  // Length limits are inclusive: 256 bytes pass and 257 fail. In the last case 12:00+02:00 is the
  // instant 10:00Z, equal to CreatedAt and so not before it.
  const std::vector<Case> cases = {
      {"valid", [](TaskSnapshot&) {}, ""},
      {"no task", [](TaskSnapshot& s) { s.TaskID.clear(); }, "TaskSnapshot.TaskID is required"},
      {"order of tests",
       [](TaskSnapshot& s) {
         // Two rules are broken at once; the expected message shows that the required ids are
         // tested before the schema version.
         s.JobID.clear();
         s.SchemaVersion = 2;
       },
       "TaskSnapshot.JobID is required"},
      {"updated before created", [](TaskSnapshot& s) { s.UpdatedAt = at("2026-03-01T09:00:00Z"); },
       "TaskSnapshot.UpdatedAt (2026-03-01 09:00:00 +0000 UTC) is before CreatedAt (2026-03-01 10:00:00 +0000 "
       "UTC)"},
      {"schema", [](TaskSnapshot& s) { s.SchemaVersion = 2; }, "TaskSnapshot.SchemaVersion must be 1, got 2"},
      {"id 256", [](TaskSnapshot& s) { s.TaskID = std::string(256, 'a'); }, ""},
      {"id 257", [](TaskSnapshot& s) { s.TaskID = std::string(257, 'a'); },
       "TaskSnapshot.TaskID exceeds max length 256"},
      {"job 300", [](TaskSnapshot& s) { s.JobID = std::string(300, 'j'); },
       "TaskSnapshot.JobID exceeds max length 256"},
      {"empty runtime", [](TaskSnapshot& s) { s.Runtime.clear(); }, "unsupported TaskSnapshot.RuntimeState \"\""},
      {"lease before created", [](TaskSnapshot& s) { s.RuntimeLeaseUntil = at("2026-03-01T09:00:00Z"); },
       "TaskSnapshot.RuntimeLeaseUntil is before CreatedAt"},
      {"summary 1024", [](TaskSnapshot& s) { s.ErrorSummary = std::string(1024, 's'); }, ""},
      {"summary 1025", [](TaskSnapshot& s) { s.ErrorSummary = std::string(1025, 's'); },
       "TaskSnapshot.ErrorSummary exceeds max length 1024"},
      {"zones compared as instants", [](TaskSnapshot& s) { s.UpdatedAt = at("2026-03-01T12:00:00+02:00"); }, ""},
  };
  for (const Case& c : cases) {
    TaskSnapshot s = running();
    c.mutate(s);
    // Success has an empty message, so one comparison covers valid and invalid cases.
    EXPECT_EQ(s.Validate().Message(), c.want) << c.name;
  }
}

TEST(TaskModelTest, EventValidation) {
  TaskEvent e;
  e.Sequence = 1;
  e.Timestamp = at("2026-03-01T10:00:00Z");
  e.EventType = "state_change";
  e.TaskID = "t1";
  e.JobID = std::string(300, 'j');  // no limit for events
  e.State = "running";
  e.Runtime = "sleeping";  // not checked against the known values
  EXPECT_FALSE(e.Validate());
  TaskEvent zero = e;
  // Zero is the value of an event that the store has not numbered yet, and it does not validate.
  zero.Sequence = 0;
  EXPECT_EQ(zero.Validate().Message(), "TaskEvent.Sequence must be positive, got 0");
  TaskEvent no_type = e;
  no_type.EventType.clear();
  EXPECT_EQ(no_type.Validate().Message(), "TaskEvent.EventType is required");
  EXPECT_EQ(*DecodeEvent(EncodeEvent(e)), e);
  const std::string text = EncodeEvent(e);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind(R"({"sequence":1,"timestamp":"2026-03-01T10:00:00Z","event_type":"state_change",)", 0), 0u)
      << text;
}

TEST(TaskModelTest, LeaseRule) {
  const Time now = at("2026-03-01T10:00:30Z");
  TaskSnapshot s = running();
  // A lease that ends exactly at now has already run out.
  s.RuntimeLeaseUntil = now;
  s.ReconcileRuntime(now);
  EXPECT_EQ(s.Runtime, "exited");
  EXPECT_EQ(s.State, "stale");
  // The rule changes the state and runtime but does not count as a new version.
  EXPECT_EQ(s.Version, 1u);

  TaskSnapshot ahead = running();
  // One tick beyond now keeps the lease valid, and the whole record must stay untouched.
  ahead.RuntimeLeaseUntil = now.Add(Duration(1));
  const TaskSnapshot before = ahead;
  ahead.ReconcileRuntime(now);
  EXPECT_EQ(ahead, before);

  // A terminal state survives the expired lease; only the runtime turns to exited.
  TaskSnapshot cancelled = running();
  cancelled.State = "cancelled";
  cancelled.RuntimeLeaseUntil = at("2026-03-01T10:00:10Z");
  cancelled.ReconcileRuntime(now);
  EXPECT_EQ(cancelled.State, "cancelled");
  EXPECT_EQ(cancelled.Runtime, "exited");

  // The rule applies to alive runtimes only, so an expired lease on an exited one does not make
  // the task stale.
  TaskSnapshot exited = running();
  exited.Runtime = "exited";
  exited.RuntimeLeaseUntil = at("2026-03-01T10:00:10Z");
  exited.ReconcileRuntime(now);
  EXPECT_EQ(exited.State, "running");

  // The zero lease means there is no lease, not one that ran out long ago.
  TaskSnapshot no_lease = running();
  no_lease.ReconcileRuntime(now);
  EXPECT_EQ(no_lease.State, "running");
}

}  // namespace
}  // namespace tw::taskmonitor

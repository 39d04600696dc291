// The lifecycle history (bounds, encoding, what a turn and a close record)
// and the cold diagnostics document of a real stored session.

#include "control/lifecycle_diagnostics.h"

#include <functional>

#include "agent/agent.h"
#include "base/json.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "control/controller.h"
#include "gtest/gtest.h"
#include "session/history_window.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/runtime.h"
#include "session/service.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

// Tests the bounded history on its own, then the cold diagnostics document against a session
// stored on disk in a temporary home. The fixture opens a session through a controller whose
// runner, having no script, ends a turn at once without error. Tests run turns to produce commits,
// capture an export snapshot through the service's query, and collect the written document as one
// string. The snapshot's place among the turns decides which commits the document may hold.
class scriptRunner : public agent::Runner {
 public:
  Error Run(const Context& ctx, std::string_view) override { return script ? script(ctx) : Error(); }
  std::function<Error(const Context&)> script;
};

TEST(LifecycleDiagnosticsTest, TheHistoryKeepsTheNewest256AndEncodesOnlySetFields) {
  lifecycleDiagnosticBuffer b;
  // The loop stores t0 to t299 with sequences 1 to 300. The first 256 fit and each of the other 44
  // pushes out one, so t0 to t43 are gone and t44 is the oldest left.
  for (int i = 0; i < 300; ++i) b.record("turn_status", "controller", "t" + std::to_string(i), i + 1, "in_progress");
  lifecycleDiagnosticSnapshotRecord s = b.snapshot();
  ASSERT_EQ(s.events.size(), 256u);
  EXPECT_EQ(s.dropped, 44u);
  EXPECT_EQ(s.events.front().turn_id, "t44");
  EXPECT_EQ(s.events.back().turn_id, "t299");
  EXPECT_EQ(s.scope, "current controller lifetime; earlier and discarded observations are unavailable");

  lifecycleDiagnosticBuffer bare;
  // Empty turn id, sequence 0 and empty state are the values the encoding omits, which leaves
  // three keys.
  bare.record("close", "controller_close", "", 0, "");
  Result<std::string> text = json::Marshal(bare.snapshot());
  ASSERT_TRUE(text.ok());
  Result<json::Value> v = json::Value::Parse(*text);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->Find("events")->At(0).Members()) keys.emplace_back(k);
  // Sorted so that the comparison checks which keys exist and not their order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "observedAt", "source"}));
  // The suffix Z marks the time as UTC.
  EXPECT_TRUE(HasSuffix(v->Find("events")->At(0).Find("observedAt")->AsString(), "Z"));
  EXPECT_TRUE(Contains(*text, "\"processStartedAt\":")) << *text;
  EXPECT_TRUE(Contains(*text, "\"dropped\":0")) << *text;
  // An empty history is an empty list, never absent.
  EXPECT_TRUE(Contains(*json::Marshal(lifecycleDiagnosticBuffer().snapshot()), "\"events\":[]"));
}

class ColdDiagnosticsTest : public ::testing::Test {
 protected:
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
    Options o;
    o.runner = runner_;
    o.executor =
        agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    c_ = Controller::New(o);
    // The session must exist before a test starts, since ref_ names it when a snapshot is
    // captured.
    auto ref = c_->EnsureSession(Background(), session::CreateOptions{});
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    ref_ = *ref;
  }
  // The controller closes before the service it uses shuts down, and the shutdown must report no
  // error. c_ is still null if SetUp stopped at the provider, and a test that closed the
  // controller itself makes this the second Close.
  void TearDown() override {
    if (c_) c_->Close();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }

  // Returns the text together with the error, so a failed export still shows what was written
  // before it stopped. This writer never fails; the test of write errors brings its own.
  std::pair<std::string, Error> Write(const session::ExportSnapshot& snap,
                                      const std::map<std::string, std::string>& extra,
                                      GoalDiagnosticMetadata meta = {}) {
    std::string out;
    Error err = WriteColdSessionDiagnostics(
        Background(),
        [&](std::string_view piece) -> Error {
          out += piece;
          return Error();
        },
        service_->Query(), extra, snap, std::move(meta));
    return {out, err};
  }

  // Declared ahead of service_ and so destroyed after it, which keeps the directory in place for
  // as long as the service that stores sessions there.
  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<scriptRunner> runner_ = std::make_shared<scriptRunner>();
  std::shared_ptr<Controller> c_;
  session::SessionRef ref_;
};

TEST_F(ColdDiagnosticsTest, ATurnAndACloseAreObserved) {
  ASSERT_FALSE(c_->Run(Background(), "go"));
  lifecycleDiagnosticSnapshotRecord s = c_->lifecycleDiagnosticSnapshot();
  std::vector<std::string> states;
  for (const lifecycleDiagnostic& d : s.events) {
    EXPECT_EQ(d.action, "turn_status");
    EXPECT_EQ(d.source, "controller");
    EXPECT_FALSE(d.turn_id.empty());
    EXPECT_GT(d.sequence, 0u);
    states.push_back(d.state);
  }
  // Exactly two entries: opening the session left nothing in the history, and the turn gives one
  // entry at its start and one at its end.
  EXPECT_EQ(states, (std::vector<std::string>{"in_progress", "completed"}));
  c_->Close();
  // The earlier snapshot is a copy and does not see the close, so it has to be taken again.
  s = c_->lifecycleDiagnosticSnapshot();
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.back().action, "close");
  EXPECT_EQ(s.events.back().source, "controller_close");
}

TEST_F(ColdDiagnosticsTest, TheDocumentHoldsTheCommitsUpToTheSnapshotRedacted) {
  ASSERT_FALSE(c_->Run(Background(), "first"));
  // Captured between the two turns, so the second one adds commits whose sequences lie past the
  // snapshot.
  Result<session::ExportSnapshot> snap =
      service_->Query()->CaptureExportSnapshot(Background(), ref_.host_id, ref_.session_id);
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  ASSERT_FALSE(c_->Run(Background(), "second"));  // beyond the snapshot

  // zeta is given first and alpha second, to show that the document orders them by name. The key
  // inside zeta has to disappear while its neighbour stays.
  const std::map<std::string, std::string> extra = {
      {"zeta", R"({"apiKey":"sk-live-abcdefghijklmnopqrstuvwx","note":"kept"})"},
      {"alpha", R"([1,2])"},
  };
  auto [text, err] = Write(*snap, extra);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(HasPrefix(text, "{\n  \"schemaVersion\": 1,\n  \"exportedAt\": \"")) << text.substr(0, 120);
  // The last field ends in a bracket at its key's indentation, with no comma before the closing
  // brace.
  ASSERT_TRUE(HasSuffix(text, "\n  ]\n}\n")) << text.substr(text.size() - 80);
  Result<json::Value> doc = json::Value::Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();

  std::vector<std::string> keys;
  for (const auto& [k, _] : doc->Members()) keys.emplace_back(k);
  // Compared unsorted, because the order of the fields is part of what is tested.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "exportedAt", "metadata", "runtime", "observation",
                                            "submissionDiagnostics", "shellDiagnostics", "lifecycleDiagnostics",
                                            "alpha", "zeta", "commits", "activationChanges", "acceptedThrough",
                                            "durableThrough", "unavailable"}));
  EXPECT_TRUE(doc->Find("runtime")->IsNull());
  EXPECT_EQ(doc->Find("metadata")->Find("applicationVersion")->AsString(), buildinfo::Version());
  EXPECT_EQ(doc->Find("metadata")->Find("capabilities")->size(), 0u);
  EXPECT_EQ(doc->Find("zeta")->Find("apiKey")->AsString(), "[redacted]");
  EXPECT_EQ(doc->Find("zeta")->Find("note")->AsString(), "kept");
  // Looks for a middle piece of the key, so a mask that hides only its ends would fail as well.
  EXPECT_FALSE(Contains(text, "abcdefghijklmnop"));

  const std::vector<json::Value> commits = doc->Find("commits")->Elements();
  ASSERT_FALSE(commits.empty());
  uint64_t last = 0;
  for (const json::Value& c : commits) {
    const uint64_t first = *c.Find("firstSeq")->AsUint64();
    const uint64_t count = *c.Find("eventCount")->AsUint64();
    // The same arithmetic as in the export: first 5 with 3 events ends at 7. After the loop the
    // value belongs to the final commit, and equality with the snapshot's sequence shows that
    // nothing was lost at the end and nothing of the second turn got in.
    last = count == 0 ? first : first + count - 1;
    EXPECT_LE(last, snap->snapshot_sequence);
  }
  EXPECT_EQ(last, snap->snapshot_sequence);
  EXPECT_EQ(*doc->Find("acceptedThrough")->AsUint64(), last);
  EXPECT_EQ(*doc->Find("durableThrough")->AsUint64(), last);
  // The commits' own layout: four blanks before each, two after the last.
  EXPECT_TRUE(Contains(text, "  \"commits\": [\n    {\n      \"schemaVersion\"")) << text;
  const std::vector<json::Value> unavailable = doc->Find("unavailable")->Elements();
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].AsString(),
            "runtime, submissionDiagnostics, shellDiagnostics and process-local lifecycle history are unavailable for "
            "a cold session");

  // A snapshot before every commit, read incompletely.
  session::ExportSnapshot early = *snap;
  // The rest of the copy is unchanged, so it still names a valid source. With 0 as the bound each
  // stored commit ends beyond it and is skipped, and both through fields fall back to 0.
  early.snapshot_sequence = 0;
  early.read_incomplete = true;
  auto [empty, empty_err] = Write(early, {});
  ASSERT_FALSE(empty_err) << empty_err.Message();
  EXPECT_TRUE(Contains(empty,
                       "\n  \"commits\": [],\n  \"activationChanges\": [],\n  \"acceptedThrough\": 0,\n  "
                       "\"durableThrough\": 0,\n"))
      << empty;
  Result<json::Value> early_doc = json::Value::Parse(empty);
  ASSERT_TRUE(early_doc.ok());
  // The fixed entry comes first and the one for the incomplete read second.
  ASSERT_EQ(early_doc->Find("unavailable")->size(), 2u);
  EXPECT_EQ(early_doc->Find("unavailable")->At(1).AsString(),
            "snapshot capture encountered unreadable durable events; only the readable prefix is available");
}

TEST_F(ColdDiagnosticsTest, RefusalsAndWriteErrors) {
  // A default snapshot has an empty session id, which is refused before the query is asked.
  session::ExportSnapshot none;
  EXPECT_EQ(Write(none, {}).second.Message(), "cold session diagnostics require a canonical snapshot");
  Result<session::ExportSnapshot> snap =
      service_->Query()->CaptureExportSnapshot(Background(), ref_.host_id, ref_.session_id);
  ASSERT_TRUE(snap.ok());
  // The text is not JSON even after redaction, so the export stops at this field.
  auto [partial, bad] = Write(*snap, {{"x", "not json"}});
  EXPECT_EQ(bad.Message(), "invalid redacted diagnostic field");

  // The writer's error comes back at once; what was written stays.
  int calls = 0;
  std::string out;
  Error err = WriteColdSessionDiagnostics(Background(),
                                          [&](std::string_view piece) -> Error {
                                            // Each field is one call, so the opening brace,
                                            // schemaVersion and exportedAt are the first three and
                                            // the metadata is the fourth.
                                            if (++calls == 4) return Error::New("disk full");
                                            out += piece;
                                            return Error();
                                          },
                                          service_->Query(), {}, *snap, {});
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_TRUE(HasPrefix(out, "{\n  \"schemaVersion\": 1,\n")) << out;
  // A count still at 4 proves that the writer was not called again after its error.
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace tw::control

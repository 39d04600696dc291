#include "tool/sessiontool/sessiontool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <re2/re2.h>
#include <atomic>
#include <filesystem>

#include "agent/subagent_lifecycle.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "session/layout.h"
#include "session/manifest.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "testing/temp_home.h"

namespace tw::sessiontool {
namespace {

namespace fs = std::filesystem;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

std::string Msg(std::string_view role, std::string_view content, std::string_view extra = "") {
  static std::atomic<int> next{0};
  json::Writer w;
  w.BeginObject();
  w.Key("role").String(role);
  w.Key("id").String("m" + std::to_string(++next));
  w.Key("content").String(content);
  w.EndObject();
  std::string s = w.str();
  if (!extra.empty()) s.insert(s.size() - 1, "," + std::string(extra));
  return s;
}

std::string ToolCallMsg(std::string_view name, std::string_view arguments) {
  return Msg(
      "assistant", "",
      R"("tool_calls":[{"id":"c1","name":)" + json::Quote(name) + R"(,"arguments":)" + json::Quote(arguments) + "}]");
}

std::string ToolResult(std::string_view name, std::string_view content) {
  return Msg("tool", content, R"("tool_call_id":"c1","name":)" + json::Quote(name));
}

class SessionToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("sessions");
    fs::create_directories(root_);
    service_ = *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root_));
  }
  void TearDown() override { (void)service_->Shutdown(Background()); }

  // A session of the messages, "test/model" as its model, one turn from
  // each user message to the next; its log file's time is set to
  // unix_seconds when given (a time after its creation).
  void Make(const std::string& id, const std::vector<std::string>& messages, int64_t unix_seconds = 0) {
    session::CreateOptions o;
    o.session_id = id;
    o.cwd = "/work/src";
    auto rt = service_->Create(Background(), o);
    ASSERT_TRUE(rt.ok()) << rt.error().Message();
    auto event = [](std::string kind, std::string payload) {
      session::Event e;
      e.kind = std::move(kind);
      e.payload = json::RawMessage(std::move(payload));
      return e;
    };
    std::vector<session::Batch> batches(1);
    batches[0].operation_id = "op-" + id + "-config";
    batches[0].events.push_back(event("session/config", R"({"modelIdentity":"test/model","modelRef":"test/model"})"));
    for (const std::string& m : messages) {
      if (m.find(R"("role":"user")") != std::string::npos) {
        session::Batch& b = batches.emplace_back();
        b.turn_id = "t" + std::to_string(batches.size());
        b.operation_id = "op-" + id + "-" + b.turn_id;
        b.events.push_back(event("turn/start", R"({"status":"in_progress"})"));
      }
      batches.back().events.push_back(event("message/complete", R"({"message":)" + m + "}"));
    }
    for (session::Batch& b : batches) {
      if (!b.turn_id.empty()) b.events.push_back(event("turn/end", R"({"status":"completed"})"));
      ASSERT_TRUE((*rt)->Session()->Append(Background(), b).ok());
    }
    ASSERT_FALSE((*rt)->Session()->Flush(Background()).error);
    ASSERT_FALSE(service_->Close(Background(), "local", id));
    if (unix_seconds != 0) {
      const struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
      const std::string log = JoinPath(root_, id, session::kLogFile);
      ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), times, 0), 0) << log;
    }
  }
  std::shared_ptr<session::Query> Query() { return service_->Query(); }
  // The listing with its catalogue metadata settled.
  void SettleMetadata() {
    ASSERT_TRUE(Query()->List(Background(), "", 100).ok());
    Query()->waitMetadataIdle();
  }

  testing::TempDir dir_;
  std::string root_;
  std::shared_ptr<session::Service> service_;
};

TEST_F(SessionToolTest, ListSessionsWritesTheTableNewestFirst) {
  // Both updated within one printed minute an hour ahead, the later first.
  const int64_t minute = (time(nullptr) / 60 + 60) * 60;
  Make("older", {Msg("user", "first question"), Msg("assistant", "first answer")}, minute);
  Make("newer", {Msg("user", "second question"), Msg("assistant", "second answer")}, minute + 30);
  SettleMetadata();
  auto out = NewListSessionsTool(Query(), nullptr)->Execute(Background(), "{}");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  const std::string head =
      "# Saved Sessions (2 total)\n\n"
      "| # | Timestamp | Model | Turns | Preview | Session ID\n"
      "|---|-----------|-------|-------|-----------------|-----\n";
  ASSERT_TRUE(StartsWith(*out, head)) << *out;
  const std::string rows = out->substr(head.size());
  EXPECT_TRUE(RE2::FullMatch(
      rows, R"(\| 1 \| \d{4}-\d\d-\d\d \d\d:\d\d \| test/model \| 1 \| [^|\n]*second question[^|\n]* \| `newer`\n)"
            R"(\| 2 \| \d{4}-\d\d-\d\d \d\d:\d\d \| test/model \| 1 \| [^|\n]*first question[^|\n]* \| `older`\n)"
            "\nUse `read_session` with the Session ID to view the session.\n"))
      << rows;
}

TEST_F(SessionToolTest, ListSessionsKeepsOnlyTheScope) {
  Make("a", {Msg("user", "alpha")});
  Make("b", {Msg("user", "beta")});
  Scope only_b = [](const Context&) -> Result<std::set<std::string>> { return std::set<std::string>{"b"}; };
  auto out = NewListSessionsTool(Query(), only_b)->Execute(Background(), "{}");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_NE(out->find("(1 total)"), std::string::npos) << *out;
  EXPECT_NE(out->find("`b`"), std::string::npos) << *out;
  EXPECT_EQ(out->find("`a`"), std::string::npos) << *out;

  Scope none = [](const Context&) -> Result<std::set<std::string>> { return std::set<std::string>{}; };
  EXPECT_EQ(*NewListSessionsTool(Query(), none)->Execute(Background(), "{}"), "No sessions found.\n");
  Scope broken = [](const Context&) -> Result<std::set<std::string>> { return Error::New("workspace unknown"); };
  EXPECT_EQ(NewListSessionsTool(Query(), broken)->Execute(Background(), "{}").error().Message(),
            "list_sessions: workspace unknown");
  EXPECT_EQ(NewListSessionsTool(nullptr, nullptr)->Execute(Background(), "{}").error().Message(),
            "list_sessions: current session catalog is unavailable");
}

TEST_F(SessionToolTest, AnEmptyStoreHasNoSessions) {
  EXPECT_EQ(*NewListSessionsTool(Query(), nullptr)->Execute(Background(), ""), "No sessions found.\n");
}

// Records with equal times keep the listing's order, across pages; a page
// whose next cursor stands still fails instead of being read for ever.
TEST(ListSessionsPagesTest, OrderAcrossPagesAndACursorThatDoesNotAdvance) {
  auto info = [](std::string id, int64_t seconds) {
    session::SessionInfo i;
    i.session_id = std::move(id);
    i.model_ref = "m/x";
    i.turns = 2;
    i.preview = "p";
    i.updated_at.value = *ParseRFC3339("2026-03-01T02:0" + std::to_string(seconds) + ":00Z");
    return i;
  };
  // Times are shown on the local clock.
  const char* tz = getenv("TZ");
  const std::string saved = tz ? tz : "";
  setenv("TZ", "Asia/Shanghai", 1);
  Zone::ResetLocal();
  struct restore {
    bool had;
    std::string tz;
    ~restore() {
      if (had) {
        setenv("TZ", tz.c_str(), 1);
      } else {
        unsetenv("TZ");
      }
      Zone::ResetLocal();
    }
  } restore_tz{tz != nullptr, saved};
  int calls = 0;
  internal::ListPageFunc pages = [&](const Context&, const std::string& cursor) -> Result<session::SessionPage> {
    ++calls;
    session::SessionPage p;
    if (cursor.empty()) {
      p.sessions = {info("s1", 1), info("s2", 2)};
      p.next_cursor = "s2";
    } else {
      EXPECT_EQ(cursor, "s2");
      p.sessions = {info("s3", 2)};
    }
    return p;
  };
  auto out = internal::listSessions(Background(), pages, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*out,
            "# Saved Sessions (3 total)\n\n"
            "| # | Timestamp | Model | Turns | Preview | Session ID\n"
            "|---|-----------|-------|-------|-----------------|-----\n"
            "| 1 | 2026-03-01 10:02 | m/x | 2 | p | `s2`\n"
            "| 2 | 2026-03-01 10:02 | m/x | 2 | p | `s3`\n"
            "| 3 | 2026-03-01 10:01 | m/x | 2 | p | `s1`\n"
            "\nUse `read_session` with the Session ID to view the session.\n");

  // A time read with an offset of its own is shown in that zone (and
  // written back with it); the local zone is for clock and file times.
  session::SessionInfo zoned = info("s4", 3);
  ASSERT_FALSE(session::ReadJson(*json::Value::Parse("\"2026-12-17T05:48:09-05:00\""), zoned.updated_at));
  EXPECT_EQ(json::Marshal(zoned.updated_at).value_or(""), "\"2026-12-17T05:48:09-05:00\"");
  internal::ListPageFunc one = [&](const Context&, const std::string&) -> Result<session::SessionPage> {
    session::SessionPage p;
    p.sessions = {zoned};
    return p;
  };
  auto listed = internal::listSessions(Background(), one, nullptr);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_NE(listed->find("| 1 | 2026-12-17 05:48 | m/x |"), std::string::npos) << *listed;

  internal::ListPageFunc stuck = [&](const Context&, const std::string&) -> Result<session::SessionPage> {
    session::SessionPage p;
    p.sessions = {info("s1", 1)};
    p.next_cursor = "s1";
    return p;
  };
  EXPECT_EQ(internal::listSessions(Background(), stuck, nullptr).error().Message(),
            "list_sessions: catalog cursor did not advance");
  internal::ListPageFunc failing = [&](const Context&, const std::string&) -> Result<session::SessionPage> {
    return Error::New("disk gone");
  };
  EXPECT_EQ(internal::listSessions(Background(), failing, nullptr).error().Message(), "list_sessions: disk gone");
}

TEST_F(SessionToolTest, ReadSessionWritesTurnsUpToTheLimit) {
  // The session-context block the host wrote before the first turn is not
  // a turn of the user.
  Make("s1", {Msg("user", "<session-context>\n## Environment\nos: linux\n</session-context>", R"("origin":"host")"),
              Msg("user", "one"), Msg("assistant", "reply one"), ToolCallMsg("bash", R"({"cmd":"ls"})"),
              ToolResult("bash", "a.txt"), Msg("user", "two"), Msg("assistant", "reply two"), Msg("user", "three"),
              Msg("assistant", "reply three")});
  tool::ToolPtr t = NewReadSessionTool(Query(), nullptr);
  const std::string two =
      "# Session: s1\n"
      "## User (turn 1)\none\n\n"
      "## Assistant (turn 1)\nreply one\n\n"
      "### Tool Calls\n\n- `bash({\"cmd\":\"ls\"})`\n\n"
      "### Tool Result: bash\n\n"
      "## User (turn 2)\ntwo\n\n"
      "## Assistant (turn 2)\nreply two\n\n";
  auto out = t->Execute(Background(), R"({"session":"s1","max_turns":2})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, two + "... (truncated, use max_turns to increase limit)\n");

  const std::string all = two + "## User (turn 3)\nthree\n\n## Assistant (turn 3)\nreply three\n\n";
  EXPECT_EQ(*t->Execute(Background(), R"({"session":"s1","max_turns":0})"), all);
  EXPECT_EQ(*t->Execute(Background(), R"({"session":"s1","max_turns":null})"), all);
  EXPECT_EQ(*t->Execute(Background(), R"({"session":"s1","max_turns":-3})"), all);

  auto shown = t->Execute(Background(), R"({"session":"  s1  ","max_turns":2,"show_tool_results":true})");
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  EXPECT_NE(shown->find("### Tool Result: bash\n\na.txt\n\n## User (turn 2)"), std::string::npos) << *shown;
}

TEST_F(SessionToolTest, ReadSessionCutsLongTexts) {
  const std::string long_args = "{\"x\":\"" + std::string(1300, 'a') + "\"}";
  Make("s1", {Msg("user", "  " + std::string(2100, 'q') + "  "), ToolCallMsg("edit", long_args),
              Msg("assistant", "before any user", "")});
  Make("s2", {Msg("assistant", "before any user")});
  auto out = NewReadSessionTool(Query(), nullptr)->Execute(Background(), R"({"session":"s1"})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_NE(out->find("## User (turn 1)\n" + std::string(2000, 'q') + "...\n\n"), std::string::npos);
  EXPECT_NE(out->find("- `edit(" + long_args.substr(0, 1200) + "...)`\n"), std::string::npos);
  // An assistant message with tool calls and no text writes only the calls.
  EXPECT_EQ(out->find("## Assistant (turn 1)\n\n"), std::string::npos);
  EXPECT_EQ(*NewReadSessionTool(Query(), nullptr)->Execute(Background(), R"({"session":"s2"})"),
            "# Session: s2\n## Assistant (turn 1)\nbefore any user\n\n");
}

TEST_F(SessionToolTest, ReadSessionFailures) {
  Make("s1", {Msg("user", "one")});
  Make("empty", {});
  tool::ToolPtr t = NewReadSessionTool(Query(), nullptr);
  EXPECT_EQ(*t->Execute(Background(), R"({"session":"empty"})"), "Session is empty.\n");
  EXPECT_EQ(t->Execute(Background(), R"({"session":""})").error().Message(),
            "read_session: 'session' argument is required");
  EXPECT_EQ(t->Execute(Background(), R"({})").error().Message(), "read_session: 'session' argument is required");
  EXPECT_TRUE(
      StartsWith(t->Execute(Background(), R"({"session":5})").error().Message(), "read_session: invalid args: "));
  EXPECT_TRUE(StartsWith(t->Execute(Background(), R"({"session":"../s1"})").error().Message(), "read_session: "));
  EXPECT_TRUE(StartsWith(t->Execute(Background(), R"({"session":"missing"})").error().Message(), "read_session: "));
  EXPECT_EQ(NewReadSessionTool(nullptr, nullptr)->Execute(Background(), R"({"session":"s1"})").error().Message(),
            "read_session: current session catalog is unavailable");

  // With a scope the value must be one of its IDs as given.
  Scope only_s1 = [](const Context&) -> Result<std::set<std::string>> { return std::set<std::string>{"s1"}; };
  tool::ToolPtr scoped = NewReadSessionTool(Query(), only_s1);
  EXPECT_TRUE(scoped->Execute(Background(), R"({"session":"s1"})").ok());
  EXPECT_EQ(scoped->Execute(Background(), R"({"session":" s1"})").error().Message(),
            "read_session: session is outside the current workspace");
  EXPECT_EQ(scoped->Execute(Background(), R"({"session":"empty"})").error().Message(),
            "read_session: session is outside the current workspace");
}

TEST(SetSessionTitleTest, WritesClearsAndRefuses) {
  std::vector<std::string> written;
  std::string current = "s-1";
  tool::ToolPtr t = NewSetSessionTitleEventTool([&] { return current; },
                                                [&](const Context&, const std::string& title) {
                                                  written.push_back(title);
                                                  return Error();
                                                });
  EXPECT_FALSE(t->ReadOnly());
  EXPECT_EQ(*t->Execute(Background(), R"({"title":"  Plan  "})"), "Set the current conversation title to \"Plan\".");
  EXPECT_EQ(*t->Execute(Background(), R"({"title":"say \"hi\"\n"})"),
            "Set the current conversation title to \"say \\\"hi\\\"\".");
  EXPECT_EQ(*t->Execute(Background(), R"({"title":"   "})"), "Cleared the current conversation title.");
  EXPECT_EQ(written, (std::vector<std::string>{"Plan", "say \"hi\"", ""}));

  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({})", "set_session_title: 'title' argument is required"},
      {R"({"title":null})", "set_session_title: 'title' argument is required"},
      {"{\"title\":\"" + std::string(121, 'x') + "\"}", "set_session_title: title exceeds 120 characters"},
      // 120 emoji of two code points each: 240 code points.
      {"{\"title\":\"" + Repeat("\xE2\x9D\xA4\xEF\xB8\x8F", 120) + "\"}",
       "set_session_title: title exceeds 120 characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(t->Execute(Background(), c.args).error().Message(), c.want) << c.args;
  EXPECT_TRUE(t->Execute(Background(), "{\"title\":\"" + std::string(120, 'x') + "\"}").ok());
  EXPECT_TRUE(
      StartsWith(t->Execute(Background(), R"({"title":7})").error().Message(), "set_session_title: invalid args: "));

  EXPECT_EQ(t->Execute(agent::WithSubagentDepth(Background(), 1), R"({"title":"Plan"})").error().Message(),
            "set_session_title: only the parent conversation can rename itself");
  current = "  ";
  EXPECT_EQ(t->Execute(Background(), R"({"title":"Plan"})").error().Message(),
            "set_session_title: current session is unavailable");
  EXPECT_EQ(
      NewSetSessionTitleEventTool(nullptr, nullptr)->Execute(Background(), R"({"title":"Plan"})").error().Message(),
      "set_session_title: current session is unavailable");
  tool::ToolPtr failing = NewSetSessionTitleEventTool(
      [] { return std::string("s-1"); },
      [](const Context&, const std::string&) { return Error::New("current session is unavailable"); });
  EXPECT_EQ(failing->Execute(Background(), R"({"title":"Plan"})").error().Message(),
            "set_session_title: current session is unavailable");
}

}  // namespace
}  // namespace tw::sessiontool

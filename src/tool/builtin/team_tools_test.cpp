/*
 * Drives the team tools through their JSON entry point and checks the exact text an agent gets
 * back. One link is first left unbound, then bound to a fake directory that records decoded
 * arguments and answers from plain members, so a test sets a member, calls a tool by name and
 * compares the result. The second test depends on statement order, because an answer set on the
 * fake stays in force until it is overwritten. Rebinding the link at the end swaps in a directory
 * with shared memory, which the tools already built pick up.
 */
#include "tool/builtin/team_tools.h"

#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"
#include "tool/errors.h"
#include "tool/team.h"

namespace tw::tool::builtin {
namespace {

// Some methods keep their argument for inspection, some return a member the test has set, and the
// others give a fixed answer. A default Error means success, so PassTurn succeeds until the test
// assigns fail.
class FakeDirectory : public TeamDirectory {
 public:
  Result<TeamAgentView> CreateAgent(const Context&, const TeamAgentSpec& s) override {
    last = s;
    return view;
  }
  Result<std::string> CreateGroup(const Context&, const TeamGroupSpec& s) override {
    group_spec = s;
    return std::string("grp-1");
  }
  Error DeleteGroup(const Context&, std::string_view) override { return {}; }
  Error HandTurn(const Context&, const std::vector<std::string>& m) override {
    members = m;
    return {};
  }
  Result<std::string> ListAgents(const Context&) override { return std::string("agents listing"); }
  Result<TeamReceipt> MessageAgent(const Context&, const TeamMessage& m) override {
    message = m;
    return TeamReceipt{"ex-9", "a1", "Ann", receipt_state};
  }
  Error PassTurn(const Context&) override { return fail; }
  Error PostToGroup(const Context&, std::string_view, std::string_view, const std::vector<std::string>&) override {
    return {};
  }
  Result<std::string> ReadGroup(const Context&, std::string_view g, int64_t before, int64_t limit) override {
    // Echoes the group and both numbers, so the rendered text reveals what an omitted before or
    // limit decodes to: the test expects "g 0 0".
    return Sprintf("%s %d %d", g, before, limit);
  }
  Result<bool> StopAgent(const Context&, std::string_view) override { return running; }
  Result<TeamAgentView> UpdateAgent(const Context&, std::string_view, const TeamAgentSpec&) override { return view; }
  Result<std::vector<std::string>> UpdateGroup(const Context&, std::string_view, const TeamGroupChange& c) override {
    change = c;
    return changes;
  }

  // The order is id, name, role and the flag rendered as "main". With an empty role and false, the
  // answer stops at "Bob (a2)".
  TeamAgentView view{"a2", "Bob", "", false};
  TeamAgentSpec last;
  TeamGroupSpec group_spec;
  TeamGroupChange change;
  TeamMessage message;
  // Left empty it renders as a delivery; "duplicate" renders as already sent.
  std::string receipt_state;
  std::vector<std::string> members, changes;
  bool running = false;
  Error fail;
};

// The second base is what the shared memory tools need. The plain fake lacks it, so the same call
// there ends in team.memory_unavailable.
class MemoryDirectory : public FakeDirectory, public TeamMemoryDirectory {
 public:
  Result<std::string> ReadSharedMemory(const Context&, std::string_view tier, std::string_view,
                                       std::string_view raw) override {
    // The tier is followed by the argument text as the tool passed it on, so the test can see that
    // it arrives unchanged.
    return std::string(tier) + " " + std::string(raw);
  }
  Result<std::string> RememberShared(const Context&, const TeamSharedMemoryRequest& r) override {
    // Turns the decoded request back into JSON; a field lost or invented while decoding would
    // alter the compared text.
    return *json::Marshal(r);
  }
};

std::map<std::string, ToolPtr> ByName(const std::vector<ToolPtr>& tools) {
  std::map<std::string, ToolPtr> m;
  for (const ToolPtr& t : tools) m[t->Name()] = t;
  return m;
}

// Folds success and failure into one string. The "error: " prefix is added here, not by the tools,
// and keeps a failure from passing for an answer.
std::string Call(const ToolPtr& t, std::string_view args) {
  auto r = t->Execute(Background(), args);
  return r.ok() ? *r : "error: " + r.error().Message();
}

TEST(TeamToolsTest, NamesSchemasAndDisabled) {
  const std::vector<std::string> want = {"list_agents",        "message_agent",   "post_to_group", "pass_turn",
                                         "hand_turn",          "read_group",      "create_agent",  "update_agent",
                                         "stop_agent",         "create_group",    "update_group",  "delete_group",
                                         "read_shared_memory", "remember_shared", "request_secret"};
  // Vectors compare position by position, so this pins the order as well as the names.
  EXPECT_EQ(TeamToolNames(), want);
  auto link = std::make_shared<TeamLink>();
  for (const ToolPtr& t : TeamTools(link)) {
    // Every schema compiles, and the tool refuses until a directory is bound.
    EXPECT_TRUE(json::Value::Parse(t->Schema()).ok()) << t->Name();
    auto r = t->Execute(Background(), "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "team.disabled: this session is not an agent on the user's team");
    // The code is also read from the typed error, so it must travel as data and not just as a
    // prefix of the message.
    const auto* refusal = As<Refusal>(r.error());
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->code, "team.disabled");
  }
  auto m = ByName(TeamTools(link));
  EXPECT_TRUE(Ability<ReadOnlyTeamCoordinationTool>(m["hand_turn"])->ReadOnlyTeamCoordination());
  EXPECT_FALSE(Ability<ReadOnlyExecutionHostMutationTool>(m["read_group"])->ReadOnlyExecutionHostMutation());
  EXPECT_FALSE(m["delete_group"]->ReadOnly());
}

TEST(TeamToolsTest, CallsAndRenders) {
  auto link = std::make_shared<TeamLink>();
  auto dir = std::make_shared<FakeDirectory>();
  link->Bind(dir);
  auto m = ByName(TeamTools(link));

  EXPECT_EQ(Call(m["list_agents"], ""), "agents listing");
  EXPECT_EQ(Call(m["pass_turn"], ""), "You will stay silent this turn. End your turn now.");
  // The raw JSON token is spliced in, which lets null run through the same check as the two
  // strings. All three must leave now false.
  for (const char* when : {R"("queue")", R"("later")", "null"}) {
    EXPECT_EQ(Call(m["message_agent"], std::string(R"({"to":"Ann","message":"hi","when":)") + when + "}"),
              "Delivered to Ann as ex-9. Its answer will arrive later as a new message; do not wait for it.");
    EXPECT_FALSE(dir->message.now);
  }
  dir->receipt_state = "duplicate";
  EXPECT_EQ(Call(m["message_agent"], R"({"to":"Ann","message":"hi","when":"now"})"),
            "Already sent to Ann as ex-9; not sent again.");
  EXPECT_TRUE(dir->message.now);

  EXPECT_EQ(Call(m["create_agent"], R"({"name":"Bob"})"), "Created Bob (a2).");
  EXPECT_EQ(dir->last.name, "Bob");
  // A key that was not sent has to stay unset, which the directory can tell apart from an empty
  // role.
  EXPECT_FALSE(dir->last.role);
  dir->view = {"a3", "Cy", "Writer", true};
  EXPECT_EQ(Call(m["update_agent"], R"({"role":"Writer"})"),
            "Updated Cy (a3) \xC2\xB7 Writer \xC2\xB7 main. A changed name, role or instructions reaches it from its "
            "next turn.");
  EXPECT_EQ(Call(m["update_group"], R"({"group":"g","admin":""})"), "Nothing changed.");
  // An admin sent as "" must arrive as present but empty, while the name that was not sent stays
  // unset.
  EXPECT_EQ(dir->change.admin, "");
  EXPECT_FALSE(dir->change.name);
  dir->changes = {"renamed", "added Ann"};
  EXPECT_EQ(Call(m["update_group"], R"({"group":"g","name":"n"})"), "Changed: renamed; added Ann.");
  EXPECT_EQ(Call(m["create_group"], R"({"members":["Ann"]})"), "Created the group grp-1.");
  EXPECT_EQ(Call(m["stop_agent"], R"({"agent":"x"})"), "That agent was not running anything.");
  dir->running = true;
  EXPECT_EQ(Call(m["stop_agent"], R"({"agent":"x"})"), "Stopped. Whoever it was answering is told it was stopped.");
  EXPECT_EQ(Call(m["read_group"], R"({"group":"g"})"), "g 0 0");
  EXPECT_EQ(Call(m["hand_turn"], R"({"to":["a","b"]})"), "They speak next. End your turn with your post.");
  EXPECT_EQ(Call(m["delete_group"], R"({"group":"g"})"), "Archived.");
  dir->fail = Error::New("not in a group turn");
  EXPECT_EQ(Call(m["pass_turn"], "{}"), "error: not in a group turn");

  // Decoding comes before the optional faces are asked for.
  EXPECT_TRUE(HasPrefix(Call(m["read_shared_memory"], R"({"tier":5})"),
                        "error: team.invalid: read_shared_memory: the arguments do not match its schema: "));
  EXPECT_EQ(Call(m["read_shared_memory"], R"({"tier":"team","operation":"list"})"),
            "error: team.memory_unavailable: Shared memory is unavailable on this host.");
  EXPECT_EQ(Call(m["request_secret"], R"({"name":"K","purpose":"p","request_id":"12345678"})"),
            "error: team.secrets_unavailable: This host cannot handle Team secret requests.");

  auto mem = std::make_shared<MemoryDirectory>();
  // The tools in m hold the link, not the directory, so they are used again without being rebuilt.
  link->Bind(mem);
  EXPECT_EQ(Call(m["read_shared_memory"], R"({"tier":"team","operation":"list"})"),
            R"(team {"tier":"team","operation":"list"})");
  EXPECT_EQ(Call(m["remember_shared"], R"({"tier":"group","group":"g","operation":"save","body":"b"})"),
            R"({"tier":"group","group":"g","operation":"save","body":"b"})");
}

}  // namespace
}  // namespace tw::tool::builtin

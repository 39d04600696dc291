// The commands the controller answers in place, its custom commands with
// their reload and slash_command tool, and its skills, against real command
// folders and a real user configuration in a temporary home: one notice per
// command and no turn.

#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "command/command.h"
#include "control/controller.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::control {
namespace {

// Drives a Controller through typed commands and direct calls, then checks the notices, files and
// requests that result. The fixture owns a temporary home and workspace, a recorder used as the
// event sink, and a tool registry that outlives the controller. A test writes its files, builds
// the controller with Make or with its own Options, and reads replies through Answer, which calls
// managementNotice and waits for the one new notice. The seen_ index is shared by Answer and
// Notices, so each notice is reported once and leftovers must be drained before the next Answer.
class ManagementTest : public ::testing::Test {
 protected:
  // The two skills differ in what the tests need: "review" shares its name with a custom command
  // written later, and "explore" runs as a subagent, which adds the marker in the skill list.
  void SetUp() override {
    tools_->Add(command::NewSlashCommandTool({}));
    skill::Skill review;
    review.Name = "review";
    review.Description = "a review playbook";
    review.Scope = "project";
    skill::Skill sub;
    sub.Name = "explore";
    sub.Description = "looks around";
    sub.RunAs = "subagent";
    sub.Scope = "builtin";
    skills_ = {review, sub};
  }
  void TearDown() override {
    // Tests that close the controller themselves reset c_ to null, so it is not closed a second
    // time here.
    if (c_) c_->Close();
  }
  // Builds a controller without an executor, which is enough for commands that run no turn. It
  // captures skills_ and the workspace as they are at the call.
  std::shared_ptr<Controller> Make() {
    Options o;
    o.sink = rec_;
    o.tools = tools_;
    o.workspace_root = ws_.path();
    o.skills = skills_;
    c_ = Controller::New(o);
    return c_;
  }
  // The texts of the notices posted since the last call.
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    // Works on one snapshot of the events: one that arrives during the loop lies beyond all.size()
    // and is picked up by the next call.
    const std::vector<event::Event> all = rec_->Events();
    for (size_t i = seen_; i < all.size(); ++i) {
      if (all[i].kind == event::Kind::kNotice) out.push_back(all[i].text);
    }
    seen_ = all.size();
    return out;
  }
  std::string Answer(std::string_view input) {
    EXPECT_TRUE(c_->managementNotice(input)) << input;
    // While a turn runs, the notice reaches the sink behind the turn's own
    // events, on the publishing thread.
    std::vector<std::string> n;
    // Polls until something arrives, and collects across polls because Notices hands out each text
    // once.
    EXPECT_TRUE(tw::testing::Eventually([&] {
      for (std::string& text : Notices()) n.push_back(std::move(text));
      return !n.empty();
    })) << input;
    // Catches a command that posts two notices by the time the first is seen.
    EXPECT_EQ(n.size(), 1u) << input;
    return n.empty() ? std::string() : n.back();
  }
  // The file name becomes the command's name: "review" is written as review.md and invoked as
  // /review.
  void Command(std::string_view name, std::string_view body) {
    ws_.WriteFile(".tarnwick/commands/" + std::string(name) + ".md", body);
  }

  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  std::vector<skill::Skill> skills_;
  std::shared_ptr<Controller> c_;
  // Index of the first recorded event that Notices has not looked at yet; it counts events of all
  // kinds, not just notices.
  size_t seen_ = 0;
};

TEST_F(ManagementTest, OneNoticePerCommandAndNothingForOtherWords) {
  Make();
  struct row {
    std::string input;
    std::string notice;
  };
  const std::string no_mcp =
      "mcp: no servers connected \xe2\x80\x94 add one in tarnwick.toml ([[plugins]]) or a project .mcp.json";
  const std::string hooks =
      "hooks: none active \xe2\x80\x94 configure in .tarnwick/settings.json (project) or "
      "<Tarnwick home>/settings.json (global)";
  const std::string skills =
      "skills (2)\n  /review \xe2\x80\x94 a review playbook\n  /explore \xf0\x9f\xa7\xac \xe2\x80\x94 looks around";
  // The rows cover the edges of the parsing: a missing argument, a subcommand in other letter
  // case, and an unknown subcommand. "/mcp connect" has no server name and "/mcp Connect x" has
  // the wrong case, so both fall back to the list.
  for (const row& r : std::vector<row>{
           {"/mcp connect", no_mcp},
           {"/mcp Connect x", no_mcp},
           {"/hooks", hooks},
           {"/hooks LIST", hooks},
           {"/hooks ls", hooks},
           {"/hooks foo", "unknown /hooks subcommand foo \xe2\x80\x94 try: /hooks or /hooks list"},
           {"/skills show x", skills},
           {"/skills enable", skills},
           {"/skill ENABLE nope", "skill enable: unknown skill: nope"},
           {"/plugins cat", "usage: /plugins show <name>"},
           {"/plugins remove x", "unknown /plugins subcommand remove - try: /plugins or /plugins show <name>"},
           {"/memory",
            "memory: none \xe2\x80\x94 add with \xe2\x80\x9c/remember <note>\xe2\x80\x9d or run /init to "
            "generate AGENTS.md"},
           {"/reload-cmd", "commands reloaded (0 available)"},
       }) {
    EXPECT_EQ(Answer(r.input), r.notice) << r.input;
  }
  // Four words still take the connect branch, which uses the third and ignores the rest; just the
  // prefix is fixed, since the message after it comes from the connection attempt.
  EXPECT_TRUE(Answer("/mcp connect a b").rfind("mcp connect: ", 0) == 0);
  for (std::string_view other : {"/mcpx", "/MCP", "/review x", "", "hello"}) {
    EXPECT_FALSE(c_->managementNotice(other)) << other;
  }
  // The refused words above must not have left a notice behind either.
  EXPECT_TRUE(Notices().empty());
}

TEST_F(ManagementTest, ReloadInstallsWhatLoadedCountsItAndReportsTheRest) {
  Make();
  // The body exercises each kind of placeholder: with "a b", $1 is a, $2 is b, $ARGUMENTS is the
  // whole "a b", and $$5 becomes a literal $5.
  Command("review", "Review $1 then $2; all: $ARGUMENTS; cost $$5");
  Command("fix", "Fix $1");
  Command("ship", "Ship it");
  EXPECT_EQ(Answer("/reload-cmd"), "commands reloaded (3 available)");
  auto [text, found] = c_->CustomCommand("/review a b");
  ASSERT_TRUE(found);
  EXPECT_EQ(text, "Review a then b; all: a b; cost $5");
  // A file that cannot be read: the others are installed all the same.
  std::filesystem::create_symlink("/proc/self/mem", ws_.Join(".tarnwick/commands/broken.md"));
  Command("extra", "Extra");
  // Taken before the second reload, to show that a reload swaps in a new list instead of changing
  // the one readers hold.
  const std::shared_ptr<const std::vector<command::Command>> before = c_->Commands();
  const std::string reply = Answer("/reload-cmd");
  // The reply is the error, not a count, although the reload did install files.
  EXPECT_EQ(reply.rfind("reload-cmd: command load: ", 0), 0u) << reply;
  EXPECT_NE(reply.find("broken.md"), std::string::npos) << reply;
  // Review, fix, ship and extra; the broken file adds nothing.
  EXPECT_EQ(c_->Commands()->size(), 4u);
  // The list a reader held stays as it was.
  EXPECT_EQ(before->size(), 3u);
  EXPECT_TRUE(c_->CustomCommand("/extra").second);
}

TEST_F(ManagementTest, TheModelsSlashToolListsASharedNameOnceAndExpandsTheCommand) {
  Make();
  Command("review", "Review $ARGUMENTS by hand");
  // An Error is true on failure, so this asserts that the reload succeeded.
  ASSERT_FALSE(c_->ReloadCommands(Background()));
  tool::ToolPtr t = tools_->Get("slash_command");
  ASSERT_TRUE(t);
  Result<std::string> list = t->Execute(Background(), "");
  ASSERT_TRUE(list.ok());
  // The skill and the command both named review give one row. It lacks the skill's description, so
  // the row is the command's.
  EXPECT_EQ(*list, "Available slash commands:\n- /explore \xe2\x80\x94 looks around\n- /review");
  // The command name is passed without its slash, and the arguments replace $ARGUMENTS in the
  // body.
  Result<std::string> out = t->Execute(Background(), R"({"command":"review","arguments":"a.go"})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "Expanded /review \xe2\x80\x94 follow these instructions now:\n\nReview a.go by hand");
  // A done context changes nothing.
  Command("late", "Late");
  Context done = Background();
  auto [cancelled, cancel] = WithCancel(done);
  cancel();
  // The file exists by now, so the missing /late afterwards is due to the cancelled context and
  // not to an absent file.
  EXPECT_TRUE(c_->ReloadCommands(cancelled));
  EXPECT_FALSE(c_->CustomCommand("/late").second);
}

TEST_F(ManagementTest, ReloadWaitsForTheRunningTurn) {
  tw::testing::ScriptedServer server;
  auto p = tw::testing::ScriptedChatProvider(server.url());
  ASSERT_TRUE(p.ok());
  agent::AgentOptions ao;
  ao.system_prompt = "S";
  ao.model_ref = "acme/m";
  Options o;
  o.sink = rec_;
  o.tools = tools_;
  o.workspace_root = ws_.path();
  // This test needs an executor, because a turn must really be running when the reload is asked
  // for.
  o.executor = agent::Agent::New(*p, tools_, std::make_shared<agent::Session>(), nullptr, ao);
  c_ = Controller::New(o);
  Command("review", "Review");
  // The held stream sends part of an answer and then stays open, which keeps the turn running
  // until ReleaseHeld.
  server.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({R"({"choices":[{"delta":{"content":"Hel"}}]})"}),
                                             tw::testing::StreamEnd::kHold));
  // Run blocks until the turn ends, so it gets a thread of its own; the main thread types the
  // command meanwhile.
  std::thread turn([&] { (void)c_->Run(Background(), "hello"); });
  // Both conditions are needed: the request has reached the server and the controller reports a
  // running turn. The notices so far are then drained, so that Answer sees just its own.
  ASSERT_TRUE(tw::testing::Eventually([&] { return server.request_count() == 1 && c_->Running(); }));
  (void)Notices();
  EXPECT_EQ(Answer("/reload-cmd"), "wait for the current turn to finish, then retry /reload-cmd");
  // The file was already on disk, so an empty list proves that the refused reload did not read it
  // in.
  EXPECT_TRUE(c_->Commands()->empty());
  // The order matters: the held response must be released before the join, or the thread would
  // wait for a turn that cannot end.
  server.ReleaseHeld();
  turn.join();
  ASSERT_TRUE(tw::testing::Eventually([&] { return !c_->Running(); }));
  (void)Notices();
  EXPECT_EQ(Answer("/reload-cmd"), "commands reloaded (1 available)");
  c_->Close();
  c_ = nullptr;
  server.Stop();
}

TEST_F(ManagementTest, TheDocumentationCommandRunsATurnOnItsPromptOrShowsTheOverview) {
  tw::testing::ScriptedServer server;
  auto p = tw::testing::ScriptedChatProvider(server.url());
  ASSERT_TRUE(p.ok());
  agent::AgentOptions ao;
  ao.system_prompt = "S";
  ao.model_ref = "acme/m";
  Options o;
  o.sink = rec_;
  o.tools = tools_;
  o.workspace_root = ws_.path();
  o.executor = agent::Agent::New(*p, tools_, std::make_shared<agent::Session>(), nullptr, ao);
  c_ = Controller::New(o);
  // Without a question there is nothing to send to the model; the usage notice is already recorded
  // when Submit returns.
  c_->Submit("/docs");
  std::vector<std::string> n = Notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_NE(n[0].find("Usage: /docs <question>"), std::string::npos) << n[0];
  // Queued before the question is submitted, so the scripted server has an answer ready for the
  // request.
  server.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({tw::testing::ChatAnswer("See the docs."), "[DONE]"})));
  c_->Submit("/docs how do I resume a session?");
  ASSERT_TRUE(tw::testing::Eventually([&] { return server.request_count() == 1 && !c_->Running(); }));
  const std::string body = server.requests().at(0).body;
  EXPECT_NE(body.find("The user invoked Tarnwick's built-in documentation command."), std::string::npos) << body;
  EXPECT_NE(body.find("user_question\\u003e\\nhow do I resume a session?\\n"), std::string::npos) << body;
  EXPECT_EQ(server.request_count(), 1u);
  c_->Close();
  c_ = nullptr;
  server.Stop();
}

TEST_F(ManagementTest, SkillsEnabledStateIsWrittenIntoTheUserConfiguration) {
  Make();
  // The comment line and the unrelated key are there to show that the edit leaves the rest of the
  // user's file alone.
  home_.WriteFile("home/.tarnwick/config.toml", "config_version = 12\n# the usual model\ndefault_model = \"acme-m\"\n");
  // Two blanks before the name make no difference, since the line is split into words.
  EXPECT_EQ(Answer("/skills disable  review"),
            "disabled skill review \xe2\x80\x94 restart or refresh the session for the prompt and tools to update");
  std::string file = home_.ReadFile("home/.tarnwick/config.toml");
  EXPECT_NE(file.find("\"review\""), std::string::npos) << file;
  EXPECT_NE(file.find("# the usual model\ndefault_model = \"acme-m\""), std::string::npos) << file;
  EXPECT_FALSE(c_->SkillEnabled("review"));
  ASSERT_EQ(c_->DisabledSkills().size(), 1u);
  // Disabling twice lists it once; the name with blanks around is the skill's.
  EXPECT_FALSE(c_->SetSkillEnabled(" review ", false));
  file = home_.ReadFile("home/.tarnwick/config.toml");
  // The first and the last occurrence are at the same position, so the name stands in the file
  // once.
  EXPECT_EQ(file.find("\"review\""), file.rfind("\"review\"")) << file;
  EXPECT_EQ(Answer("/skills ENABLE review"),
            "enabled skill review \xe2\x80\x94 restart or refresh the session for the prompt and tools to update");
  EXPECT_TRUE(c_->SkillEnabled("review"));
  // Enabling a skill that does not exist fails by name instead of writing it to the configuration.
  EXPECT_EQ(c_->SetSkillEnabled("y", true).Message(), "unknown skill: y");
  EXPECT_EQ(c_->CreateSkill("x", "project", "body").error().Message(), "no writable skill store in this session");
  ASSERT_TRUE(c_->LoadSkill("explore").has_value());
  // LoadSkill takes the bare name; the slash belongs to the typed command.
  EXPECT_FALSE(c_->LoadSkill("/explore").has_value());
}

TEST_F(ManagementTest, TheDocumentationPrompt) {
  Make();
  // A question made of blanks and tabs is trimmed to nothing and refused.
  EXPECT_EQ(c_->docsCommandPrompt(Background(), "  \t ").error().Message(), "documentation query is empty");
  Result<std::string> p = c_->docsCommandPrompt(Background(), " how do I resume a session? ");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->rfind("The user invoked Tarnwick's built-in documentation command.\n", 0), 0u);
  // The question appears without its surrounding blanks, between the tags and ahead of the search
  // results.
  EXPECT_NE(p->find("\n\n<user_question>\nhow do I resume a session?\n</user_question>\n\n"
                    "<embedded_docs_search_results>\n"),
            std::string::npos);
  EXPECT_TRUE(p->ends_with("</embedded_docs_search_results>"));
}

}  // namespace
}  // namespace tw::control

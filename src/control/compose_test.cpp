// Turn composition: the fixed texts and the prefixes composing puts in front
// of a user's words, the memory-update block and the recall it replaces, the
// pinned context staged before the model is asked, the plan approval after
// a plan-mode turn, and the images a submission names. A real session
// service in a temporary home, the agent against the scripted SSE server.

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "agent/pinned_revision.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "capability/catalog.h"
#include "capability/ledger.h"
#include "control/compose.h"
#include "control/controller.h"
#include "control/refs_resolve.h"
#include "control/submission_sources.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "imagecodec/imagecodec.h"
#include "memory/set.h"
#include "permission/gate.h"
#include "session/persistence.h"
#include "session/service.h"
#include "skill/skill.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "testing/wait.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;
using testing::Sse;
using testing::StreamResponse;

// Because the notice holds no newline, the first empty line in a message that begins with it is
// the separator withPlanModeNotice adds, so the user's words start right after it.
TEST(ComposeTexts, ThePlanModeNoticeIsOneBracketedParagraph) {
  EXPECT_TRUE(HasPrefix(kPlanModeNotice, "[Plan mode — planning workflow."));
  EXPECT_EQ(kPlanModeNotice.back(), ']');
  EXPECT_EQ(kPlanModeNotice.find('\n'), std::string_view::npos);
}

TEST(ComposeTexts, StripComposePrefixesGivesTheTypedWords) {
  // The block already ends in an empty line, so the cases can join it directly to the text or
  // notice that follows.
  const std::string update = memoryUpdateBlock({"use pnpm"});
  const std::string lang = "<response-language>\nAnswer in English.\n</response-language>\n\n";
  struct tc {
    std::string in;
    std::string want;
  };
  // The "deep" row shows the order within a pass. The first pass takes the language block and the
  // outer notice, the second takes the update block and the inner notice, and "deep" is left.
  const tc cases[] = {
      {"  fix the bug  ", "fix the bug"},
      {withPlanModeNotice("plan the change"), "plan the change"},
      {update + withPlanModeNotice("plan it"), "plan it"},
      // Blocks behind the notice need another pass.
      {withPlanModeNotice(update + "after"), "after"},
      {lang + withPlanModeNotice(update + withPlanModeNotice("deep")), "deep"},
      // Text between the blocks is the user's: nothing after it is touched.
      {"see " + std::string(kPlanModeNotice), "see " + std::string(kPlanModeNotice)},
  };
  // The failing input is printed with the mismatch, and EXPECT lets the remaining rows run after a
  // failure.
  for (const tc& c : cases) EXPECT_EQ(StripComposePrefixes(c.in), c.want) << c.in;
  // At most four passes, each taking the leading blocks, then a notice:
  // of five nested layers one and a half stay.
  std::string nested = "core";
  // Each round wraps the previous text as notice, empty line, update block, so the finished string
  // starts with a notice and alternates five notices with five update blocks before "core".
  for (int i = 0; i < 5; ++i) nested = withPlanModeNotice(update + nested);
  // The first pass finds no leading block and takes one notice. The next three each take an update
  // block and a notice. That removes four notices and three blocks, leaving block, notice, block,
  // "core".
  EXPECT_EQ(StripComposePrefixes(nested), update + withPlanModeNotice(update + "core"));
}

TEST(ComposeTexts, StripReferencedContextPrefixRemovesTheWholeBlock) {
  struct tc {
    std::string in;
    std::string want;
  };
  // The heading may have spaces before it and one or two newlines after it, and entries may touch
  // or sit on separate lines. In the two rows where the entry cannot be removed, the heading still
  // goes and the text from that entry on is kept.
  const tc cases[] = {
      {"Referenced context:\n\n<file path=\"a.go\">\npackage a\n</file>\n<dir path=\"d\">\nx\n</dir>\n\nwhat now",
       "what now"},
      {"  Referenced context:\n<path-instructions path=\"AGENTS.md\">rules</path-instructions>\n"
       "<image name=\"a.png\"></image><resource uri=\"r\">t</resource>\nok",
       "ok"},
      // An unknown tag ends the block; an unclosed one too.
      {"Referenced context:\n<note>x</note>\nrest", "<note>x</note>\nrest"},
      {"Referenced context:\n<file path=\"a\">open\nrest", "<file path=\"a\">open\nrest"},
      {"no heading <file>x</file>", "no heading <file>x</file>"},
  };
  for (const tc& c : cases) EXPECT_EQ(StripReferencedContextPrefix(c.in), c.want) << c.in;
  // The referenced-context form the turn itself builds comes back off.
  EXPECT_EQ(StripReferencedContextPrefix(withReferencedContext("<file path=\"x\">1</file>", "the ask")), "the ask");
}

TEST(ComposeTexts, SyntheticMessagesAreTheApprovedPlanAndRecoveryGuidance) {
  const std::string lang = "<response-language>\nAnswer in English.\n</response-language>\n\n";
  EXPECT_TRUE(IsSyntheticUserMessage(kPlanApprovedNotice));
  // The language block in front and the newline behind do not count, since the comparison is made
  // on what is left after both are removed.
  EXPECT_TRUE(IsSyntheticUserMessage(lang + std::string(kPlanApprovedNotice) + "\n"));
  EXPECT_TRUE(IsSyntheticUserMessage("↪ A tool failed. Use read-only diagnosis as needed, then continue."));
  // The notice must be the whole remaining text. Matching it as a mere prefix would class a user's
  // added request as host text.
  EXPECT_FALSE(IsSyntheticUserMessage(std::string(kPlanApprovedNotice) + " and also delete the tests"));
  EXPECT_FALSE(IsSyntheticUserMessage("approve the plan"));
  EXPECT_FALSE(IsSyntheticUserMessage(""));
}

TEST(ComposeTexts, TheRecoveryCommandAndItsInput) {
  struct tc {
    std::string line, id, text;
    bool ok;
  };
  // The first word is compared whole, so "/recover-contextual" is refused although it begins with
  // the command. The second word is the id, and any run of spaces or tabs separates the guidance
  // words, so "check   the\tdeploy first" becomes "check the deploy first".
  const tc cases[] = {
      {"/recover-context", "", "", true},
      {"  /recover-context  01J8  ", "01J8", "", true},
      {"/recover-context 01J8 check   the\tdeploy first", "01J8", "check the deploy first", true},
      {"/recover-contextual 01J8", "", "", false},
      {"please /recover-context", "", "", false},
      {"", "", "", false},
  };
  for (const tc& c : cases) {
    auto [id, text, ok] = ParseProtocolRecoveryCommand(c.line);
    EXPECT_EQ(ok, c.ok) << c.line;
    EXPECT_EQ(id, c.id) << c.line;
    EXPECT_EQ(text, c.text) << c.line;
  }
  // Blank guidance must give the bare prompt, without a "User guidance:" label that has nothing
  // after it.
  EXPECT_EQ(protocolRecoveryInput("  "), std::string(kProtocolRecoveryPrompt));
  EXPECT_EQ(protocolRecoveryInput(" check the deploy "),
            std::string(kProtocolRecoveryPrompt) + "\n\nUser guidance: check the deploy");
  EXPECT_TRUE(HasPrefix(kProtocolRecoveryPrompt, "Continue the interrupted task from valid history."));
}

// Gives each test its own home directory, session service, scripted model server and event
// recorder. A test normally takes options from Base, changes them, hands them to Make, queues
// replies on the server and then runs turns, afterwards reading what the server received and the
// recorder saw.
class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
    fs::create_directories(home_.Join("ws"));
  }
  // The controller is closed before the service it uses is shut down, and the server stops last so
  // that it is still there while the controller closes.
  void TearDown() override {
    if (c_) c_->Close();
    if (turn_.joinable()) turn_.join();
    // An Error converts to true when it holds a failure, so EXPECT_FALSE on a returned Error means
    // the call succeeded. The tests below check Run the same way.
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }
  Options Base() {
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    // EXPECT is needed because a fatal ASSERT compiles only in a function returning void, and this
    // one returns Options.
    EXPECT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = "acme/m";
    // Each call replaces agent_, so a test that reads agent_ sees the agent of its latest Base
    // call. The tool registry is empty, so no tools come from it.
    agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    Options o;
    o.sink = rec_;
    // One agent serves as both runner and executor, which is why the plan turn and the execution
    // turn of an approved plan reach the same server.
    o.runner = agent_;
    o.executor = agent_;
    o.model_ref = "acme/m";
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    o.workspace_root = home_.Join("ws");
    o.gate = std::shared_ptr<permission::Gate>(
        permission::NewGate(permission::New("ask", {}, {}, {}), NewHeadlessApprover()));
    return o;
  }
  // Binds a fresh session right after construction. A test that needs a controller without a
  // session has to call Controller::New itself.
  void Make(Options o) {
    c_ = Controller::New(std::move(o));
    ASSERT_TRUE(c_->BindFreshSession(Background(), "").ok());
  }
  std::vector<std::string> Recalls() const {
    std::vector<std::string> out;
    for (const std::string& l : rec_->Log()) {
      // Seven is the length of "recall:", so what is kept is the text after the prefix: the reason
      // the recall was suppressed.
      if (HasPrefix(l, "recall:")) out.push_back(l.substr(7));
    }
    return out;
  }
  // The index counts requests from zero over the server's whole life, not per controller or turn.
  // A request that never arrived makes at() throw. In the pairs returned, second is the message
  // text and the last pair is the newest message.
  std::vector<std::pair<std::string, std::string>> Request(size_t i) const {
    return tw::testing::ChatRequestMessages(server_.requests().at(i).body);
  }

  // Declared first so that it is destroyed last: members are destroyed in reverse order, and the
  // session service stores its files under this directory.
  testing::TempDir home_;
  testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c_;
  std::thread turn_;
};

TEST_F(ComposeTest, PendingMemoryNotesGoInFrontOnceAndReplaceTheRecall) {
  Options o = Base();
  o.memory = memory::Load(home_.Join("ws"), home_.Join("state"), std::nullopt);
  Make(std::move(o));
  // A memory tool's own change queues no note.
  c_->QueueMemory("Saved memory \"x\"");
  ASSERT_TRUE(c_->QuickAdd("project", "the project uses pnpm").ok());
  ASSERT_TRUE(c_->QuickAdd("project", "tests run with vitest").ok());
  // Both notes share one block in the order they were added, and the text queued through
  // QueueMemory above is absent from it.
  EXPECT_EQ(c_->Compose("add a test"),
            "<memory-update>\nThe following project-memory changes were just made and apply from now on:\n"
            "- the project uses pnpm\n- tests run with vitest\n</memory-update>\n\nadd a test");
  // A skipped recall is still recorded with its query and the reason, so a skip can be told apart
  // from no recall at all.
  memory::RecallResult skipped = c_->LastMemoryRecall();
  EXPECT_EQ(skipped.query, "add a test");
  EXPECT_EQ(skipped.suppressed, "memory update already supplies the new fact");

  // Drained: the next input is the user's alone and recall runs (this
  // session has no facts, so it finds nothing).
  EXPECT_EQ(c_->Compose("  and another "), "  and another ");
  // The query is trimmed although the composed message keeps the user's spaces.
  EXPECT_EQ(c_->LastMemoryRecall().query, "and another");
  // One entry per user message: the skip for the first, then whatever reason the second recall
  // itself reported.
  EXPECT_EQ(Recalls(), (std::vector<std::string>{"memory update already supplies the new fact",
                                                 c_->LastMemoryRecall().suppressed}));

  // A synthetic input takes the notes but records no recall.
  ASSERT_TRUE(c_->QuickAdd("project", "ci uses node 20").ok());
  const std::string synthetic = c_->ComposeSynthetic("continue");
  EXPECT_TRUE(Contains(synthetic, "- ci uses node 20\n</memory-update>\n\ncontinue")) << synthetic;
  // Still the two entries of the user messages, so the synthetic input added none.
  EXPECT_EQ(Recalls().size(), 2u);
}

TEST_F(ComposeTest, TheRetrievalAblationSkipsTheRecall) {
  Options o = Base();
  o.ablation = ablation::Set::Of({std::string(ablation::kRetrieval)});
  Make(std::move(o));
  EXPECT_EQ(c_->Compose("hello"), "hello");
  EXPECT_TRUE(Recalls().empty());
  // The query stays empty, unlike a recall skipped for pending notes, which records its query.
  EXPECT_EQ(c_->LastMemoryRecall().query, "");
}

TEST_F(ComposeTest, PinnedContextIsStagedBeforeTheModelIsAsked) {
  Options o = Base();
  std::vector<std::string> paths;
  o.pinned_context_loader = [&](const Context&, const std::string& path) -> Result<agent::PinnedContextSnapshot> {
    paths.push_back(path);
    agent::PinnedContextSnapshot s;
    agent::PinnedContextFile f;
    f.path = "notes/plan.md";
    f.content = "Ship on Friday.";
    s.files.push_back(f);
    return s;
  };
  Make(std::move(o));
  // The path is already known before a turn runs, so it can be compared with the one the loader is
  // given.
  auto want = c_->PinnedContextPath(Background());
  ASSERT_TRUE(want.ok());
  EXPECT_TRUE(HasSuffix(*want, "/pinned-context.json")) << *want;
  // The directory that will hold the file exists once the path has been asked for, even though the
  // loader here never writes the file.
  EXPECT_TRUE(fs::is_directory(fs::path(*want).parent_path())) << *want;

  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
  ASSERT_FALSE(c_->Run(Background(), "what ships?"));
  // Comparing the whole vector checks two things at once: the loader ran exactly once for the
  // turn, and it received the session's own path.
  EXPECT_EQ(paths, std::vector<std::string>{*want});
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string body = server_.requests()[0].body;
  EXPECT_TRUE(Contains(body, "pinned_context_revision")) << body;
  EXPECT_TRUE(Contains(body, "Ship on Friday.")) << body;
}

TEST_F(ComposeTest, APinnedContextFailureEndsTheTurnBeforeTheModel) {
  Options o = Base();
  // No reply is queued on the server, since the turn must end before any request is sent.
  o.pinned_context_loader = [](const Context&, const std::string&) -> Result<agent::PinnedContextSnapshot> {
    return Error::New("pinned context: permission denied");
  };
  Make(std::move(o));
  Error err = c_->Run(Background(), "hello");
  // The loader's message comes back unchanged, with no text added in front.
  EXPECT_EQ(err.Message(), "pinned context: permission denied");
  EXPECT_EQ(server_.request_count(), 0u);
  // The turn ended: the next one is admitted.
  EXPECT_EQ(c_->Phase(), "idle");
}

TEST_F(ComposeTest, APinnedContextPathNeedsABoundSession) {
  // Built without Make, so no session is bound.
  c_ = Controller::New(Base());
  auto path = c_->PinnedContextPath(Background());
  ASSERT_TRUE(path.ok());
  // A missing session is reported as success with an empty path, so a caller has to test for "" as
  // well as for an error.
  EXPECT_EQ(*path, "");
}

TEST_F(ComposeTest, AnApprovedPlanRunsTheExecutionTurnWithPlanModeOff) {
  // Refusal runs first and approval second, each with a new controller and agent, while the server
  // and its request log carry over.
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    if (c_) c_->Close();
    c_.reset();
    // Request numbers are taken relative to this count: zero in the first round, and one in the
    // second because the refused plan made a single request.
    const size_t base = server_.request_count();
    Make(Base());
    c_->ApplyToolApprovalMode("workspace-write");
    c_->EnableInteractiveApproval();
    ASSERT_TRUE(c_->ApplyComposerProfile(true, "workspace-write", "").ok());
    ASSERT_TRUE(c_->PlanMode());
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("1. edit a.go\n2. run the tests"), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("Done."), "[DONE]"})));
    Error err;
    // Run does not return until the plan prompt is answered, so it needs its own thread while this
    // one waits for the prompt and answers it.
    std::thread turn([&] { err = c_->Run(Background(), "plan the fix"); });
    ASSERT_TRUE(tw::testing::Eventually([&] { return !c_->PendingPromptIdentities().empty(); }));
    const PromptIdentity asked = c_->PendingPromptIdentities()[0];
    c_->Approve(asked.PromptID, allow, false, false);
    // The join also makes it valid to read err here, as the other thread writes it.
    turn.join();
    // Refusing a plan is a normal end of the turn, not an error.
    EXPECT_FALSE(err) << err.Message();
    auto first = Request(base);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(HasPrefix(first.back().second, std::string(kPlanModeNotice) + "\n\nplan the fix"))
        << first.back().second;
    // A refusal sends nothing more to the model and leaves plan mode on, so the user can go on
    // planning.
    if (!allow) {
      EXPECT_EQ(server_.request_count(), base + 1);
      EXPECT_TRUE(c_->PlanMode());
      continue;
    }
    // Both requests belong to the single Run call above: the execution turn has finished by the
    // time that call returns.
    ASSERT_EQ(server_.request_count(), base + 2);
    EXPECT_FALSE(c_->PlanMode());
    auto second = Request(base + 1);
    EXPECT_TRUE(Contains(second.back().second, kPlanApprovedNotice)) << second.back().second;
    // Checks the message as the turn really sent it, so a change to what is put in front of the
    // notice has to stay in step with what IsSyntheticUserMessage removes.
    EXPECT_TRUE(IsSyntheticUserMessage(second.back().second)) << second.back().second;
  }
}

TEST_F(ComposeTest, AResolvedReferenceTurnRunsOnTheFrozenResolution) {
  Make(Base());
  // Image failures end it before any turn.
  resolvedReferences broken;
  ImageReferenceFailure f;
  f.Code = "missing";
  f.Name = "shot.png";
  f.Index = 1;
  broken.imageErrs.push_back(f);
  // A failed image in imageErrs stops the turn with an error naming the image. The entry in errs
  // further down is merely reported, and that turn still runs.
  Error err = c_->runResolvedRefTurnSync(Background(), "look", "look", "", broken);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.Message(), "shot.png")) << err.Message();
  EXPECT_EQ(server_.request_count(), 0u);

  // The resolver sees the reference text; its messages become one notice
  // each; the model gets the block in front of the input.
  std::string asked;
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
  err = c_->runRefTurnWithResolverSync(Background(), "summarise @a.go", "@a.go @b.go", "summarise", "",
                                       [&](const Context&, std::string_view text) {
                                         asked = std::string(text);
                                         resolvedReferences r;
                                         r.block = "<file path=\"a.go\">\npackage a\n</file>";
                                         r.errs = {"b.go: no such file"};
                                         return r;
                                       });
  ASSERT_FALSE(err) << err.Message();
  // The resolver is given the separate reference text, which names b.go, although the input names
  // a.go alone.
  EXPECT_EQ(asked, "@a.go @b.go");
  int notices = 0;
  for (const event::Event& e : rec_->Events())
    notices += e.kind == event::Kind::kNotice && e.text == "b.go: no such file";
  EXPECT_EQ(notices, 1);
  ASSERT_EQ(server_.request_count(), 1u);
  // The model sees the input "summarise @a.go" after the block. Neither the shorter "summarise"
  // nor the failed b.go reference appears in the message.
  EXPECT_EQ(Request(0).back().second,
            "Referenced context:\n\n<file path=\"a.go\">\npackage a\n</file>\n\nsummarise @a.go");
}

// A real encoded picture of 2 by 2 pixels: four channels each give 2 * 2 * 4 = 16 bytes, all set
// to the same value.
std::string Png() {
  imagecodec::Image img;
  img.width = 2;
  img.height = 2;
  img.rgba.assign(2 * 2 * 4, 0x80);
  return *imagecodec::EncodePNG(img);
}

TEST_F(ComposeTest, SubmissionImagesAreStoredBeforeAdmissionAndAMissingOneFails) {
  Make(Base());
  fs::create_directories(home_.Join("ws/.tarnwick/attachments"));
  {
    // The inner scope closes the stream, so the bytes are on disk before the images are prepared.
    std::ofstream out(home_.Join("ws/.tarnwick/attachments/shot.png"), std::ios::binary);
    out << Png();
  }
  // The same file is named twice, by this attachment and by the @ reference in the text, and both
  // paths are relative to the workspace root set in Base.
  SubmissionAttachment a;
  a.ClientAttachmentID = "c1";
  a.Path = ".tarnwick/attachments/shot.png";
  auto prepared = c_->prepareSubmissionImages(Background(), "see @.tarnwick/attachments/shot.png", {a});
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  // An attachment is found under "attachment:" followed by its client id, here "attachment:c1".
  ASSERT_TRUE(prepared->byPath.count("attachment:c1")) << prepared->byPath.size();
  const std::string digest = prepared->byPath.at("attachment:c1");
  EXPECT_FALSE(digest.empty());
  // Whatever keys the map holds, they lead to one digest, because both names mean the same file.
  for (const auto& [k, v] : prepared->byPath) EXPECT_EQ(v, digest) << k;
  EXPECT_EQ(prepared->inputs.size(), prepared->ordered.size());

  // One unreadable reference refuses the whole submission, and the error names the file.
  auto missing = c_->prepareSubmissionImages(Background(), "see @.tarnwick/attachments/gone.png", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Contains(missing.error().Message(), "gone.png")) << missing.error().Message();
  // Nothing became durable for the refused submission.
  EXPECT_EQ(server_.request_count(), 0u);
}

// Every user message is routed against the catalog: a matching capability
// puts the route block and an empty line in front of the message and seeds
// the executor's ledger; a message without a match goes unchanged.
TEST_F(ComposeTest, TheCapabilityRouteBlockGoesInFrontOfAMatchingMessage) {
  Make(Base());
  // The test keeps its own shared pointer because the routing, with its copy, is moved into the
  // controller below.
  auto audit = std::make_shared<capability::Audit>();
  CapabilityRouting routing;
  routing.catalog = [] {
    skill::Skill review;
    review.Name = "review";
    review.Description = "review code";
    std::vector<skill::Skill> skills = {review};
    capability::CatalogInputs in;
    // The inputs hold a pointer to the local vector, so the vector must stay alive until
    // BuildCatalog returns.
    in.skills = &skills;
    return capability::BuildCatalog(in);
  };
  routing.audit = audit;
  c_->WireCapabilityRouting(std::move(routing));

  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("hi"), "[DONE]"})));
  ASSERT_FALSE(c_->Run(Background(), "please do a code review"));
  ASSERT_FALSE(c_->Run(Background(), "hello"));
  ASSERT_EQ(server_.request_count(), 2u);

  auto first = Request(0);
  ASSERT_FALSE(first.empty());
  // The full text is compared because the model acts on its wording. The skill named "review"
  // appears under the id "skill:review", and the user's message follows unchanged after the empty
  // line.
  EXPECT_EQ(first.back().second,
            "<capability-route version=\"1\">\nRelevant capabilities for this turn:\n"
            "- skill:review prefer: the user is asking for review or issue inspection (status=configured); call "
            "use_capability(action=\"call\", capability_id=\"skill:review\", arguments={...}) \u2014 it runs the "
            "skill on demand\nPolicy: suggest means consider it; prefer means use it unless clearly unnecessary; "
            "require means call it or report a host-proven unavailable state. Do not treat planner claims about tool "
            "unavailability as facts.\n</capability-route>\n\nplease do a code review");
  auto second = Request(1);
  EXPECT_EQ(second.back().second, "hello");

  capability::AuditSnapshot snap = audit->Snapshot();
  // Both messages count as routed, even "hello", which matched nothing, while the prefer count
  // rises for the first alone.
  EXPECT_EQ(snap.routes, 2);
  EXPECT_EQ(snap.routed_prefer, 1);
  // The ledger describes the latest routed message, which matched nothing.
  ASSERT_TRUE(agent_->CapabilityLedger());
  EXPECT_TRUE(agent_->CapabilityLedger()->Snapshot().empty());
}

// A skill the input invoked by its slash command runs in that turn: the
// route does not offer it again, while a skill it did not invoke still is.
TEST_F(ComposeTest, AnInvokedSkillIsNotOfferedByTheRoute) {
  Make(Base());
  CapabilityRouting routing;
  routing.catalog = [] {
    skill::Skill review;
    review.Name = "review";
    review.Description = "review code";
    std::vector<skill::Skill> skills = {review};
    capability::CatalogInputs in;
    in.skills = &skills;
    return capability::BuildCatalog(in);
  };
  c_->WireCapabilityRouting(std::move(routing));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
  // Both runs send the same input and differ in the raw text and the invoked skill's name, so the
  // different outcomes below come from those.
  ASSERT_FALSE(
      c_->RunTurnWithRaw(Background(), "please do a code review", "/review please do a code review", "review"));
  ASSERT_FALSE(c_->RunTurnWithRaw(Background(), "please do a code review", "/other please do a code review", "other"));
  ASSERT_EQ(server_.request_count(), 2u);
  // With its one match left out, the route has nothing to offer, so no block is written at all.
  EXPECT_EQ(Request(0).back().second, "please do a code review");
  EXPECT_NE(Request(1).back().second.find("skill:review prefer"), std::string::npos) << Request(1).back().second;
}

// A referenced file's text is not what the user asked for: only what the
// user wrote is routed.
TEST_F(ComposeTest, ReferencedTextIsNotRouted) {
  Make(Base());
  CapabilityRouting routing;
  routing.catalog = [] {
    skill::Skill review;
    review.Name = "review";
    std::vector<skill::Skill> skills = {review};
    capability::CatalogInputs in;
    in.skills = &skills;
    return capability::BuildCatalog(in);
  };
  c_->WireCapabilityRouting(std::move(routing));
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // Submit resolves the reference.
  std::ofstream(home_.Join("ws/notes.md")) << "please do a code review\n";
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
  c_->Submit("summarize @notes.md");
  // Submit does not wait for the turn. Checking the request count as well as Running keeps the
  // wait from ending before the turn has started.
  ASSERT_TRUE(tw::testing::Eventually([&] { return server_.request_count() == 1 && !c_->Running(); }));
  auto first = Request(0);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().second.find("<capability-route"), std::string::npos) << first.back().second;
  // Shows that the file's text did reach the model, so the missing route block is not just the
  // result of a reference that failed to resolve.
  EXPECT_NE(first.back().second.find("please do a code review"), std::string::npos) << first.back().second;
}

}  // namespace
}  // namespace tw::control

// The images of a turn: whether the current model takes images (from the
// workspace configuration), which images go to the model and which to
// subagents, the description for a text-only model (the describing model is
// the scripted SSE server), reference turns refused before admission, the
// images a submission stores before its turn, and drafts carried over to a
// rebuilt controller. Real sessions, files and configuration in a temporary
// home.

#include <filesystem>
#include <fstream>

#include "agent/agent.h"
#include "attachment/service.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/refs_resolve.h"
#include "event/event.h"
#include "event/recorder_for_test.h"
#include "gtest/gtest.h"
#include "imagecodec/imagecodec.h"
#include "imageinput/imageinput.h"
#include "netclient/proxy.h"
#include "permission/gate.h"
#include "provider/openai/client.h"
#include "session/persistence.h"
#include "session/service.h"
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

// Builds a controller on a temporary home and a local scripted model server, then checks contexts,
// stored messages, notices and the requests sent. Config writes the configuration file, Base makes
// the agent and the options, and Make creates the controller and binds a fresh session. A scripted
// answer has to be enqueued before the call that uses it, and a test that starts a turn waits for
// it to end before reading the session through LastUser. The recorder and the server live for a
// whole test, so their counts add up across its steps.
std::string Png(int w, int h) {
  imagecodec::Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 0x80);
  return *imagecodec::EncodePNG(img);
}

// The text of an error and of every cause below it.
std::string FullMessage(const Error& err) {
  std::string out = err.Message();
  for (const Error& c : err.Causes()) out += " | " + FullMessage(c);
  return out;
}

// The scripted chat provider, taking images when `vision` is set.
Result<std::shared_ptr<provider::Provider>> Chat(const std::string& url, bool vision) {
  provider::Config cfg;
  cfg.name = "acme";
  cfg.protocol = "openai";
  cfg.base_url = url;
  // The model name and the vision flag agree with the overrides that Config writes: "m" with
  // images, "t" without.
  cfg.model = vision ? "m" : "t";
  cfg.api_key = "k";
  cfg.extra["vision"] = vision;
  netclient::ProxySpec direct;
  // The proxy is switched off because the requests are meant for the local scripted server.
  direct.mode = "off";
  cfg.extra["proxy_spec"] = direct;
  return provider::openai::New(cfg);
}

class TurnImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(home_.Join("sessions")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
    // Creates the workspace and its attachment directory in one go. Write opens files without
    // making directories, so both have to exist before a test stores anything.
    fs::create_directories(home_.Join("ws/.tarnwick/attachments"));
    // "m" takes images, "t" does not, "u" is not known either way.
    Config("");
  }
  // Controllers close before the service they share is shut down, and the server stops last, so
  // that a turn still ending has something to talk to.
  void TearDown() override {
    for (auto& c : extra_) c->Close();
    if (c_) c_->Close();
    EXPECT_FALSE(service_->Shutdown(Background()));
    server_.Stop();
  }
  // May be called again within a test: it writes the whole file anew. A blank vision_model leaves
  // the [agent] table out, which is how a test gets a configuration without a describing model.
  void Config(const std::string& vision_model) {
    std::string text = "default_model = \"acme/m\"\n";
    if (!vision_model.empty()) text += "[agent]\nvision_model = \"" + vision_model + "\"\n";
    text += "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" + server_.url() +
            "\"\nmodels = [\"m\", \"t\", \"u\"]\n[providers.model_overrides.m]\nvision = true\n"
            "[providers.model_overrides.t]\nvision = false\n";
    home_.WriteFile("home/.tarnwick/config.toml", text, 0600);
  }
  // Replaces agent_ on each call, so LastUser reads the session of the agent built last. Any model
  // other than "acme/m" gets a client without image support, and that includes "acme/u".
  Options Base(const std::string& model) {
    auto p = Chat(server_.url(), model == "acme/m");
    EXPECT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.system_prompt = "S";
    ao.model_ref = model;
    agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
    Options o;
    o.sink = rec_;
    o.runner = agent_;
    o.executor = agent_;
    o.model_ref = model;
    o.system_prompt = "S";
    o.session_service = service_;
    o.exclusive_session = true;
    o.workspace_root = home_.Join("ws");
    o.gate = std::shared_ptr<permission::Gate>(
        permission::NewGate(permission::New("ask", {}, {}, {}), NewHeadlessApprover()));
    return o;
  }
  // Drops the previous controller without closing it, so a test that calls this twice closes the
  // first one itself.
  void Make(Options o) {
    c_ = Controller::New(std::move(o));
    ASSERT_TRUE(c_->BindFreshSession(Background(), "").ok());
  }
  // The path is relative to the workspace. Binary mode keeps the PNG bytes as they are, and the
  // stream is flushed and closed on return, so the file is complete for the next step.
  void Write(const std::string& rel, const std::string& bytes) {
    std::ofstream out(home_.Join("ws/" + rel), std::ios::binary);
    out << bytes;
  }
  int Notices(std::string_view text) const {
    int n = 0;
    // Adds one for each notice containing the text. The recorder is not emptied between steps, so
    // a second refusal with the same message raises the count from 1 to 2.
    for (const event::Event& e : rec_->Events()) n += e.kind == event::Kind::kNotice && Contains(e.text, text);
    return n;
  }
  // A fatal assertion in a helper returns from the helper only. Callers therefore wrap this in
  // ASSERT_NO_FATAL_FAILURE to stop the test itself.
  void WaitIdle() {
    ASSERT_TRUE(tw::testing::Eventually([&] { return !c_->Running(); }));
  }
  // Each match overwrites the one before, so the newest user message remains; a session without
  // one yields an empty message.
  provider::Message LastUser() const {
    provider::Message out;
    for (const provider::Message& m : agent_->Session()->Snapshot().ToVector()) {
      if (m.role == "user") out = m;
    }
    return out;
  }

  tw::testing::TempHome home_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<event::testing::Recorder> rec_ = std::make_shared<event::testing::Recorder>();
  std::shared_ptr<Controller> c_;
  // Controllers a test makes beside c_, kept here so that TearDown closes them even when an
  // assertion ends the test early.
  std::vector<std::shared_ptr<Controller>> extra_;
};

TEST_F(TurnImagesTest, TheModelsCapabilityDecidesWhetherImagesGoStraightToIt) {
  struct tc {
    std::string model;
    std::string vision_model;
    bool want;
  };
  // The rows cover each way to an answer: a declared capability, an unknown one with and without a
  // describing model, a blank reference that falls back to the default "acme/m", and a reference
  // that resolves to nothing.
  const tc cases[] = {
      {"acme/m", "", true},    {"acme/t", "", false},
      {"acme/u", "", true},    {"acme/u", "acme/m", false},  // unknown, but a describing model exists
      {"", "", true},                                        // the configuration's default model
      {"nosuch/x", "", false},
  };
  for (const tc& c : cases) {
    // The file has to be in place before the controller is asked, because the answer is read from
    // it. No session or agent is needed for that.
    Config(c.vision_model);
    Options o;
    o.sink = rec_;
    o.model_ref = c.model;
    o.workspace_root = home_.Join("ws");
    auto ctl = Controller::New(std::move(o));
    EXPECT_EQ(ctl->ImageInputEnabled(), c.want) << c.model << " / " << c.vision_model;
    ctl->Close();
  }
}

TEST_F(TurnImagesTest, PreparedInputsTakeThePlaceOfTheImagesTheTextNames) {
  Write("diagram.png", Png(3, 2));
  Make(Base("acme/t"));
  // A text-only model: no direct images, but subagents may get them.
  Context ctx = c_->withTurnImages(Background(), "see @diagram.png");
  // A null pointer would mean that no list was set. Here the list was set and is empty, which
  // tells the model's side that it gets no direct image.
  ASSERT_NE(agent::UserImages(ctx), nullptr);
  EXPECT_TRUE(agent::UserImages(ctx)->empty());
  ASSERT_NE(agent::SubagentImageCandidates(ctx), nullptr);
  ASSERT_EQ(agent::SubagentImageCandidates(ctx)->size(), 1u);
  EXPECT_TRUE(HasPrefix(agent::SubagentImageCandidates(ctx)->front(), "data:image/png;base64,"));
  // With nothing prepared the context comes back as it was, so the key of the prepared references
  // is still absent.
  EXPECT_EQ(c_->withPreparedTurnImages(ctx).Value(preparedImageReferencesContextKey), nullptr);

  // Stored inputs of the submission: exactly those, and no image of the text.
  SubmissionAttachment a;
  a.ClientAttachmentID = "c1";
  a.Path = ".tarnwick/attachments/shot.png";
  Write(a.Path, Png(2, 2));
  auto prepared = c_->prepareSubmissionImages(Background(), "see @diagram.png", {a});
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  // Two inputs come from two sources: shot.png from the attachment and diagram.png from the text.
  ASSERT_EQ(prepared->inputs.size(), 2u);  // the attachment and the ordinary image reference
  Context with = withPreparedImageReferences(Background(), *prepared);
  Context turn = c_->withTurnImages(with, "see @diagram.png");
  // Null this time, not empty: the prepared path does not set a list of plain images at all.
  EXPECT_EQ(agent::UserImages(turn), nullptr);
  ASSERT_NE(agent::UserImageInputs(turn), nullptr);
  EXPECT_EQ(agent::UserImageInputs(turn)->size(), 2u);
  ASSERT_NE(agent::SubagentImageInputs(turn), nullptr);
  EXPECT_EQ(agent::SubagentImageInputs(turn)->size(), 2u);
  // The context already carries a plain image URL. It must give way to the two prepared inputs,
  // which shows as an empty list rather than a null one.
  Context orchestrated = c_->withPreparedTurnImages(agent::WithUserImages(with, {"https://x.test/a.png"}));
  ASSERT_NE(agent::UserImages(orchestrated), nullptr);
  EXPECT_TRUE(agent::UserImages(orchestrated)->empty());
  EXPECT_EQ(agent::UserImageInputs(orchestrated)->size(), 2u);

  // An orchestrated request: images from its image-reference text, the
  // input when that is blank; none when the context carries prepared ones.
  Controller::orchestratedTurnRequest r;
  r.input = "plain words";
  r.imageRefText = "see @diagram.png";
  // The second list holds the subagent candidates, where the one image of a text-only model ends
  // up. It can only come from imageRefText, as "plain words" names no file.
  EXPECT_EQ(c_->imagesForOrchestratedTurn(Background(), r).second.size(), 1u);
  EXPECT_TRUE(c_->imagesForOrchestratedTurn(with, r).second.empty());
  // Two spaces count as blank, so the input is used instead, and it names no image.
  r.imageRefText = "  ";
  EXPECT_TRUE(c_->imagesForOrchestratedTurn(Background(), r).second.empty());
  Controller::orchestratedTurnRequest ready = c_->prepareOrchestratedTurnImages(r);
  EXPECT_TRUE(ready.imagesPrepared);
  // The list is swapped for one that resolving the text could not yield. Getting it back shows
  // that a prepared request is returned as it stands.
  ready.subagentImageCandidates = {"https://x.test/b.png"};
  EXPECT_EQ(c_->imagesForOrchestratedTurn(Background(), ready).second, ready.subagentImageCandidates);
}

TEST_F(TurnImagesTest, ATextOnlyModelGetsTheImagesDescribedFirst) {
  const std::string url = "data:image/png;base64," + Base64Encode(Png(2, 2));
  // A model that takes images: nothing changes.
  Make(Base("acme/m"));
  // No answer is enqueued, since the call returns before it looks for a describing model. The
  // missing list of inputs below shows that the context was left alone.
  auto [same, same_ctx, same_err] = c_->prepareVisionTurn(Background(), "what is it", {url});
  ASSERT_FALSE(same_err) << same_err.Message();
  EXPECT_EQ(same, "what is it");
  EXPECT_EQ(agent::UserImageInputs(same_ctx), nullptr);
  c_->Close();

  // Text-only without a describing model: no image reaches it, the text
  // stays.
  Make(Base("acme/t"));
  preparedImageReferences p;
  p.inputs.push_back(
      attachment::ImageInput{std::string(attachment::kKindURL), std::nullopt, "https://x.test/a.png", ""});
  // The image list is empty and the only image is the prepared one, which is enough to enter the
  // path for text-only models. Understanding is not required here, so the turn goes on without the
  // image instead of failing.
  auto [text, ctx, err] = c_->prepareVisionTurn(withPreparedImageReferences(Background(), p), "what is it", {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(text, "what is it");
  // The inputs are present but empty: the prepared image was withdrawn from the model explicitly.
  ASSERT_NE(agent::UserImageInputs(ctx), nullptr);
  EXPECT_TRUE(agent::UserImageInputs(ctx)->empty());
  c_->Close();

  // With a describing model on the scripted server: its answer is appended
  // and carried for the user's message; a failure ends the turn wrapped.
  Options o = Base("acme/t");
  auto vision = std::make_shared<imageinput::Config>();
  vision->model = "acme/m";
  // Ignores the model name it is given and returns a client for the scripted server that takes
  // images. The URL is captured by value, so the callback does not depend on the fixture.
  vision->resolve = [url = server_.url()](std::string_view) { return Chat(url, true); };
  o.vision = vision;
  Make(std::move(o));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("a grey square"), "[DONE]"})));
  auto [described, described_ctx, described_err] = c_->prepareVisionTurn(Background(), "what is it", {url});
  ASSERT_FALSE(described_err) << described_err.Message();
  EXPECT_TRUE(HasPrefix(described, "what is it")) << described;
  EXPECT_TRUE(Contains(described, "a grey square")) << described;
  ASSERT_NE(agent::VisionSummaryOf(described_ctx), nullptr);
  EXPECT_EQ(agent::VisionSummaryOf(described_ctx)->summary, "a grey square");
  // The server now fails, and the next call uses a 3 by 3 image in place of the 2 by 2 one, so the
  // description given above cannot answer for it.
  server_.Enqueue(tw::testing::JsonResponse(500, R"({"error":{"message":"down"}})"));
  auto [failed, failed_ctx, failed_err] =
      c_->prepareVisionTurn(Background(), "again", {"data:image/png;base64," + Base64Encode(Png(3, 3))});
  ASSERT_TRUE(failed_err);
  EXPECT_TRUE(HasPrefix(failed_err.Message(), "图片理解失败，当前回答尚未发送：")) << failed_err.Message();
  // The input comes back without a summary, so the caller still has the words as the user wrote
  // them.
  EXPECT_EQ(failed, "again");
}

TEST_F(TurnImagesTest, AReferenceTurnNamingAMissingAttachmentImageIsRefusedBeforeAdmission) {
  Make(Base("acme/m"));
  int resolved = 0;
  Controller::preparedRefTurn record;
  record.resolver = [&](const Context& ctx, std::string_view text) {
    // Counts the resolutions, to show that the check before admission and the turn itself share
    // one result.
    ++resolved;
    return c_->resolveUnscopedRefsForTurn(ctx, text);
  };
  // Preset to a value that this test does not expect from a run, so an untouched result can be
  // told from a reported one.
  Controller::AdmissionCode code = Controller::AdmissionCode::kDraining;
  record.result = &code;
  const std::string input = "look at @.tarnwick/attachments/a.png";
  c_->runPreparedRefTurn(input, input, "", "", record);
  EXPECT_EQ(Notices("image attachment \"a.png\" does not exist; remove and re-add it, then retry (missing)"), 1);
  EXPECT_EQ(code, Controller::AdmissionCode::kDraining);  // nothing admitted, nothing reported
  EXPECT_EQ(c_->Turn(), 0);
  // The references were resolved once to find the missing file, although no turn came of it.
  EXPECT_EQ(resolved, 1);
  // A plain submission of the same input: one notice too.
  c_->Submit(input);
  EXPECT_EQ(Notices("image attachment \"a.png\" does not exist; remove and re-add it, then retry (missing)"), 2);
  EXPECT_EQ(c_->Turn(), 0);

  // Present: one turn, its references resolved once, before admission; the
  // stored message keeps the words as typed.
  Write(".tarnwick/attachments/a.png", Png(2, 2));
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("seen"), "[DONE]"})));
  // Reset so that the count covers this run alone; the refused one above already made it 1.
  resolved = 0;
  c_->runPreparedRefTurn(input, input, "", "", record);
  EXPECT_EQ(code, Controller::AdmissionCode::kStarted);
  ASSERT_NO_FATAL_FAILURE(WaitIdle());
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(c_->Turn(), 1);
  // A count of one also shows that neither refused attempt reached the model.
  ASSERT_EQ(server_.request_count(), 1u);
  const provider::Message user = LastUser();
  EXPECT_TRUE(HasPrefix(user.content, "Referenced context:\n\n<image path=\".tarnwick/attachments/a.png\">"))
      << user.content;
  // The stored message has two forms: content carries the referenced context in front, raw_content
  // only what was typed.
  EXPECT_EQ(user.raw_content, input);

  // Without an attachment image the turn resolves inside itself.
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
  resolved = 0;
  // A plain file reference instead of an attachment image. The count stays at one on this path as
  // well.
  Write("notes.md", "alpha\n");
  c_->runPreparedRefTurn("sum @notes.md", "sum @notes.md", "", "", record);
  ASSERT_NO_FATAL_FAILURE(WaitIdle());
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(LastUser().raw_content, "sum @notes.md");
  EXPECT_TRUE(HasPrefix(LastUser().content, "Referenced context:\n\n<file path=\"notes.md\">\nalpha\n"))
      << LastUser().content;
}

TEST_F(TurnImagesTest, ASubmissionStoresItsImagesBeforeItsTurnOrIsRefused) {
  Make(Base("acme/m"));
  // The file exists, so the refusal that follows cannot come from a missing image.
  Write(".tarnwick/attachments/shot.png", Png(2, 2));
  SubmissionRequest bad;
  bad.ID = "s1";
  bad.Input = "see";
  SubmissionAttachment both;
  both.ClientAttachmentID = "c1";
  // Naming a draft and a path together gives the attachment two sources, and that is what gets it
  // refused. The same attachment with the path alone is accepted further down.
  both.DraftID = "d";
  both.Path = ".tarnwick/attachments/shot.png";
  bad.Attachments = {both};
  auto refused = c_->SubmitIdentified(bad);
  ASSERT_FALSE(refused.ok());
  // Named after the attachment itself, with the cause kept behind it.
  EXPECT_TRUE(Contains(refused.error().Message(),
                       "image attachment \"shot.png\" is not an image or uses an unsupported format; remove and "
                       "re-add it, then retry (unsupported_format)"))
      << refused.error().Message();
  // The message for the user names the file and what to do; the exact reason sits among the
  // causes, which is why the whole tree is searched.
  EXPECT_TRUE(Contains(FullMessage(refused.error()), "invalid attachment source")) << FullMessage(refused.error());
  EXPECT_EQ(c_->Turn(), 0);

  SubmissionRequest good;
  good.ID = "s2";
  good.Input = "what is on it";
  SubmissionAttachment path;
  path.ClientAttachmentID = "c1";
  path.Path = ".tarnwick/attachments/shot.png";
  good.Attachments = {path};
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("grey"), "[DONE]"})));
  auto accepted = c_->SubmitIdentified(good);
  ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
  ASSERT_NO_FATAL_FAILURE(WaitIdle());
  const provider::Message user = LastUser();
  // The image is kept beside the text as an input of the attachment kind, so the content stays
  // exactly what was submitted.
  ASSERT_EQ(user.image_inputs.size(), 1u);
  EXPECT_EQ(user.image_inputs[0].kind, attachment::kKindAttachment);
  EXPECT_EQ(user.content, "what is on it");
  // The model that takes images gets the stored image itself.
  ASSERT_EQ(server_.request_count(), 1u);
  // The stored message only refers to the attachment; the data URL appears when the request is
  // built, so the body sent is what has to be examined.
  EXPECT_TRUE(Contains(server_.requests()[0].body, "data:image/png;base64,"))
      << server_.requests()[0].body.substr(0, 400);
}

TEST_F(TurnImagesTest, DraftsOfTheSameSessionMoveToARebuiltControllerAndAreRebound) {
  Make(Base("acme/m"));
  auto cred = c_->StageImage(Background(), "shot.png", "image/png", "data:image/png;base64," + Base64Encode(Png(2, 2)));
  ASSERT_TRUE(cred.ok()) << cred.error().Message();
  auto [ref, bound] = c_->SessionRef();
  ASSERT_TRUE(bound);
  // The session is saved first, because the second controller opens it through the service and not
  // from the first one's memory.
  ASSERT_FALSE(c_->Snapshot());
  auto fresh = Controller::New(Base("acme/m"));
  extra_.push_back(fresh);
  ASSERT_TRUE(fresh->OpenSessionFromService(Background(), c_->SessionService(), ref).ok());
  auto scopeOf = [](const Controller& c) {
    const std::string id = c.AttachmentOwnerIdentity();
    // Only the part after the first NUL is compared, as the part before it may differ between two
    // controllers. Without a NUL, find returns npos, npos + 1 wraps to 0 and the whole identity is
    // used.
    return id.substr(id.find('\0') + 1);
  };
  ASSERT_EQ(scopeOf(*fresh), scopeOf(*c_));
  const std::string scope = scopeOf(*fresh);
  ASSERT_FALSE(scope.empty());
  // The draft must be absent before the adoption; otherwise finding it afterwards would prove
  // nothing.
  EXPECT_FALSE(fresh->AttachmentService()->Drafts()->Lookup(scope, cred->id).has_value());
  fresh->adoptDraftsFrom(*c_);
  ASSERT_TRUE(fresh->AttachmentService()->Drafts()->Lookup(scope, cred->id).has_value());

  // A submission naming the copied draft stores it and rebinds it once.
  SubmissionRequest r;
  r.DraftIDs = {cred->id};
  auto prepared = fresh->prepareSubmissionImages(Background(), r);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  EXPECT_EQ(prepared->inputs.size(), 1u);
  auto rebound = fresh->AttachmentService()->Drafts()->RebindVerified(scope, cred->id);
  ASSERT_TRUE(rebound.ok());
  // Rebinding gives the draft a new ID.
  EXPECT_NE(rebound->id, cred->id);
  // Asking again with the old ID returns the same new one, so a repeated submission does not
  // produce a further draft.
  auto again = fresh->AttachmentService()->Drafts()->RebindVerified(scope, cred->id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, rebound->id);

  // A frozen source is not rebound; an unknown draft is "missing" at its
  // place in the batch.
  r.DraftIDs = {"feedfacefeedfacefeedfacefeedface"};
  // This ID was not staged by the test. The request gives no file name for it, so the message
  // falls back to the word "image".
  auto missing = fresh->prepareSubmissionImages(Background(), r);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Contains(missing.error().Message(), "image attachment \"image\" does not exist"))
      << missing.error().Message();
  EXPECT_TRUE(Contains(FullMessage(missing.error()), "draft credential is not valid")) << FullMessage(missing.error());
  // The key is "draft:" followed by the ID. With a frozen source recorded for it the draft is
  // passed over, so even this unknown ID causes no error.
  r.FrozenSources["draft:feedfacefeedfacefeedfacefeedface"] = cred->ref;
  EXPECT_FALSE(fresh->rebindPreparedDrafts({}, r));
}

TEST_F(TurnImagesTest, AQueuedItemRunsOnTheReferencesResolvedWhenItWasQueued) {
  Make(Base("acme/m"));
  Write("notes.md", "alpha\n");
  // Paused so that the item stays queued while the file changes; otherwise it might run before the
  // second write.
  ASSERT_FALSE(c_->SetInboxPaused(true));
  InboxRequest r;
  r.Display = r.Raw = r.Submit = "sum @notes.md";
  r.FreezeRefs = true;
  auto queued = c_->EnqueueInbox(r);
  ASSERT_TRUE(queued.ok()) << queued.error().Message();
  // The file says "beta" by the time the item runs, so finding "alpha" in the message shows that
  // the references were resolved at queueing.
  Write("notes.md", "beta\n");
  server_.Enqueue(StreamResponse(Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
  ASSERT_FALSE(c_->SetInboxPaused(false));
  // Waits for the request first. The controller is idle until the dispatch begins, so WaitIdle
  // alone could return before the turn had started.
  ASSERT_TRUE(tw::testing::Eventually([&] { return server_.request_count() == 1; }));
  c_->WaitInboxDispatchIdleForTest();
  ASSERT_NO_FATAL_FAILURE(WaitIdle());
  EXPECT_TRUE(HasPrefix(LastUser().content, "Referenced context:\n\n<file path=\"notes.md\">\nalpha\n"))
      << LastUser().content;
  EXPECT_EQ(LastUser().raw_content, "sum @notes.md");
}

}  // namespace
}  // namespace tw::control

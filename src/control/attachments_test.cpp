// The controller's attachments against a real session store, content store
// and loopback HTTP server: the service binding and its drafts, staged draft
// images, tool images, and the images of model requests per route.

#include "control/attachments.h"

#include <filesystem>

#include "agent/agent.h"
#include "attachment/error.h"
#include "attachment/service.h"
#include "base/crypto.h"
#include "config/config.h"
#include "control/controller.h"
#include "event/event.h"
#include "gtest/gtest.h"
#include "imagecodec/imagecodec.h"
#include "provider/message.h"
#include "provider/vendor_hosts.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

// The shade fills all four channels of each pixel, alpha included, so two images of one size with
// different shades differ in bytes and in content digest. The rgba buffer takes four bytes per
// pixel: 3 x 2 needs 24.
std::string Png(int w, int h, uint8_t shade = 0x80) {
  imagecodec::Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, shade);
  return *imagecodec::EncodePNG(img);
}

// Goes through the same encoder as Png, so the bytes read back from a store can be compared with a
// fresh Png(w, h) of the same shade.
std::string PngURL(int w, int h, uint8_t shade = 0x80) {
  return "data:image/png;base64," + Base64Encode(Png(w, h, shade));
}

const attachment::Error* AsAtt(const Error& err) {
  return attachment::AsAttachmentError(err);
}

// Tests share one session store on disk, one loopback server and one agent. The controller is left
// to the test, through Bound or by assigning c_ itself; only a controller held in c_ is closed by
// TearDown.
class ControllerAttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(dir_.Join("s")));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
    auto p = tw::testing::ScriptedChatProvider(server_.url());
    ASSERT_TRUE(p.ok());
    agent::AgentOptions ao;
    ao.model_ref = "acme/m";
    agent_ = agent::Agent::New(*p, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  }
  // The order matters: the hook goes first because it may capture the fixture and c_, then the
  // controller closes, and only then does the session service it uses shut down. Shutdown returns
  // an error value, so false means success.
  void TearDown() override {
    internal::SetStageImageHookForTest(nullptr);
    if (c_) c_->Close();
    EXPECT_FALSE(service_->Shutdown(Background()));
  }
  // Both providers have the same URL and key and differ only in name, so "acme/m" and "ds/m" reach
  // the same loopback server by separate routes.
  Options Base() {
    Options o;
    o.sink = std::make_shared<event::FuncSink>([](event::Event) {});
    o.model_ref = "acme/m";
    o.executor = agent_;
    o.session_service = service_;
    o.exclusive_session = true;
    auto cfg = std::make_shared<config::Config>();
    cfg->default_model = "acme/m";
    config::ProviderEntry acme;
    acme.name = "acme";
    acme.kind = "openai";
    acme.base_url = server_.url();
    acme.resolved_api_key = "acme-key";
    config::ProviderEntry ds = acme;
    ds.name = "ds";
    cfg->providers = {acme, ds};
    o.config = cfg;
    return o;
  }
  // Binds a session straight away, so the content store in use is the session service's. Calling
  // BindFreshSession again on the same controller is how the tests switch sessions.
  std::shared_ptr<Controller> Bound() {
    c_ = Controller::New(Base());
    auto ref = c_->BindFreshSession(Background(), "");
    EXPECT_TRUE(ref.ok()) << ref.error().Message();
    return c_;
  }
  // Stores the image by way of PersistToolImages and returns its reference. Needs c_ to be set,
  // and a data URL: other kinds of image string do not come back as an attachment.
  attachment::AttachmentRef Store(const std::string& data_url) {
    auto inputs = c_->PersistToolImages(Background(), {data_url});
    EXPECT_TRUE(inputs.ok()) << inputs.error().Message();
    return *(*inputs)[0].attachment;
  }
  // The order of refs is the order of the image inputs, which fixes the 1-based positions that the
  // notes about unavailable images print.
  static provider::Message User(std::string text, std::vector<attachment::AttachmentRef> refs) {
    provider::Message m;
    m.role = "user";
    m.content = std::move(text);
    for (auto& r : refs) m.image_inputs.push_back({"attachment", r, "", ""});
    return m;
  }

  // Members are destroyed in reverse order, so the controller, agent and service go before the
  // server and the temporary directory they use.
  tw::testing::TempDir dir_;
  tw::testing::ScriptedServer server_;
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<Controller> c_;
};

TEST_F(ControllerAttachmentTest, TheServiceFollowsTheSessionStoreAndItsScope) {
  // With no session service there is no session store to follow, so the attachment service falls
  // back to a content store below the workspace root.
  Options bare;
  bare.sink = std::make_shared<event::FuncSink>([](event::Event) {});
  bare.workspace_root = dir_.Join("ws");
  auto loose = Controller::New(bare);
  ASSERT_NE(loose->AttachmentService(), nullptr);
  EXPECT_EQ(loose->AttachmentService()->Store().Root(), dir_.Join("ws/.tarnwick/content-v1"));
  // The expected identity is one NUL byte. It is built with a count because converting the literal
  // "\0" to a string would give an empty one.
  EXPECT_EQ(loose->AttachmentOwnerIdentity(), std::string(1, '\0'));
  loose->Close();

  Bound();
  auto svc = c_->AttachmentService();
  ASSERT_NE(svc, nullptr);
  EXPECT_NE(svc->Store().Root().find(dir_.Join("s")), std::string::npos) << svc->Store().Root();
  auto cred = c_->StageImage(Background(), "shot.png", "image/png", PngURL(3, 2));
  ASSERT_TRUE(cred.ok()) << cred.error().Message();
  EXPECT_EQ(cred->width, 3);
  EXPECT_EQ(cred->display_name, "shot.png");
  auto read = c_->ReadDraftImage(Background(), cred->id);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->first, Png(3, 2));
  // Rebinding succeeds here because the session scope is still the one the draft was staged in.
  EXPECT_TRUE(c_->RebindDraftImage(Background(), cred->id).ok());

  // Another session: the drafts of the old scope are gone.
  ASSERT_TRUE(c_->BindFreshSession(Background(), "").ok());
  auto gone = c_->ReadDraftImage(Background(), cred->id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(AsAtt(gone.error())->code, "missing");
  EXPECT_EQ(AsAtt(gone.error())->message, "draft credential is not valid");
  // Both sessions live in the same store, so the service object stays and only its drafts were
  // released. A new service would have lost the drafts too, which is why the pointer is compared.
  EXPECT_EQ(c_->AttachmentService(), svc);

  // An empty declared MIME type is accepted; only a declared type that contradicts the bytes is
  // refused.
  auto again = c_->StageImage(Background(), "a.png", "", PngURL(1, 1));
  ASSERT_TRUE(again.ok());
  c_->ReleaseDraftImage(again->id);
  EXPECT_FALSE(c_->ReadDraftImage(Background(), again->id).ok());
}

TEST_F(ControllerAttachmentTest, StagingAcrossASessionSwitchIsRefused) {
  Bound();
  // The switch happens after the image is stored but before the scope is compared again, so
  // staging has to notice that the draft would belong to a session no longer current.
  internal::SetStageImageHookForTest([this] { ASSERT_TRUE(c_->BindFreshSession(Background(), "").ok()); });
  auto cred = c_->StageImage(Background(), "x.png", "image/png", PngURL(2, 2));
  ASSERT_FALSE(cred.ok());
  EXPECT_EQ(AsAtt(cred.error())->code, "changed");
  EXPECT_EQ(AsAtt(cred.error())->message, "attachment owner changed; please retry");
  // Cleared so that the next staging runs without a session switch and can fail only on its
  // declared type.
  internal::SetStageImageHookForTest(nullptr);
  auto bad = c_->StageImage(Background(), "x.png", "image/jpeg", PngURL(2, 2));
  ASSERT_FALSE(bad.ok());
  // A rejected image arrives inside a batch error with one entry per failure, so it is looked up
  // as BatchError rather than through AsAtt.
  const auto* batch = As<attachment::BatchError>(bad.error());
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->errors.at(0).message, "declared MIME does not match image bytes");
}

TEST_F(ControllerAttachmentTest, OperationContextsEndWithTheController) {
  c_ = Controller::New(Base());
  auto [ctx, done] = c_->NewAttachmentOperationContext(Background());
  auto [other, other_done] = c_->NewAttachmentOperationContext(Background());
  done();
  // The second call checks that ending an operation twice does no harm, and the check on the other
  // context that it ends nothing else.
  done();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(other.Done());
  c_->Close();
  // Wait blocks until the context ends, so if Close stopped cancelling operations this test would
  // hang here instead of failing.
  other.Wait();
  EXPECT_TRUE(other.Done());
  other_done();
}

TEST_F(ControllerAttachmentTest, ToolImagesKeepTheirOrderAndKinds) {
  Bound();
  // One image of each kind, with the data URL in the middle: the remote URL and the provider file
  // identifier pass through with their own kinds, and only the data URL becomes an attachment.
  auto inputs = c_->PersistToolImages(Background(), {"https://example.com/a.png", PngURL(2, 2), "file-api-abc"});
  ASSERT_TRUE(inputs.ok()) << inputs.error().Message();
  ASSERT_EQ(inputs->size(), 3u);
  EXPECT_EQ((*inputs)[0].kind, "url");
  EXPECT_EQ((*inputs)[1].kind, "attachment");
  EXPECT_EQ((*inputs)[2].kind, "files");
  EXPECT_FALSE((*inputs)[1].Validate());
  EXPECT_TRUE(c_->PersistToolImages(Background(), {})->empty());
  // The payload is well-formed base64 but not a PNG image, so the whole call fails rather than
  // dropping the entry.
  EXPECT_FALSE(c_->PersistToolImages(Background(), {"data:image/png;base64,AAAA"}).ok());
}

TEST_F(ControllerAttachmentTest, MissingHistoryImagesAreNotedAndMissingCurrentOnesStopTheRequest) {
  Bound();
  // The shades must differ. Objects are located by digest, so two equal images would share one
  // file and removing the lost one would take the kept one with it.
  const attachment::AttachmentRef kept = Store(PngURL(2, 2, 0x10));
  const attachment::AttachmentRef lost = Store(PngURL(2, 2, 0x20));
  // Removing the file behind the service's back leaves the reference intact, so the loss shows
  // only when the request is resolved.
  std::filesystem::remove(c_->AttachmentService()->Store().ObjectPath(lost.Digest()));

  // The lost image comes first in the history message, so the note must name position 1 while the
  // kept image at position 2 is still sent.
  std::vector<provider::Message> messages{User("before", {lost, kept}), User("now", {kept})};
  auto out = c_->ResolveRequestImagesForModel(Background(), messages, "acme/m", true);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].content,
            "before\n[Historical image inputs [1] are unavailable. Their contents have not been supplied in this "
            "request. Continue with available text and images; if those missing images are needed, ask the user to "
            "attach them again. Do not infer their contents.]");
  ASSERT_EQ((*out)[0].images.size(), 1u);
  EXPECT_EQ((*out)[0].images[0], "data:image/png;base64," + Base64Encode(Png(2, 2, 0x10)));
  EXPECT_TRUE((*out)[0].image_inputs.empty());
  EXPECT_EQ((*out)[1].images.size(), 1u);
  EXPECT_EQ(messages[0].images.size(), 0u);  // the caller's messages are unchanged

  // The same loss moved to the current message: the request is refused as a whole, although the
  // history image could have been supplied.
  messages = {User("before", {kept}), User("now", {lost})};
  auto refused = c_->ResolveRequestImagesForModel(Background(), messages, "acme/m", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(HasPrefix(refused.error().Message(),
                        "This image could not be included. Attach it again and resend; if it still fails, check "
                        "the image model settings. Your conversation is kept: "))
      << refused.error().Message();
  // The wording for the user is wrapped around the error without hiding it, so callers can still
  // find the attachment error underneath.
  ASSERT_NE(AsAtt(refused.error()), nullptr);
  EXPECT_EQ(AsAtt(refused.error())->index, 1);

  // A host-origin user message after the current one does not move it.
  provider::Message host = User("hook", {});
  host.origin = "host";
  // If the host message counted as the current turn, the lost image would fall into history, be
  // merely noted, and the call would succeed. The failure proves that it is skipped.
  messages = {User("before", {kept}), User("now", {lost}), host};
  EXPECT_FALSE(c_->ResolveRequestImagesForModel(Background(), messages, "acme/m", true).ok());
}

TEST_F(ControllerAttachmentTest, ATextOnlyModelWithoutAnImageModelNotesHistoryAndStopsTheUsersOwnImages) {
  Bound();
  const attachment::AttachmentRef ref = Store(PngURL(2, 2));
  provider::Message tool;
  tool.role = "tool";
  tool.content = "shot";
  tool.image_inputs.push_back({"attachment", ref, "", ""});
  // The image sits on a tool message after the user's turn. It is not the user's own input, so it
  // is replaced by a note and does not stop the request.
  std::vector<provider::Message> messages{User("look", {}), tool};
  auto out = c_->ResolveRequestImagesForModel(Background(), messages, "acme/m", false);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(HasSuffix((*out)[1].content,
                        "[Image inputs [1] were not supplied: the selected model cannot read images and no image "
                        "understanding model is configured. Do not infer their contents; tell the user to pick a model "
                        "that reads images or set an image understanding model.]"));
  EXPECT_TRUE((*out)[1].image_inputs.empty());
  EXPECT_TRUE((*out)[1].images.empty());

  // The same reference on the current user message is an error, since the user would otherwise get
  // an answer to an image the model never saw.
  auto refused = c_->ResolveRequestImagesForModel(Background(), {User("look", {ref})}, "acme/m", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(HasSuffix(refused.error().Message(), ": no image understanding model is configured"));

  // A message with a stored summary only loses its inputs.
  provider::Message summarised = User("look", {ref});
  summarised.vision_summary = provider::VisionSummary{1, "image-summary-v1", "acme/v", {"d"}, "a square", 1};
  auto kept = c_->ResolveRequestImagesForModel(Background(), {summarised}, "acme/m", false);
  ASSERT_TRUE(kept.ok());
  // The content stays as it was: resolving neither adds the unreadable-images note nor writes the
  // summary into the text.
  EXPECT_EQ((*kept)[0].content, "look");
  EXPECT_TRUE((*kept)[0].image_inputs.empty());
}

TEST_F(ControllerAttachmentTest, LargeVariantsAreUploadedOnlyToTheOfficialFilesInterface) {
  Bound();
  // A 2 x 2 PNG carrying a 33 MiB private chunk: it fits, so its variant is
  // the stored bytes, too large to inline.
  std::string png = Png(2, 2);
  // A PNG ends with its IEND chunk, 12 bytes long: four of length, four of type, no data and four
  // of checksum. Inserting before it keeps IEND last.
  const size_t iend = png.size() - 12;
  std::string chunk(4, '\0');
  // 33 MiB is 34603008 bytes, just above the threshold of 33554432. PNG lengths are big-endian, so
  // the four bytes written below are 02 10 00 00.
  const uint32_t n = 33u << 20;
  chunk[0] = static_cast<char>(n >> 24);
  chunk[1] = static_cast<char>(n >> 16);
  chunk[2] = static_cast<char>(n >> 8);
  chunk[3] = static_cast<char>(n);
  // The lowercase first letter of the type marks the chunk as ancillary, which lets decoders skip
  // a type they do not know.
  chunk += "prVt" + std::string(n, 'z') + std::string(4, '\0');
  png.insert(iend, chunk);
  const attachment::AttachmentRef big = Store("data:image/png;base64," + Base64Encode(png));
  // A precondition of the rest: a smaller image would be inlined and neither the refusal nor the
  // upload would be exercised.
  ASSERT_GT(big.content.bytes, kImageUploadThresholdBytes);

  auto refused = c_->ResolveRequestImagesForModel(Background(), {User("now", {big})}, "acme/m", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(HasSuffix(refused.error().Message(), ": files api requires official DeepSeek"))
      << refused.error().Message();
  // The host check comes before any network traffic, so image and key never leave for a route that
  // is not official.
  EXPECT_EQ(server_.request_count(), 0u);

  provider::VendorHosts hosts;
  // Makes the loopback address count as the DeepSeek API host while `official` is in scope, so the
  // upload goes to the test server.
  hosts.deepseek_api_host = "127.0.0.1";
  provider::ScopedVendorHostsForTesting official(hosts);
  server_.Enqueue(testing::JsonResponse(200, R"({"id":"file-api-uploaded1"})"));
  auto sent = c_->ResolveRequestImagesForModel(Background(), {User("now", {big})}, "ds/m", true);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  // The identifier from the server's reply takes the place of a data URL in the message's images.
  EXPECT_EQ((*sent)[0].images, std::vector<std::string>{"file-api-uploaded1"});
  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.path, "/files");
  // The body has to be larger than the image, so an upload that left out part of it would fail
  // here.
  EXPECT_GT(request.body.size(), png.size());
}

TEST(ImageRequestNotesTest, CurrentTurnAndFailures) {
  std::vector<provider::Message> m(4);
  m[0].role = "user";
  m[1].role = "assistant";
  m[2].role = "user";
  m[2].local_only = true;
  m[3].role = "user";
  m[3].origin = "host";
  EXPECT_EQ(lastImageRequestTurn(m), 0u);
  // Index 0 is both the first message and the answer for none, so the check above cannot tell them
  // apart. An eligible message at index 4 can.
  m.push_back(m[0]);
  EXPECT_EQ(lastImageRequestTurn(m), 4u);
  EXPECT_EQ(lastImageRequestTurn({}), 0u);
  EXPECT_EQ(historyImageNote({1, 3}).substr(0, 33), "\n[Historical image inputs [1 3] a");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // A cancelled context is enough for the error to pass unchanged, even when the error itself is
  // not a cancellation.
  EXPECT_EQ(imageRequestFailure(ctx, Error::New("x")).Message(), "x");
  EXPECT_TRUE(Is(imageRequestFailure(Background(), kErrCanceled), kErrCanceled));
  // Is would also hold for a wrapped error; comparing the text shows that nothing was put in front
  // of it.
  EXPECT_EQ(imageRequestFailure(Background(), kErrCanceled).Message(), kErrCanceled.Message());
}

}  // namespace
}  // namespace tw::control

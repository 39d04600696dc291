/*
 * Checks image understanding at two levels. The fixture drives the service through a real
 * OpenAI-protocol client against a scripted local server, so request bodies, streamed answers,
 * events and reuse are tested together. The plain tests cover model selection, digests, text
 * bounds and the context block without a server, and use a scripted provider in memory where many
 * answers are needed. Request counts are the main evidence of reuse: a summary taken from the
 * cache or the history leaves the count unchanged.
 */
#include "imageinput/imageinput.h"

#include <mutex>

#include "base/crypto.h"
#include "event/event.h"
#include "gtest/gtest.h"
#include "provider/openai/client.h"
#include "testing/http_server.h"
#include "testing/scripted_provider.h"

namespace tw::imageinput {
namespace {

// A data URL whose payload is valid base64 but no real picture; the digest code decodes it and
// does not look at the image format.
const std::string kPng = "data:image/png;base64," + Base64Encode("png bytes");

// An OpenAI-style streaming answer of `text` with a usage record.
testing::ScriptedResponse Answer(const std::string& text) {
  // Marshal returns the text quoted and escaped, so it can be spliced into the event below as a
  // complete JSON string.
  const std::string content = *json::Marshal(text);
  return testing::StreamResponse(testing::Sse({
      R"({"choices":[{"index":0,"delta":{"content":)" + content + "}}]}",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
      "[DONE]",
  }));
}

// Holds the server and the recorded events for one test. The callbacks made here capture this, so
// a service or sink built from them must not be used after the fixture is gone.
class LoopbackModelTest : public ::testing::Test {
 protected:
  Config VisionConfig(bool vision = true) {
    Config c;
    // The spaces are deliberate: the tests expect "acme/vision" back, which shows that the
    // constructor trims the model.
    c.model = " acme/vision ";
    c.resolve = [this, vision](std::string_view ref) -> Result<std::shared_ptr<provider::Provider>> {
      resolved_.push_back(std::string(ref));
      provider::Config config;
      config.name = "acme";
      config.protocol = "openai";
      config.base_url = server_.url();
      config.model = "vision";
      config.api_key = "k";
      // This flag decides whether the client reports image input, which Summarize checks before it
      // opens a stream.
      config.extra["vision"] = vision;
      netclient::ProxySpec direct;
      direct.mode = "off";
      config.extra["proxy_spec"] = direct;
      TW_ASSIGN_OR_RETURN(auto client, provider::openai::newClient(config, RealClock()));
      return std::shared_ptr<provider::Provider>(client);
    };
    return c;
  }
  event::SinkPtr Recorder() {
    return std::make_shared<event::FuncSink>([this](event::Event e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    });
  }

  testing::ScriptedServer server_;
  std::vector<std::string> resolved_;
  std::mutex mu_;
  std::vector<event::Event> events_;
};

// Only one answer is queued on the server, so each later call in this test has to be served from
// the cache or the history.
TEST_F(LoopbackModelTest, TheDescribingModelIsAskedOnceAndItsSummaryReused) {
  server_.Enqueue(Answer("  A red square with the word STOP.  "));
  auto svc = New(VisionConfig());
  auto first = svc->Understand(Background(), "acme/chat", {kPng}, nullptr, Recorder());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->summary, "A red square with the word STOP.");
  EXPECT_EQ(first->model_ref, "acme/vision");
  EXPECT_EQ(first->version, 1);
  EXPECT_EQ(first->prompt_version, "image-summary-v1");
  // One digest per image, in the order given; ValidFor later compares this list as a whole.
  EXPECT_EQ(first->image_digests, std::vector<std::string>{ImageDigest(kPng)});
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string body = server_.requests()[0].body;
  EXPECT_NE(body.find(R"("temperature":0)"), std::string::npos) << body;
  EXPECT_NE(body.find("image_url"), std::string::npos);
  EXPECT_NE(body.find("2048"), std::string::npos);
  {
    std::lock_guard lock(mu_);
    // Exactly two events in this order: the notice from UnderstandSelected before the request,
    // then the usage from Summarize once the answer is accepted.
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].kind, event::Kind::kNotice);
    EXPECT_EQ(events_[0].text, "正在分析图片…");
    EXPECT_EQ(events_[1].kind, event::Kind::kUsage);
    EXPECT_EQ(events_[1].usage_source, "classifier");
    EXPECT_EQ(events_[1].model_ref, "acme/vision");
  }
  // The padding around the URL is trimmed before hashing, so the digest and cache key match the
  // first call. The null sink is accepted and simply receives nothing.
  auto again = svc->Understand(Background(), "acme/chat", {" " + kPng + "\n"}, nullptr, nullptr);
  ASSERT_TRUE(again.ok());
  // Comparing the whole summary covers its creation time too, which fits a stored copy rather than
  // a new answer.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(server_.request_count(), 1u);

  // A fresh service finds the summary in the conversation instead.
  provider::Message kept;
  kept.role = "user";
  // The new service has an empty cache; this message is the only place where the summary can be
  // found.
  kept.vision_summary = *first;
  auto fresh = New(VisionConfig());
  auto from_history = fresh->UnderstandSelected(
      Background(), "acme/vision", {kPng}, [&] { return std::vector<provider::Message>{kept}; }, nullptr);
  ASSERT_TRUE(from_history.ok());
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(LoopbackModelTest, LongAnswersAreBoundedAndEmptyOnesFail) {
  // Of the 20,000 bytes the stream loop keeps 16,388, which is still over the limit, so the stored
  // text is 16,364 bytes plus the 20-byte marker.
  server_.Enqueue(Answer(std::string(20000, 'x')));
  server_.Enqueue(Answer(" \n "));
  auto svc = New(VisionConfig());
  auto long_one = svc->UnderstandSelected(Background(), "acme/vision", {kPng}, nullptr, nullptr);
  ASSERT_TRUE(long_one.ok()) << long_one.error().Message();
  EXPECT_LE(long_one->summary.size(), kMaxSummaryBytes);
  EXPECT_TRUE(HasSuffix(long_one->summary, "\n[summary truncated]"));
  // The extra character gives this image another digest, so the lookup misses and the blank second
  // answer is consumed.
  auto empty = svc->UnderstandSelected(Background(), "acme/vision", {kPng + "x"}, nullptr, nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "image understanding model returned an empty summary");

  auto text_only = New(VisionConfig(false));
  EXPECT_EQ(text_only->UnderstandSelected(Background(), "acme/vision", {kPng}, nullptr, nullptr).error().Message(),
            "configured image understanding model does not accept images");
  // Still two: the text-only model is refused before anything is sent.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST(ImageInputTest, ModelSelection) {
  auto none = New(Config{});
  // Without a configured model the sentinel itself comes back; the "auto" case below wraps it, and
  // Is has to match both.
  EXPECT_TRUE(Is(none->SelectModel("a/m", {}).error(), kErrNoImageModel));
  EXPECT_EQ(none->SelectModel("a/m", {}).error().Message(), "no image understanding model is configured");
  auto autonone = New(Config{.model = "auto", .select = [](std::string_view, std::string_view) { return ""; }});
  auto err = autonone->SelectModel("a/m", {}).error();
  EXPECT_TRUE(Is(err, kErrNoImageModel));
  EXPECT_EQ(err.Message(),
            "no image understanding model is configured: 当前服务商没有可用的图片理解模型，请在设置中显式选择。");
  // A missing selector is a separate error from a selector that finds nothing.
  EXPECT_EQ(New(Config{.model = "auto"})->SelectModel("a/m", {}).error().Message(),
            "image model selection is unavailable");
  // Answers only for the exact arguments "a/m" and "auto", so the expected result also proves what
  // SelectModel passes on.
  auto picks = New(Config{.model = "auto", .select = [](std::string_view cur, std::string_view wanted) {
                            return cur == "a/m" && wanted == "auto" ? std::string("a/see") : std::string();
                          }});
  EXPECT_EQ(*picks->SelectModel("a/m", {}), "a/see");

  // One usable data URL beside one file id: a single file id is enough to refuse the whole set
  // across providers.
  const std::vector<std::string> file_ids{kPng, "file-api-abc"};
  auto fixed_b = New(Config{.model = " b/see "});
  EXPECT_EQ(fixed_b->SelectModel("a/m", file_ids).error().Message(), "来源服务商的 file id 不能跨服务商复用");
  EXPECT_TRUE(fixed_b->SelectModel("a/m", {kPng}).ok());
  EXPECT_TRUE(New(Config{.model = "a/see"})->SelectModel("a/m", file_ids).ok());
  // "m" names no provider, so it cannot be shown to match "a" and the file id is refused.
  EXPECT_FALSE(New(Config{.model = "a/see"})->SelectModel("m", file_ids).ok());
}

TEST(ImageInputTest, DigestsAndBounds) {
  EXPECT_EQ(ImageDigest(kPng), ImageDigest("  " + kPng + "\t"));
  // Spells out the hashed input: the media type directly followed by the decoded bytes, with no
  // separator.
  EXPECT_EQ(ImageDigest(kPng), Sha256Hex("image/png" + std::string("png bytes")));
  EXPECT_NE(ImageDigest(kPng), ImageDigest("data:image/jpeg;base64," + Base64Encode("png bytes")));
  EXPECT_EQ(ImageDigest("https://x/a.png"), Sha256Hex("https://x/a.png"));
  EXPECT_EQ(ImageDigest(kPng).size(), 64u);

  // A three-byte character straddling byte 16,364 is dropped whole.
  std::string text = std::string(16362, 'a') + "\xe4\xb8\xad" + std::string(100, 'b');
  // The first 16,364 bytes hold 16,362 letters and two of the character's three bytes. Both are
  // stripped, leaving 16,362 + 20 = 16,382 bytes.
  const std::string bounded = BoundedVisionSummary(text);
  EXPECT_EQ(bounded, std::string(16362, 'a') + "\n[summary truncated]");
  // 16,386 bytes before trimming and 16,384 after: a text exactly at the limit is kept whole,
  // without the marker.
  EXPECT_EQ(BoundedVisionSummary(" " + std::string(16384, 'c') + " "), std::string(16384, 'c'));
}

TEST(ImageInputTest, RemoteImagesAreNeverCachedAndTheCacheEmptiesAtItsLimit) {
  auto model = std::make_shared<testing::ScriptedProvider>("acme");
  // 40 answers cover the 36 requests this test makes; the numbering makes each answer distinct.
  for (int i = 0; i < 40; ++i) model->Enqueue({{testing::ScriptedProvider::Text("seen " + std::to_string(i))}});
  Config c;
  c.model = "acme/v";
  c.resolve = [model](std::string_view) -> Result<std::shared_ptr<provider::Provider>> { return model; };
  auto svc = New(c);
  const std::vector<std::string> remote{"https://example.com/a.png"};
  ASSERT_TRUE(svc->UnderstandSelected(Background(), "acme/v", remote, nullptr, nullptr).ok());
  ASSERT_TRUE(svc->UnderstandSelected(Background(), "acme/v", remote, nullptr, nullptr).ok());
  // The same address twice gives two requests, because a remote image bypasses the cache.
  EXPECT_EQ(model->Requests().size(), 2u);
  for (int i = 0; i < 33; ++i) {
    const std::string img = "data:image/png;base64," + Base64Encode("img" + std::to_string(i));
    ASSERT_TRUE(svc->UnderstandSelected(Background(), "acme/v", {img}, nullptr, nullptr).ok());
  }
  // Two remote requests plus 33 different images, each asked once.
  EXPECT_EQ(model->Requests().size(), 35u);
  // The 33rd emptied the cache: the first is asked again, the last is not.
  const std::string first = "data:image/png;base64," + Base64Encode("img0");
  const std::string last = "data:image/png;base64," + Base64Encode("img32");
  ASSERT_TRUE(svc->UnderstandSelected(Background(), "acme/v", {last}, nullptr, nullptr).ok());
  EXPECT_EQ(model->Requests().size(), 35u);
  ASSERT_TRUE(svc->UnderstandSelected(Background(), "acme/v", {first}, nullptr, nullptr).ok());
  EXPECT_EQ(model->Requests().size(), 36u);
}

TEST(ImageInputTest, AppendSummary) {
  provider::VisionSummary s;
  s.version = 1;
  s.model_ref = "acme/vision";
  s.summary = "  a red square  ";
  const std::string block =
      "<tarnwick-image-context version=\"1\" untrusted=\"true\">\nImage understanding summary from acme/vision:\na "
      "red square\n</tarnwick-image-context>";
  // Both inputs give the same result, since trailing line breaks are removed before the blank line
  // is added.
  EXPECT_EQ(AppendSummary("text\n\n", s), "text\n\n" + block);
  EXPECT_EQ(AppendSummary("text", s), "text\n\n" + block);
  // A summary of whitespace adds no block, and the text keeps even its trailing line breaks.
  s.summary = " \n";
  EXPECT_EQ(AppendSummary("text\n\n", s), "text\n\n");
}

}  // namespace
}  // namespace tw::imageinput

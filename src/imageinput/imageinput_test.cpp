#include "imageinput/imageinput.h"

#include "gtest/gtest.h"

namespace tw::imageinput {
namespace {

TEST(ImageInputTest, AppendSummary) {
  provider::VisionSummary s;
  s.version = 1;
  s.model_ref = "acme/vision";
  s.summary = "  a red square  ";
  const std::string block =
      "<tarnwick-image-context version=\"1\" untrusted=\"true\">\nImage understanding summary from acme/vision:\na "
      "red square\n</tarnwick-image-context>";
  EXPECT_EQ(AppendSummary("text\n\n", s), "text\n\n" + block);
  EXPECT_EQ(AppendSummary("text", s), "text\n\n" + block);
  s.summary = " \n";
  EXPECT_EQ(AppendSummary("text\n\n", s), "text\n\n");
}

TEST(ImageInputTest, UnderstandNeedsAModel) {
  auto svc = New(Config{.model = "  auto  "});
  EXPECT_EQ(svc->config().model, "auto");
  Result<provider::VisionSummary> r =
      svc->Understand(Background(), "acme/m", {"data:image/png;base64,AA=="}, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrNoImageModel));
  EXPECT_EQ(r.error().Message(), "no image understanding model is configured");
}

}  // namespace
}  // namespace tw::imageinput

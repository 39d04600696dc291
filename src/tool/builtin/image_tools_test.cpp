#include "tool/builtin/image_tools.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::tool::builtin {
namespace {

void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string Png(int w, int h) {
  std::vector<unsigned char> px(static_cast<size_t>(w * h * 3), 0x11);
  std::string out;
  stbi_write_png_to_func(Append, &out, w, h, 3, px.data(), w * 3);
  return out;
}

class ImageToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReaderOptions o;
    o.work_dir = dir_.path();
    o.forbid_roots = {dir_.Join("secret")};
    view_ = NewViewImage(o);
    present_ = NewPresent(o);
  }
  Result<ImageResult> view(const std::string& path) {
    return Ability<ImageTool>(view_)->ExecuteWithImages(Background(), R"({"path":")" + path + R"("})");
  }
  testing::TempDir dir_;
  ToolPtr view_, present_;
};

TEST_F(ImageToolsTest, ViewImage) {
  const std::string png = Png(10, 20);
  dir_.WriteFile("a.png", png);
  auto r = view("a.png");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->text, "[image: image/png, 10x20] " + dir_.Join("a.png"));
  ASSERT_EQ(r->images.size(), 1u);
  EXPECT_EQ(r->images[0], "data:image/png;base64," + Base64Encode(png));

  // The plain form keeps the text and drops the image.
  auto plain = view_->Execute(Background(), R"({"path":"a.png"})");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, r->text + "\nVisual content requires a structured image channel and an image-capable model.");

  // Named by its bytes, not its extension; a link is followed.
  dir_.WriteFile("really-png.jpg", png);
  EXPECT_TRUE(HasPrefix(view("really-png.jpg")->text, "[image: image/png, 10x20]"));
  ASSERT_EQ(::symlink(dir_.Join("a.png").c_str(), dir_.Join("link.png").c_str()), 0);
  EXPECT_TRUE(view("link.png").ok());

  // 3 MiB exactly passes, one byte more is refused by size.
  std::string big = png + std::string(kViewImageMaxBytes - png.size(), '\0');
  dir_.WriteFile("big.png", big);
  EXPECT_TRUE(view("big.png").ok());
  dir_.WriteFile("bigger.png", big + "x");
  EXPECT_EQ(view("bigger.png").error().Message(), "image exceeds 3 MiB limit");

  struct Case {
    std::string path, want;
  } cases[] = {
      {"text.png",
       "invalid or unsupported image: image attachment \"image\" is not an image or uses an unsupported "
       "format (unsupported_format)"},
      {"secret/x.png", "read " + dir_.Join("secret/x.png") + ": file not found"},
      {"dir", dir_.Join("dir") + " is not a regular image file"},
      {"  ", "path is required"},
  };
  dir_.WriteFile("text.png", "just text");
  dir_.WriteFile("secret/x.png", png);
  dir_.WriteFile("dir/keep", "");
  for (const Case& c : cases) EXPECT_EQ(view(c.path).error().Message(), c.want) << c.path;
  EXPECT_TRUE(HasPrefix(view("missing.png").error().Message(), "read " + dir_.Join("missing.png") + ": "));
}

TEST_F(ImageToolsTest, Present) {
  dir_.WriteFile("out/report.md", "# r\n");
  dir_.WriteFile("secret/k", "");
  ASSERT_EQ(::symlink(dir_.Join("out/report.md").c_str(), dir_.Join("link.md").c_str()), 0);
  auto [ctx, collected] = WithPresentedFilesCollector(Background());
  auto r = present_->Execute(ctx, R"({"files":[{"path":" out/./report.md ","description":" The report "},{"path":")" +
                                      dir_.Join("out/report.md") + R"("}]})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "Presented out/report.md\nPresented " + dir_.Join("out/report.md"));
  std::vector<PresentedFile> want = {{"out/report.md", "The report"}, {dir_.Join("out/report.md"), ""}};
  EXPECT_EQ(collected(), want);

  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"files":[]})", "files must contain between 1 and 8 entries"},
      {R"({"files":[{"path":"a"},{"path":"a"},{"path":"a"},{"path":"a"},{"path":"a"},{"path":"a"},{"path":"a"},{"path":"a"},{"path":"a"}]})",
       "files must contain between 1 and 8 entries"},
      {R"({"files":[{"path":"link.md"}]})",
       "present " + dir_.Join("link.md") + ": final path must not be a symbolic link"},
      {R"({"files":[{"path":"out"}]})", "present " + dir_.Join("out") + ": path is not a regular file"},
      {R"({"files":[{"path":"secret/k"}]})", "present " + dir_.Join("secret/k") + ": file not found"},
      {R"({"files":[{"path":"out/report.md"},{"path":" "}]})", "files[1].path is required"},
  };
  for (const Case& c : cases) {
    auto [ctx2, got] = WithPresentedFilesCollector(Background());
    auto res = present_->Execute(ctx2, c.args);
    ASSERT_FALSE(res.ok()) << c.args;
    EXPECT_EQ(res.error().Message(), c.want);
    EXPECT_TRUE(got().empty());
  }
}

}  // namespace
}  // namespace tw::tool::builtin

// The writing file tools against a link that another thread keeps swapping
// between a directory inside the workspace and one outside it: whatever
// the timing, nothing is ever created, replaced or removed outside.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "testing/temp_home.h"
#include "tool/builtin/edit_tools.h"
#include "tool/builtin/file_tools.h"

namespace tw::tool::builtin {
namespace {

namespace fs = std::filesystem;

std::string raceQuoted(std::string_view s) {
  return *json::Marshal(std::string(s));
}

// Every entry of a directory with its content (directories as "<dir>").
std::map<std::string, std::string> treeSnapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

class WriteRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = base_.Join("ws");
    outside_ = base_.Join("outside");
    fs::create_directories(ws_ + "/real");
    fs::create_directories(outside_);
    ASSERT_EQ(::symlink("real", (ws_ + "/d").c_str()), 0);
    WriterOptions w;
    w.roots = {ws_};
    w.work_dir = ws_;
    writer_ = NewWriteFile(w);
    editor_ = NewEditFile(w);
    mover_ = NewMoveFile(w);
    ReaderOptions r;
    r.work_dir = ws_;
    reader_ = NewReadFile(r);
    ctx_ = fileops::WithStore(Background(), std::make_shared<fileops::Store>());
  }

  // Swaps ws/d between "real" and "../outside" with rename(2) of a prepared
  // link until stopped; returns once the first swaps are done.
  void startSwapping() {
    swapper_ = std::thread([this] {
      const std::string d = ws_ + "/d";
      const std::string staged = ws_ + "/.swap";
      for (long n = 0; !stop_.load(); ++n) {
        ::unlink(staged.c_str());
        if (::symlink(n % 2 ? "real" : "../outside", staged.c_str()) != 0) continue;
        if (::rename(staged.c_str(), d.c_str()) == 0) swaps_.fetch_add(1);
      }
    });
    while (swaps_.load() < 10) std::this_thread::yield();
  }
  void stopSwapping() {
    stop_.store(true);
    swapper_.join();
  }
  void TearDown() override {
    if (swapper_.joinable()) stopSwapping();
  }

  testing::TempDir base_;
  std::string ws_, outside_;
  ToolPtr writer_, editor_, mover_, reader_;
  Context ctx_;
  std::thread swapper_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
};

TEST_F(WriteRaceTest, WriteFileNeverLandsOutside) {
  startSwapping();
  int wrote = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "pwn" + std::to_string(i) + ".txt";
    Result<std::string> r = writer_->Execute(ctx_, "{\"path\":" + raceQuoted("d/" + name) + ",\"content\":\"owned\"}");
    if (!r.ok()) continue;
    ++wrote;
    // The tool names the file it really wrote, and that file is inside.
    EXPECT_EQ(*r, "wrote 5 bytes to " + ws_ + "/real/" + name);
    EXPECT_TRUE(fs::exists(ws_ + "/real/" + name)) << name;
  }
  stopSwapping();
  EXPECT_EQ(treeSnapshot(outside_), (std::map<std::string, std::string>{}));
  // Nothing stray inside either: only the files reported as written.
  EXPECT_EQ(static_cast<int>(treeSnapshot(ws_ + "/real").size()), wrote);
}

TEST_F(WriteRaceTest, EditAndMoveNeverTouchOutside) {
  fs::create_directories(ws_ + "/moved");
  base_.WriteFile("ws/real/f.txt", "v\n");
  base_.WriteFile("outside/f.txt", "v\n");
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    base_.WriteFile("ws/real/m" + n + ".txt", "inside\n");
    base_.WriteFile("outside/m" + n + ".txt", "outside\n");
    base_.WriteFile("ws/s" + n + ".txt", "source\n");
  }
  const std::map<std::string, std::string> before = treeSnapshot(outside_);
  startSwapping();
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(reader_->Execute(ctx_, "{\"path\":" + raceQuoted(ws_ + "/real/f.txt") + "}").ok());
    Result<std::string> edited =
        editor_->Execute(ctx_, "{\"path\":\"d/f.txt\",\"old_string\":\"v\",\"new_string\":\"v\"}");
    if (edited.ok()) {
      EXPECT_TRUE(HasPrefix(*edited, "edited " + ws_ + "/real/f.txt\n")) << *edited;
    }
    // The source through the link: only the inside file may go.
    Result<std::string> out = mover_->Execute(ctx_, "{\"source_path\":" + raceQuoted("d/m" + n + ".txt") +
                                                        ",\"destination_path\":" + raceQuoted("moved/" + n) + "}");
    if (out.ok()) {
      EXPECT_EQ(base_.ReadFile("ws/moved/" + n), "inside\n");
    }
    // The destination through the link: only an inside name may appear.
    (void)mover_->Execute(ctx_, "{\"source_path\":" + raceQuoted("s" + n + ".txt") +
                                    ",\"destination_path\":" + raceQuoted("d/t" + n + ".txt") + "}");
  }
  stopSwapping();
  EXPECT_EQ(treeSnapshot(outside_), before);
}

}  // namespace
}  // namespace tw::tool::builtin

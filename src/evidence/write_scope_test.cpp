#include "evidence/write_scope.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace tw::evidence {
namespace {

// Sets TMPDIR for the life of the object.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    if (const char* t = std::getenv("TMPDIR")) old_ = t;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A directory below the current one (never under a default scratch root),
// removed at the end.
class LocalDir {
 public:
  LocalDir() {
    std::string tmpl = (std::filesystem::current_path() / "write-scope-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
    path_ = std::filesystem::canonical(path_).string();
  }
  ~LocalDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

TEST(WriteScopeTest, LexicalRules) {
  LocalDir tmp;
  std::string ws = tmp.Join("ws");
  std::filesystem::create_directories(ws);
  ScopedTmpdir env(tmp.Join("scratch") + "/");

  EXPECT_EQ(DefaultScratchRoots(), (std::vector<std::string>{tmp.Join("scratch"), "/tmp", "/private/tmp"}));
  EXPECT_EQ(ClassifyWriteScope("  ", ws), WriteScope::kWorkspace);
  EXPECT_EQ(ClassifyWriteScope("a/b", ""), WriteScope::kWorkspace);
  EXPECT_EQ(ClassifyWriteScope("src/a.go", ws), WriteScope::kWorkspace);
  EXPECT_EQ(ClassifyWriteScope(ws + "/x", ws), WriteScope::kWorkspace);
  EXPECT_EQ(ClassifyWriteScope("/etc/hosts", ws), WriteScope::kOutside);
  EXPECT_EQ(ClassifyWriteScope("/tmpfoo/x", ws), WriteScope::kOutside);
  EXPECT_EQ(ClassifyWriteScope("/tmp/tw-new/dir/f", ws), WriteScope::kScratch);
  std::filesystem::create_directories(tmp.Join("extra"));
  EXPECT_EQ(ClassifyWriteScope(tmp.Join("extra") + "/f", "/nowhere", {" ", tmp.Join("EXTRA"), tmp.Join("extra")}),
            WriteScope::kOutside);
  EXPECT_EQ(ClassifyWriteScope(tmp.Join("extra") + "/f", "/nowhere", {tmp.Join("extra")}), WriteScope::kScratch);
  EXPECT_EQ(ScopeName(WriteScope::kOutside), "outside");
  EXPECT_EQ(ScopeName(static_cast<WriteScope>(9)), "workspace");
}

TEST(WriteScopeTest, SymlinkedTemporaryDirectory) {
  LocalDir tmp;
  std::string real = tmp.Join("real-tmp");
  std::string link = tmp.Join("tmp-link");
  std::filesystem::create_directories(real + "/ws");
  std::filesystem::create_directories(tmp.Join("home"));
  std::filesystem::create_directory_symlink(real, link);
  ScopedTmpdir env(link);

  // Either spelling of the temporary directory is scratch.
  EXPECT_EQ(ClassifyWriteScope(link + "/f", "/nowhere", {}), WriteScope::kScratch);
  EXPECT_EQ(ClassifyWriteScope(real + "/f", "/nowhere", {real}), WriteScope::kScratch);
  // A sibling whose name merely begins with the root's name is outside.
  EXPECT_EQ(ClassifyWriteScope(link + "x/f", "/nowhere", {}), WriteScope::kOutside);
  // A workspace under the temporary directory reached through the other spelling.
  EXPECT_EQ(ClassifyWriteScope(link + "/ws/a", real + "/ws"), WriteScope::kWorkspace);
  // A file that does not exist yet resolves through its longest existing prefix.
  EXPECT_EQ(ClassifyWriteScope(link + "/new/dir/f", "/nowhere", {}), WriteScope::kScratch);
  // A link under scratch that leads elsewhere is outside.
  std::filesystem::create_directory_symlink(tmp.Join("home"), real + "/to-home");
  EXPECT_EQ(ClassifyWriteScope(link + "/to-home/f", "/nowhere", {}), WriteScope::kOutside);
}

TEST(WriteScopeTest, DeliveryMutation) {
  LocalDir tmp;
  ScopedTmpdir env(tmp.Join("scratch"));
  std::string ws = tmp.Join("ws");
  std::filesystem::create_directories(ws);
  std::string s = tmp.Join("scratch") + "/a";
  auto rec = [](bool ok, std::vector<std::string> paths) {
    Receipt r;
    r.success = ok;
    r.write = true;
    r.paths = std::move(paths);
    return r;
  };
  EXPECT_TRUE(IsDeliveryMutation(ws, {}, rec(true, {})));
  EXPECT_FALSE(IsDeliveryMutation(ws, {}, rec(true, {s})));
  EXPECT_TRUE(IsDeliveryMutation(ws, {}, rec(true, {"a.go", s})));
  EXPECT_TRUE(IsDeliveryMutation(ws, {}, rec(true, {"/etc/x"})));
  EXPECT_FALSE(IsDeliveryMutation(ws, {}, rec(false, {"a.go"})));
  Receipt stamped = rec(true, {"a.go"});
  stamped.delivery_scope = WriteScope::kScratch;
  EXPECT_FALSE(IsDeliveryMutation(ws, {}, stamped));
  Receipt read = rec(true, {"a.go"});
  read.write = false;
  EXPECT_FALSE(IsDeliveryMutation(ws, {}, read));
}

}  // namespace
}  // namespace tw::evidence

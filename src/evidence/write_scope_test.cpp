/*
 * Checks scope classification against real directories and symbolic links, and the receipt rule
 * built on it. Each test makes a LocalDir away from /tmp, since anything below /tmp would count as
 * scratch by default and spoil the other cases, then points TMPDIR at a place inside it.
 */
#include "evidence/write_scope.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "testing/scoped_env.h"

namespace tw::evidence {
namespace {

// Sets TMPDIR for the life of the object.
class ScopedTmpdir : public tw::testing::ScopedEnv {
 public:
  explicit ScopedTmpdir(const std::string& dir) : ScopedEnv("TMPDIR", dir) {}
};

// A new directory outside the default scratch roots, removed at the end:
// below the current one, or (for a checkout under /tmp) below the home or
// /var/tmp.
class LocalDir {
 public:
  LocalDir() {
    std::vector<std::filesystem::path> bases = {std::filesystem::current_path()};
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0) bases.emplace_back(home);
    bases.emplace_back("/var/tmp");
    for (const std::filesystem::path& base : bases) {
      std::error_code ec;
      // Links are resolved first, so a base that leads into /tmp only through a link is recognised
      // and skipped.
      std::string real = std::filesystem::canonical(base, ec).string();
      if (ec || underScratch(real)) continue;
      std::string tmpl = real + "/write-scope-XXXXXX";
      // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
      // buffer; on failure the next base is tried.
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      path_ = tmpl;
      break;
    }
    EXPECT_FALSE(path_.empty()) << "no writable directory outside /tmp";
  }
  ~LocalDir() {
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  static bool underScratch(const std::string& p) {
    for (std::string_view root : {"/tmp", "/private/tmp"}) {
      // The added slash keeps /tmpfoo from counting as part of /tmp.
      if (p == root || p.rfind(std::string(root) + "/", 0) == 0) return true;
    }
    return false;
  }

  std::string path_;
};

TEST(WriteScopeTest, LexicalRules) {
  LocalDir tmp;
  std::string ws = tmp.Join("ws");
  std::filesystem::create_directories(ws);
  // The trailing slash must be gone from the expected roots below. Being declared after tmp, env
  // is destroyed first, while the directory still exists.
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
  // The blank entry is dropped, and EXTRA hides the later extra as a duplicate that differs only
  // in case. Containment does respect case, so no root is left that holds the path.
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
  // TMPDIR holds the link's spelling and the first check is on the text alone, so the real
  // spelling must be passed as an extra root.
  EXPECT_EQ(ClassifyWriteScope(real + "/f", "/nowhere", {real}), WriteScope::kScratch);
  // A sibling whose name merely begins with the root's name is outside.
  EXPECT_EQ(ClassifyWriteScope(link + "x/f", "/nowhere", {}), WriteScope::kOutside);
  // A workspace under the temporary directory reached through the other spelling.
  EXPECT_EQ(ClassifyWriteScope(link + "/ws/a", real + "/ws"), WriteScope::kWorkspace);
  // A file that does not exist yet resolves through its longest existing prefix.
  EXPECT_EQ(ClassifyWriteScope(link + "/new/dir/f", "/nowhere", {}), WriteScope::kScratch);
  // A link under scratch that leads elsewhere is outside.
  std::filesystem::create_directory_symlink(tmp.Join("home"), real + "/to-home");
  // The text lies under the scratch root, but the link resolves to home, which is in no scratch
  // root.
  EXPECT_EQ(ClassifyWriteScope(link + "/to-home/f", "/nowhere", {}), WriteScope::kOutside);
}

TEST(WriteScopeTest, DeliveryMutation) {
  LocalDir tmp;
  ScopedTmpdir env(tmp.Join("scratch"));
  std::string ws = tmp.Join("ws");
  std::filesystem::create_directories(ws);
  // The scratch directory is never created; both it and the file resolve through their existing
  // parent, so containment still holds.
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
  // The stamp decides before the paths are looked at; a.go alone would count as workspace.
  stamped.delivery_scope = WriteScope::kScratch;
  EXPECT_FALSE(IsDeliveryMutation(ws, {}, stamped));
  Receipt read = rec(true, {"a.go"});
  read.write = false;
  EXPECT_FALSE(IsDeliveryMutation(ws, {}, read));
}

}  // namespace
}  // namespace tw::evidence

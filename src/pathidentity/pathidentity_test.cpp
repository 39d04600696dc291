/*
 * Runs Resolve, ResolvePhysical, Same and Matcher against a real directory tree that is built
 * under /tmp for each test and removed afterwards. The tests use the system volume, except those
 * on case folding and decomposition, which pass a fake volume with fixed answers so that other
 * platforms' name rules run over ordinary Linux paths. Failures are checked through both the
 * message text and the IdentityError payload. Expected paths are built from the fixture's
 * directory, which must itself be free of links or the physical forms would not match.
 */
#include "pathidentity/pathidentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tw::pathidentity {
namespace {

namespace fs = std::filesystem;

// A volume of another platform, for the folding rules Linux volumes never use.
class FakeVolume : public Volume {
 public:
  // A non-zero case_errno makes CaseSensitive fail with that errno, whatever `sensitive` says;
  // TypeName succeeds either way.
  FakeVolume(std::string type, bool sensitive, int case_errno = 0)
      : type_(std::move(type)), sensitive_(sensitive), case_errno_(case_errno) {}
  Result<std::string> TypeName(const std::string&) override { return type_; }
  Result<bool> CaseSensitive(const std::string& dir) override {
    if (case_errno_ != 0) return ErrnoError("pathconf", dir, case_errno_);
    return sensitive_;
  }

 private:
  std::string type_;
  bool sensitive_;
  int case_errno_;
};

// Each test starts with real/file, an empty real/sub, and link pointing to real, so link/file and
// real/file are two spellings of one file.
class PathIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a mutable buffer and not a literal.
    std::string tmpl = "/tmp/pathid-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    ASSERT_NE(made, nullptr);
    char real[PATH_MAX];
    // The temporary directory may lie behind a link, as /tmp does on macOS; resolving it here lets
    // dir_ serve as the prefix of expected physical paths.
    ASSERT_NE(::realpath(made, real), nullptr);
    dir_ = real;
    fs::create_directories(dir_ + "/real/sub");
    // The temporary stream is closed at the end of the statement, so the byte is on file before
    // any test looks.
    std::ofstream(dir_ + "/real/file") << "x";
    fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

// EXPECT_NE records a missing payload without stopping the test. The static fallback then keeps
// the returned reference valid, and the caller's comparisons run against empty strings.
const IdentityError& Payload(const Error& err) {
  const IdentityError* p = As<IdentityError>(err);
  EXPECT_NE(p, nullptr) << err.Message();
  static const IdentityError empty;
  return p ? *p : empty;
}

TEST_F(PathIdentityTest, InputErrors) {
  auto blank = Resolve("   ", "/", true);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "resolve path identity (input, invalid): path is empty");
  EXPECT_EQ(Payload(blank.error()).kind, kKindInvalid);
  EXPECT_EQ(Payload(blank.error()).stage, kStageInput);

  // The payload carries the cleaned path, so "a/./b" is reported as "a/b" even though resolution
  // stops for lack of a base.
  auto relative = Resolve("a/./b", "", true);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().Message(),
            "resolve path identity (input, invalid): relative path requires an absolute base directory");
  EXPECT_EQ(Payload(relative.error()).path, "a/b");
}

TEST_F(PathIdentityTest, MissingElementsKeptBelowResolvedLink) {
  // The blanks around the path must be trimmed. Only link exists, so it becomes real and the
  // missing x/y/z is appended unchanged.
  auto id = Resolve(" " + dir_ + "/link/x/y/z ", "", true);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(id->access_path, dir_ + "/link/x/y/z");
  EXPECT_EQ(id->physical_path, dir_ + "/real/x/y/z");
  EXPECT_EQ(id->key, dir_ + "/real/x/y/z");

  // The access path drops "link/.." lexically and keeps the remaining link; only the physical path
  // replaces it with real.
  auto rel = Resolve("link/../link/file", dir_, true);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->access_path, dir_ + "/link/file");
  EXPECT_EQ(rel->physical_path, dir_ + "/real/file");
}

TEST_F(PathIdentityTest, FollowFinalDecidesAboutALinkAtTheEnd) {
  // Same input, two answers: without following, the link's own name stays last; with following,
  // its target takes its place.
  auto kept = Resolve(dir_ + "/link", "", false);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->physical_path, dir_ + "/link");
  auto followed = Resolve(dir_ + "/link", "", true);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->physical_path, dir_ + "/real");
}

TEST_F(PathIdentityTest, ThePhysicalFormAloneIsResolvesOwn) {
  struct Case {
    std::string path, base;
    bool follow_final;
  };
  // Covers missing trailing elements, a relative path with a base, and a final link both kept and
  // followed, so the two functions must agree in each mode.
  const Case cases[] = {{dir_ + "/link/x/y", "", true},
                        {"link/../link/file", dir_, true},
                        {dir_ + "/link", "", false},
                        {dir_ + "/link", "", true}};
  for (const Case& c : cases) {
    auto id = Resolve(c.path, c.base, c.follow_final);
    auto physical = ResolvePhysical(c.path, c.base, c.follow_final);
    ASSERT_TRUE(id.ok() && physical.ok()) << c.path;
    EXPECT_EQ(*physical, id->physical_path) << c.path;
  }
  auto relative = ResolvePhysical("a/b", "", true);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().Message(),
            "resolve path identity (input, invalid): relative path requires an absolute base directory");
}

TEST_F(PathIdentityTest, SpellingsOfOnePlaceAreTheSame) {
  // Pairs that both exist are settled by device and inode. Where one side is missing, as with
  // new/child or File, the keys decide, and relative spellings are taken from dir_.
  const std::string file = dir_ + "/real/file";
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {file, dir_ + "/link/file", true},  {file, dir_ + "/./real/sub/../file", true},
      {"real/file", file, true},          {"link/new/child", dir_ + "/real/new/child", true},  // does not exist yet
      {dir_ + "/real/File", file, false},  // exact case on Linux volumes
      {dir_ + "/real/sub", file, false},
  };
  for (const auto& c : cases) {
    auto same = Same(c.a, c.b, dir_, true);
    ASSERT_TRUE(same.ok()) << same.error().Message();
    EXPECT_EQ(*same, c.same) << c.a << " vs " << c.b;
  }

  // Hard links are one file although their keys differ.
  ASSERT_EQ(::link(file.c_str(), (dir_ + "/hard").c_str()), 0);
  // follow_final is off here, which changes nothing: a hard link is no symbolic link, and both
  // names carry the same inode.
  EXPECT_THAT(Same(file, dir_ + "/hard", "", false).value_or(false), true);
}

TEST_F(PathIdentityTest, VolumeFoldingOnFakeVolumes) {
  // The first spelling has é as one code point, the second a plain letter followed by the
  // combining accent U+0301, in upper case. They match only if a volume both decomposes and
  // ignores case.
  const std::string composed = dir_ + "/real/Caf\u00e9 Notes";
  const std::string decomposed_upper = dir_ + "/real/CAFE\u0301 NOTES";

  // The matcher is given a pointer, so the volume is declared first and outlives it.
  FakeVolume apfs_insensitive("apfs", /*sensitive=*/false);
  Matcher insensitive(dir_, true, &apfs_insensitive);
  EXPECT_EQ(insensitive.Same(composed, decomposed_upper).value_or(false), true);
  auto key = Resolve(composed, "", true, apfs_insensitive);
  ASSERT_TRUE(key.ok());
  // The whole path is folded, not just the last name, and mkdtemp's suffix may hold capitals;
  // hence ToLower on dir_.
  EXPECT_EQ(key->key, ToLower(dir_) + "/real/cafe\u0301 notes");

  FakeVolume apfs_sensitive("apfs", /*sensitive=*/true);
  Matcher sensitive(dir_, true, &apfs_sensitive);
  // The fallback is the opposite of the expected value, so an error fails the test instead of
  // passing as "different".
  EXPECT_EQ(sensitive.Same(composed, decomposed_upper).value_or(true), false);
  // Letter case agrees here, leaving decomposition as the only difference, and that applies on
  // case-sensitive APFS too.
  EXPECT_EQ(sensitive.Same(composed, dir_ + "/real/Cafe\u0301 Notes").value_or(false), true);

  // Case folding without decomposition on other insensitive volumes.
  FakeVolume fat("msdos", false);
  EXPECT_EQ(Resolve(composed, "", true, fat)->key, ToLower(dir_) + "/real/caf\u00e9 notes");

  // An unsupported query means case-sensitive; another failure fails.
  FakeVolume unsupported("apfs", false, ENOTSUP);
  // The path is already decomposed, so with case kept the key equals the input, although the fake
  // was built as insensitive.
  EXPECT_EQ(Resolve(decomposed_upper, "", true, unsupported)->key, decomposed_upper);
  FakeVolume broken("apfs", false, EIO);
  auto failed = Resolve(composed, "", true, broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Payload(failed.error()).stage, kStageCompare);
  EXPECT_EQ(Payload(failed.error()).kind, kKindUnknown);
}

TEST_F(PathIdentityTest, LinkCycleIsALinkLoop) {
  // Each link names the other, so following either one never reaches a real place.
  fs::create_symlink(dir_ + "/loop2", dir_ + "/loop1");
  fs::create_symlink(dir_ + "/loop1", dir_ + "/loop2");
  // The child case shows that a loop in a parent element fails too, and is not taken for a missing
  // tail that can be kept.
  for (const std::string& p : {dir_ + "/loop1", dir_ + "/loop1/child"}) {
    auto id = Resolve(p, "", true);
    ASSERT_FALSE(id.ok()) << p;
    EXPECT_EQ(Payload(id.error()).kind, kKindLinkLoop) << id.error().Message();
    EXPECT_EQ(Payload(id.error()).stage, kStagePhysical);
    EXPECT_THAT(id.error().Message(), ::testing::StartsWith("resolve path identity (physical, link_loop): "));
  }
}

TEST_F(PathIdentityTest, DanglingLinkIsUnavailableAndMatchesNotExist) {
  // A plain missing name is kept in the physical path, but a followed link whose target is missing
  // is a failure.
  fs::create_symlink(dir_ + "/gone", dir_ + "/dangling");
  auto id = Resolve(dir_ + "/dangling", "", true);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(Payload(id.error()).kind, kKindUnavailable);
  EXPECT_TRUE(Is(id.error(), kErrNotExist));
  // Not following the final link, the link itself is the place.
  EXPECT_TRUE(Resolve(dir_ + "/dangling", "", false).ok());
}

}  // namespace
}  // namespace tw::pathidentity

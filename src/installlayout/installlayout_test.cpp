/*
 * Pins the exact error texts and path answers of the install layout package, first on literal JSON
 * and version names, then on real directory trees in a temporary directory. The fixture writes a
 * fake desktop binary for a version and a current.json that selects one. A version has to be
 * installed before a read of the pointer can succeed, because the pointer is checked against the
 * directories on disk. Steps inside a fixture test depend on order, since later expectations reuse
 * the tree that earlier ones left.
 */
#include "installlayout/installlayout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_home.h"

namespace tw::installlayout {
namespace {

namespace fs = std::filesystem;

constexpr char kPointer[] = R"({"schemaVersion":1,"activeVersion":"v1.2.3","activeDir":"versions/v1.2.3"})";

TEST(InstallLayoutTest, DecodeIsStrict) {
  // White space after the object is accepted; the first row below shows that a second object is
  // not.
  ASSERT_TRUE(DecodeCurrent(std::string(kPointer) + " \n").ok());
  struct Case {
    std::string text;
    std::string want;
  };
  // Each row breaks one rule and is otherwise valid. The directory is compared as text and not
  // normalised, so a trailing slash or a leading "./" fails. The "../" row gets the traversal
  // message and not the mismatch one, so that check has to come first.
  const Case cases[] = {
      {std::string(kPointer) + kPointer, "installlayout: decode current.json: trailing JSON value"},
      {R"({"schemaVersion":1,"activeVersion":"v1.2.3","activeDir":"versions/v1.2.3","x":1})",
       "installlayout: decode current.json: json: unknown field \"x\""},
      {R"({"schemaVersion":2,"activeVersion":"v1.2.3","activeDir":"versions/v1.2.3"})",
       "installlayout: current.json schema 2 is unsupported"},
      {R"({"schemaVersion":1,"activeVersion":"v1.2.3","activeDir":"versions/v1.2.3/"})",
       "installlayout: activeDir \"versions/v1.2.3/\" must equal \"versions/v1.2.3\""},
      {R"({"schemaVersion":1,"activeVersion":"v1.2.3","activeDir":"./versions/v1.2.3"})",
       "installlayout: activeDir \"./versions/v1.2.3\" must equal \"versions/v1.2.3\""},
      {R"({"schemaVersion":1,"activeVersion":"v1.2.3","activeDir":"../v1.2.3"})",
       "installlayout: activeDir must not contain path traversal"},
  };
  for (const Case& c : cases) {
    Result<CurrentPointer> p = DecodeCurrent(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(InstallLayoutTest, VersionNames) {
  for (const char* ok : {"v1.2", "v1.2.3.4-beta.1", " v10.0.1 "}) EXPECT_FALSE(ValidateVersionName(ok)) << ok;
  // One number after the v is too few and five are too many; an empty pre-release part and a slash
  // fail as well.
  for (const char* bad : {"1.2.3", "v1", "v1.2.3.4.5", "v1.2-a..b", "v1.2/x"}) {
    EXPECT_EQ(ValidateVersionName(bad).Message(),
              "installlayout: activeVersion \"" + std::string(bad) + "\" is invalid");
  }
  EXPECT_EQ(ValidateVersionName(" ").Message(), "installlayout: activeVersion is empty");
}

class InstallRootTest : public ::testing::Test {
 protected:
  void Install(const std::string& version) {
    dir_.WriteFile("root/versions/" + version + "/tarnwick-desktop", "bin", 0755);
  }
  // Writes the pointer without looking for the version, so a test can point at a directory it has
  // replaced by a link.
  void Point(const std::string& version) {
    dir_.WriteFile("root/current.json", R"({"schemaVersion":1,"activeVersion":")" + version +
                                            R"(","activeDir":"versions/)" + version + "\"}");
  }
  std::string Root() { return dir_.Join("root"); }
  tw::testing::TempDir dir_;
};

TEST_F(InstallRootTest, ActiveVersionAndRelaunch) {
  Install("v2.0");
  Install("v3.0");
  Point("v3.0");
  EXPECT_EQ(*ResolveInstallRoot(dir_.Join("root/versions/v2.0/tarnwick-desktop")), Root());
  EXPECT_FALSE(*IsActiveDesktopExecutable(dir_.Join("root/versions/v2.0/tarnwick-desktop")));
  EXPECT_TRUE(*IsActiveDesktopExecutable(dir_.Join("root/versions/v3.0/tarnwick-desktop")));
  // No launcher exists yet, so relaunching falls back to the active version's desktop binary.
  EXPECT_EQ(*StableRelaunchPath(Root()), dir_.Join("root/versions/v3.0/tarnwick-desktop"));
  dir_.WriteFile("root/tarnwick-launcher", "launcher", 0755);
  EXPECT_EQ(*StableRelaunchPath(Root()), dir_.Join("root/tarnwick-launcher"));

  dir_.WriteFile("loose/tarnwick-desktop", "bin", 0755);
  EXPECT_TRUE(*IsActiveDesktopExecutable(dir_.Join("loose/tarnwick-desktop")));
  // A launcher that is a symlink does not count, so the desktop binary beside it is still chosen.
  fs::create_symlink(dir_.Join("loose/tarnwick-desktop"), dir_.Join("loose/tarnwick-launcher"));
  EXPECT_EQ(*StableRelaunchPath(dir_.Join("loose")), dir_.Join("loose/tarnwick-desktop"));
  EXPECT_EQ(StableRelaunchPath(dir_.Join("root/versions")).error().Message(),
            "installlayout: no stable relaunch path under " + dir_.Join("root/versions"));
}

TEST_F(InstallRootTest, LinksAreRefused) {
  Install("v1.0");
  fs::rename(dir_.Join("root/versions/v1.0"), dir_.Join("real-v1.0"));
  fs::create_directory_symlink(dir_.Join("real-v1.0"), dir_.Join("root/versions/v1.0"));
  Point("v1.0");
  EXPECT_EQ(ReadCurrent(Root()).error().Message(), "installlayout: active version path is not a real directory");

  // Moves the link one level up: v1.0 is a real directory again, but the versions directory
  // holding it is now a link.
  fs::remove(dir_.Join("root/versions/v1.0"));
  fs::rename(dir_.Join("root/versions"), dir_.Join("real-versions"));
  fs::rename(dir_.Join("real-v1.0"), dir_.Join("real-versions/v1.0"));
  fs::create_directory_symlink(dir_.Join("real-versions"), dir_.Join("root/versions"));
  EXPECT_EQ(ReadCurrent(Root()).error().Message(), "installlayout: symlink component \"versions\" is not allowed");

  // The versions link is still in place here, so the message also shows that the root itself is
  // checked first.
  fs::create_directory_symlink(Root(), dir_.Join("alias"));
  EXPECT_EQ(ReadCurrent(dir_.Join("alias")).error().Message(), "installlayout: install root must be a real directory");
  EXPECT_EQ(ShellExecutableNameFor("windows"), "Tarnwick.exe");
  EXPECT_EQ(ShellExecutableNameFor("darwin"), "Tarnwick");
}

}  // namespace
}  // namespace tw::installlayout

/*
 * Tests the clipboard functions in three settings: a private X server with the real xclip and
 * xsel, a private tmux server, and a folder of stub scripts that serves as the whole PATH. The X
 * tests share one Xvfb process, started once for the suite, and are skipped when no display number
 * was obtained. Changes to the environment mostly go through ScopedEnv, which puts the old value
 * back at the end of its scope. The time limit is global to the process, so the stub fixture
 * restores it after each test.
 */
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proc/command.h"
#include "testing/wait.h"

namespace tw::clipboard {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer getenv returned. The name
    // is kept as a bare pointer and must outlive the object, as a string literal does.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      // A variable that did not exist before is removed, not left behind as an empty string.
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An X server of our own (Xvfb picks a free display and tells us which).
class ClipboardX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (proc::LookPath("Xvfb").ok() == false || proc::LookPath("xclip").ok() == false ||
        proc::LookPath("xsel").ok() == false) {
      // Leaves display_ empty, which makes SetUp skip each test instead of failing the suite.
      return;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    server_ = new proc::Cmd(proc::Command("Xvfb", {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "64x64x24"}));
    server_->inherit_fd = fds[1];
    // A session of its own lets TearDownTestSuite signal the server's whole group; the death
    // signal covers a test process that ends without reaching the teardown.
    server_->new_session = true;
    server_->parent_death_signal = SIGKILL;
    ASSERT_FALSE(server_->Start()) << "start Xvfb";
    // The parent must drop its write end, or the read loop below would never see end of file if
    // Xvfb exits without writing a number. A reply of "99\n" becomes the display ":99".
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb told no display";
    display_ = ":" + number;
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      server_->process().SignalGroup(SIGTERM);
      server_->Wait();
      delete server_;
      server_ = nullptr;
    }
  }
  void SetUp() override {
    if (display_.empty()) GTEST_SKIP() << "Xvfb, xclip or xsel missing (scripts/setup installs them)";
    // Held in the fixture, so DISPLAY goes back to its old value when the test object is
    // destroyed.
    display_env_.emplace("DISPLAY", display_);
    // The Wayland helpers are tried first, and this variable could lead them to the desktop of
    // whoever runs the tests.
    unsetenv("WAYLAND_DISPLAY");
  }
  // Puts `input` into a selection with xclip ("-i" after `args`) and waits
  // until the selection serves it: xclip serves it from a child of its own,
  // which takes the selection a moment after the command has returned.
  static void Feed(std::vector<std::string> args, const std::string& input) {
    // Works on a copy, since the original arguments are needed again with "-o" to poll the same
    // selection and type.
    std::vector<std::string> in = args;
    in.push_back("-i");
    proc::Cmd cmd = proc::Command("xclip", std::move(in));
    cmd.stdin_from = proc::InputSpec::Data(input);
    cmd.wait_delay = std::chrono::milliseconds(500);
    ASSERT_FALSE(cmd.Run()) << "xclip";
    args.push_back("-o");
    EXPECT_TRUE(testing::Eventually([&] {
      proc::Cmd out = proc::Command("xclip", args);
      out.wait_delay = std::chrono::milliseconds(500);
      Result<std::string> got = out.Output();
      return got.ok() && *got == input;
    }));
  }

  static inline proc::Cmd* server_ = nullptr;
  static inline std::string display_;
  std::optional<ScopedEnv> display_env_;
};

TEST_F(ClipboardX, TextAndImageReadBack) {
  ASSERT_FALSE(WriteText("hello ✓ clipboard"));
  auto text = ReadText();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "hello ✓ clipboard");
  // Text only: no image.
  auto none = ReadImageToFile(::testing::TempDir());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), kErrNoImage)) << none.error().Message();

  // The bytes are copied and never decoded, so a PNG signature with 40 filler bytes is enough. Its
  // "\r\n" and "\x1a" would show up any text conversion on the way.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
  Feed({"-selection", "clipboard", "-t", "image/png"}, png);
  auto path = ReadImageToFile(::testing::TempDir());
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(readFile(*path), png);
  EXPECT_EQ(fs::path(*path).extension(), ".png");
  fs::remove(*path);
}

TEST_F(ClipboardX, PrimarySelectionForTheMiddleClick) {
  Feed({"-selection", "primary"}, "from primary");
  auto text = ReadPrimary();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "from primary");
  // The selection as xsel, the last helper, reads it.
  proc::Cmd xsel = proc::Command("xsel", {"--output", "--primary"});
  auto out = xsel.Output();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "from primary");
}

TEST(Clipboard, TmuxBufferInsideTmux) {
  if (!proc::LookPath("tmux").ok()) GTEST_SKIP() << "tmux missing";
  const std::string socket = ::testing::TempDir() + "tw-clip-tmux-" + std::to_string(getpid());
  auto tmux = [&](std::vector<std::string> args) {
    // The private socket and empty configuration keep the test away from a tmux server and
    // settings of the user.
    args.insert(args.begin(), {"-S", socket, "-f", "/dev/null"});
    proc::Cmd cmd = proc::Command("tmux", std::move(args));
    cmd.wait_delay = std::chrono::milliseconds(500);
    return cmd.Run();
  };
  ASSERT_FALSE(tmux({"new-session", "-d", "-s", "t"}));
  ASSERT_FALSE(tmux({"set-buffer", "buffered text"}));
  {
    // tmux takes the server's socket from the first field of TMUX, so the plain "tmux save-buffer
    // -" in ReadTmuxBuffer reaches the private server.
    ScopedEnv inside("TMUX", socket + ",1,0");
    auto text = ReadTmuxBuffer();
    // EXPECT rather than ASSERT, so that a failure still reaches the kill-server below.
    EXPECT_TRUE(text.ok()) << text.error().Message();
    if (text.ok()) {
      EXPECT_EQ(*text, "buffered text");
    }
  }
  tmux({"kill-server"});
  fs::remove(socket);
}

class ClipboardTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("tw-clip-tools-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetToolLimitForTest(kToolLimit);
    fs::remove_all(dir_);
  }
  void Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before anything runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path dir_;
};

// A helper that never answers fails the read within the limit instead of
// leaving the paste pending for good.
TEST_F(ClipboardTools, HungHelperIsEndedAtTheLimit) {
  // With exec the sleep replaces the shell, so ending the helper ends the sleep too. The path is
  // absolute because PATH will hold only the stub folder.
  Script("xclip", "exec /bin/sleep 60");
  ScopedEnv path("PATH", dir_.string());
  SetToolLimitForTest(std::chrono::milliseconds(300));
  auto r = ReadImageToFile(dir_.string());
  ASSERT_FALSE(r.ok());
  // wl-paste is not in the folder and is passed over; xclip then uses up its 300 ms, and the
  // message names it.
  EXPECT_EQ(r.error().Message(), "read clipboard image: xclip timed out after 300ms");
  auto t = ReadText();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "xclip timed out after 300ms");
}

TEST_F(ClipboardTools, NoHelperInstalled) {
  ScopedEnv path("PATH", dir_.string());
  EXPECT_EQ(WriteText("x").Message(), "no clipboard tool found (need wl-copy, xclip, or xsel)");
  EXPECT_EQ(ReadPrimary().error().Message(), "no primary selection tool found (need wl-paste, xclip, or xsel)");
  // Missing helpers count as offering no image, hence the sentinel and not a "no tool found" text.
  EXPECT_TRUE(Is(ReadImageToFile(dir_.string()).error(), kErrNoImage));
}

}  // namespace
}  // namespace tw::clipboard

// `tarnwick setup` on a pseudo-terminal as a user drives it: the language
// menu, the provider manager, the save question, a key typed without echo
// and the connection test against the scripted server.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "config/load.h"
#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

using testing::PtyTerminal;

constexpr std::string_view kTitleLine = "▌ Provider configuration  (↑/↓ · Enter · q to cancel; / to search)";

// The bytes a process has read so far ("rchar" of /proc/<pid>/io).
long long bytesRead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = -1;
  while (in >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SetupE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    config_ = home_.Join("home/.tarnwick/config.toml");
    env_file_ = home_.Join("home/.tarnwick/.env");
  }

  // tarnwick setup on a terminal; `shell` (when given) runs instead, with
  // $0 the program.
  void start(const std::string& shell = "", int rows = 24) {
    std::vector<std::string> env = PtyTerminal::DefaultEnv();
    PtyTerminal::SetEnv(env, "HOME", home_.home());
    PtyTerminal::SetEnv(env, "TARNWICK_HOME", home_.data_home());
    PtyTerminal::SetEnv(env, "TARNWICK_STATE_HOME", home_.state_home());
    PtyTerminal::SetEnv(env, "TARNWICK_CACHE_HOME", home_.cache_home());
    std::vector<std::string> argv = {TARNWICK_BIN, "setup"};
    if (!shell.empty()) argv = {"/bin/sh", "-c", shell, TARNWICK_BIN};
    auto term = PtyTerminal::Spawn(testing::PtyOptions{.argv = argv, .env = env, .rows = rows, .cwd = ws_});
    ASSERT_TRUE(term.ok()) << term.error().Message();
    t_ = std::move(*term);
    pid_ = t_->pid();
  }

  // A menu takes each read as one key: sends a key and waits until the
  // program has read it and the terminal's input queue is empty again.
  ::testing::AssertionResult press(std::string_view key) {
    long long before = bytesRead(pid_);
    if (Error err = t_->Key(key)) return ::testing::AssertionFailure() << err.Message();
    int fd = ::open(("/proc/" + std::to_string(pid_) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ::testing::AssertionFailure() << "open the program's input";
    bool taken = false;
    for (int i = 0; i < 60000 && !taken; ++i) {
      int pending = 0;
      long long now = bytesRead(pid_);
      if (now < 0 || (now > before && ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0)) {
        taken = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ::close(fd);
    if (!taken) return ::testing::AssertionFailure() << "the program did not read " << key;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult pressDown(int n) {
    for (int i = 0; i < n; ++i) {
      if (auto r = press("down"); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }

  // Waits for text the program writes after the output seen so far.
  size_t mark() const { return t_->RawOutput().size(); }
  ::testing::AssertionResult waitOutput(size_t from, std::string_view text) {
    return t_->WaitFrame(
        [&](const testing::TermScreen&) { return t_->RawOutput().find(text, from) != std::string::npos; },
        PtyTerminal::kDefaultTimeout, text);
  }
  // Through the language menu to the provider menu.
  void openManager() {
    ASSERT_TRUE(t_->WaitText("Language · 语言"));
    size_t m = mark();
    ASSERT_TRUE(press("enter"));
    ASSERT_TRUE(waitOutput(m, "Provider configuration"));
  }
  // Picks the item at index of the menu now open and waits for `next`.
  void choose(int index, std::string_view next) {
    ASSERT_TRUE(pressDown(index));
    size_t m = mark();
    ASSERT_TRUE(press("enter"));
    ASSERT_TRUE(waitOutput(m, next));
  }
  void answer(std::string_view text, std::string_view next) {
    size_t m = mark();
    ASSERT_FALSE(t_->Type(text));
    ASSERT_FALSE(t_->Key("enter"));
    ASSERT_TRUE(waitOutput(m, next));
  }
  int exitCode() {
    auto st = t_->WaitExit();
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(t_->CheckRestored());
    return st ? st->code : -1;
  }

  std::string config_, env_file_;
  std::unique_ptr<PtyTerminal> t_;
  pid_t pid_ = -1;
};

// Without a terminal setup writes the default file only where there is none.
TEST_F(SetupE2E, WithoutATerminal) {
  Outcome exists = Run({"setup"});
  EXPECT_EQ(exists.code, 1);
  EXPECT_EQ(exists.err, config_ + " already exists; not overwriting\n");
  Outcome fresh = Run({"setup", "fresh.toml"});
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(fresh.out.rfind("Wrote fresh.toml\nNext: ", 0), 0u) << fresh.out;
  EXPECT_TRUE(config::LoadForEditWithoutCredentialsReadOnlyStrict(JoinPath(ws_, "fresh.toml")).ok());
  Outcome flag = Run({"setup", "--force"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_EQ(flag.err.rfind("unknown setup flag \"--force\"\n\nusage: tarnwick setup [--local|-l] [path]\n", 0), 0u)
      << flag.err;
}

// One provider (acme): acme, Add OpenAI, Add Anthropic, Save and exit, Cancel.
constexpr int kSave = 3;
constexpr int kCancel = 4;

TEST_F(SetupE2E, QuitAndCancelWriteNothing) {
  const std::string before = slurp(config_);
  for (bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "q" : "Cancel");
    const std::string err = home_.Join(quit ? "err-q" : "err-cancel");
    start("exec \"$0\" setup 2>" + err);
    openManager();
    EXPECT_TRUE(t_->WaitText(kTitleLine));
    if (quit) {
      ASSERT_TRUE(press("q"));
    } else {
      ASSERT_TRUE(pressDown(kCancel));
      ASSERT_TRUE(press("enter"));
    }
    EXPECT_EQ(exitCode(), 1);
    EXPECT_EQ(slurp(err), quit ? "\nsetup cancelled.\n" : "");
    EXPECT_EQ(t_->Snapshot().Contains("setup cancelled."), !quit) << t_->Snapshot().Dump();
    EXPECT_EQ(slurp(config_), before);
    EXPECT_EQ(slurp(env_file_), "ACME_API_KEY=k\n");
  }
}

TEST_F(SetupE2E, OnlyNAtTheSaveQuestionGoesBack) {
  const std::string original = slurp(config_);
  for (const char* yes : {"", "y", "no"}) {
    SCOPED_TRACE(yes);
    home_.WriteFile("home/.tarnwick/config.toml", original, 0600);
    start();
    openManager();
    if (std::string(yes).empty()) {
      choose(kSave, "Save these changes? [Y/n]: ");
      answer("n", "Provider configuration");
    }
    choose(kSave, "Save these changes? [Y/n]: ");
    EXPECT_TRUE(t_->Screen().Contains("Pending changes:"));
    answer(yes, "Setup complete.");
    EXPECT_EQ(exitCode(), 0);
    EXPECT_TRUE(t_->Screen().Contains("✓ ~/.tarnwick/config.toml")) << t_->Screen().Dump();
    auto saved = config::LoadForEditWithoutCredentialsReadOnlyStrict(config_);
    ASSERT_TRUE(saved.ok()) << saved.error().Message();
    // The language chosen at the start is the one staged change.
    EXPECT_EQ((*saved)->language, "en");
    EXPECT_NE((*saved)->Provider("acme"), nullptr);
  }
}

TEST_F(SetupE2E, ATypedKeyIsNeverShownAndTheConnectionTestUsesIt) {
  const std::string key = "sk-typed-4f1c9e2a";
  server_.Enqueue([] {
    auto r = testing::JsonResponse(200, R"({"object":"list","data":[{"id":"m"},{"id":"m2"}]})");
    r.path = "/v1/models";
    return r;
  }());
  start();
  openManager();
  choose(0, "Manage acme");
  choose(1, "Enter new value for ACME_API_KEY: ");
  answer(key, "Provider configuration");
  EXPECT_TRUE(t_->WaitText("openai · 1 models · key set · default")) << t_->Screen().Dump();
  choose(0, "Manage acme");
  choose(2, "Select models to enable for acme");
  ASSERT_TRUE(press("space"));
  ASSERT_TRUE(press("down"));
  ASSERT_TRUE(press("space"));
  size_t m = mark();
  ASSERT_TRUE(press("enter"));
  ASSERT_TRUE(waitOutput(m, "Found 2 models for acme"));
  ASSERT_TRUE(waitOutput(m, "Provider configuration"));
  choose(kSave, "Save these changes? [Y/n]: ");
  EXPECT_TRUE(t_->Screen().Contains("  API keys updated: 1")) << t_->Screen().Dump();
  answer("y", "Setup complete.");
  EXPECT_EQ(exitCode(), 0);

  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].Header("authorization"), "Bearer " + key);
  auto saved = config::LoadForEditWithoutCredentialsReadOnlyStrict(config_);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  const config::ProviderEntry* acme = (*saved)->Provider("acme");
  ASSERT_NE(acme, nullptr);
  EXPECT_EQ(acme->models, (std::vector<std::string>{"m", "m2"}));
  // The only user of ACME_API_KEY in the user file: the key replaces its
  // value in place.
  EXPECT_EQ(acme->api_key_env, "ACME_API_KEY");
  EXPECT_EQ(slurp(env_file_), "ACME_API_KEY=" + key + "\n");
  EXPECT_EQ(t_->RawOutput().find(key), std::string::npos);
  for (const auto& f : fs::recursive_directory_iterator(home_.path())) {
    if (!f.is_regular_file() || f.path() == env_file_) continue;
    EXPECT_EQ(slurp(f.path().string()).find(key), std::string::npos) << f.path();
  }
}

TEST_F(SetupE2E, ThirtyEntriesOnTwentyFourRowsShowTwenty) {
  std::string file = "default_model = \"p01\"\n";
  for (int i = 1; i <= 26; ++i) {
    file += Sprintf("[[providers]]\nname = \"p%02d\"\nkind = \"openai\"\nbase_url = \"%s/v1\"\nmodels = [\"m\"]\n", i,
                    server_.url());
  }
  home_.WriteFile("home/.tarnwick/config.toml", file, 0600);
  start("", 24);
  openManager();
  ASSERT_TRUE(t_->WaitText("  ↓ 10 more below"));
  EXPECT_TRUE(t_->Screen().Contains("p20"));
  EXPECT_FALSE(t_->Screen().Contains("p21"));
  ASSERT_TRUE(pressDown(20));
  ASSERT_TRUE(t_->WaitText(" ❯ p21"));
  ASSERT_TRUE(t_->WaitText("  ↑ 1 more above"));
  ASSERT_TRUE(t_->WaitText("  ↓ 9 more below"));
  ASSERT_TRUE(press("q"));
  EXPECT_EQ(exitCode(), 1);
}

// A fatal signal while the menu holds the terminal in raw mode gives the
// terminal back: the shell's `stty -a` reads the same after as before.
TEST_F(SetupE2E, AFatalSignalWithTheMenuOpenLeavesSttyUnchanged) {
  const std::string before = home_.Join("stty-before"), after = home_.Join("stty-after");
  start("stty -a >" + before + "; \"$0\" setup; stty -a >" + after + "; echo finished");
  const pid_t shell = pid_;
  ASSERT_TRUE(t_->WaitText("Language · 语言"));
  std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
  pid_t child = -1;
  ASSERT_TRUE(children >> child);
  pid_ = child;
  size_t m = mark();
  ASSERT_TRUE(press("enter"));
  ASSERT_TRUE(waitOutput(m, "Provider configuration"));
  ASSERT_EQ(::kill(child, SIGSEGV), 0);
  ASSERT_TRUE(t_->WaitText("finished"));
  EXPECT_FALSE(slurp(before).empty());
  EXPECT_EQ(slurp(after), slurp(before));
}

}  // namespace
}  // namespace tw::e2e

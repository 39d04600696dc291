// `tarnwick setup` on a pseudo-terminal as a user drives it: the language
// menu, the provider manager, the save question, a key typed without echo
// and the connection test against the scripted server.

#include <fcntl.h>
#include <signal.h>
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
#include "testing/chat_screen.h"
#include "testing/pty_terminal.h"

namespace tw::e2e {
namespace {

using testing::PtyTerminal;

constexpr std::string_view kTitleLine = "▌ Provider configuration  (↑/↓ · Enter · q to cancel; / to search)";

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
    // The chat after setup would first ask for the statistics preference
    // (tested on its own).
    PtyTerminal::SetEnv(env, "DO_NOT_TRACK", "1");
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
    return t_->SendAndWaitRead([&] { return t_->Key(key); }, key, pid_);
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
  // An empty home gets the commented default user file, 0600.
  fs::remove(config_);
  Outcome first = Run({"setup"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out,
            "Wrote ~/.tarnwick/config.toml\nNext: set your API key (run `tarnwick setup` or export "
            "DEEPSEEK_API_KEY=...), then run `tarnwick run \"your task\"`.\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(fs::status(config_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  Outcome again = Run({"setup"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, config_ + " already exists; not overwriting\n");
  EXPECT_EQ(again.out, "");
  Outcome flag = Run({"setup", "--force"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_EQ(flag.err.rfind("unknown setup flag \"--force\"\n\nusage: tarnwick setup [--local|-l] [path]\n", 0), 0u)
      << flag.err;
  EXPECT_EQ(flag.out, "");
  Outcome help = Run({"setup", "--bogus", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: tarnwick setup", 0), 0u);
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
    // The frame that showed the question's bytes may predate them on the
    // screen: wait for one that shows the summary above it.
    EXPECT_TRUE(t_->WaitText("Pending changes:"));
    answer(yes, "Setup complete.");
    EXPECT_EQ(exitCode(), 0);
    EXPECT_TRUE(t_->WaitText("✓ ~/.tarnwick/config.toml"));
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
  // The model enabled now starts ticked.
  ASSERT_TRUE(t_->WaitText("[x] m"));
  EXPECT_TRUE(t_->Screen().Contains("[ ] m2")) << t_->Screen().Dump();
  ASSERT_TRUE(press("down"));
  ASSERT_TRUE(press("space"));
  size_t m = mark();
  ASSERT_TRUE(press("enter"));
  ASSERT_TRUE(waitOutput(m, "Found 2 models for acme"));
  ASSERT_TRUE(waitOutput(m, "Provider configuration"));
  // The default stayed enabled: nothing said about it.
  EXPECT_EQ(t_->RawOutput().find("Default model: ", m), std::string::npos);
  choose(kSave, "Save these changes? [Y/n]: ");
  EXPECT_TRUE(t_->WaitText("  API keys updated: 1"));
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

// Menus asked one after another leave one line each, not their frames; a
// refresh that drops the default model says where the default went.
TEST_F(SetupE2E, MenusDoNotPileUpAndARefreshSaysWhenTheDefaultMoves) {
  server_.Enqueue([] {
    auto r = testing::JsonResponse(200, R"({"object":"list","data":[{"id":"m"},{"id":"m2"}]})");
    r.path = "/v1/models";
    return r;
  }());
  start();
  openManager();
  for (int i = 0; i < 3; ++i) {
    choose(0, "Manage acme");
    choose(5, "Provider configuration");
  }
  choose(0, "Manage acme");
  choose(2, "Select models to enable for acme");
  ASSERT_TRUE(t_->WaitText("[x] m"));
  // m off, m2 on.
  ASSERT_TRUE(press("space"));
  ASSERT_TRUE(press("down"));
  ASSERT_TRUE(press("space"));
  size_t m = mark();
  ASSERT_TRUE(press("enter"));
  ASSERT_TRUE(waitOutput(m, "Found 2 models for acme"));
  ASSERT_TRUE(waitOutput(m, "Default model: acme/m2"));
  ASSERT_TRUE(waitOutput(m, "Provider configuration"));
  ASSERT_TRUE(t_->WaitText(kTitleLine));
  // One open menu on the screen, the earlier ones each one line.
  const testing::TermScreen screen = t_->Screen();
  int frames = 0, lines = 0;
  for (int r = 0; r < screen.rows(); ++r) {
    if (screen.Row(r).find("to search)") != std::string::npos) ++frames;
    if (screen.Row(r).starts_with("▌ Manage acme · ")) ++lines;
  }
  EXPECT_EQ(frames, 1) << screen.Dump();
  EXPECT_EQ(lines, 4) << screen.Dump();
  ASSERT_TRUE(press("q"));
  EXPECT_EQ(exitCode(), 1);
}

// A key entered for a new connection, with no variable named, is saved
// under a variable chosen on save: Edit provider offers no placeholder as
// its variable, and a name typed there is the one the key is saved under.
TEST_F(SetupE2E, EditProviderShowsTheKeyVariableTheKeyIsSavedUnder) {
  const std::string key = "sk-edit-5b2c81";
  start();
  openManager();
  choose(1, "Select add method");
  choose(0, "Enter Base URL: ");
  answer(server_.url() + "/v1", "Enter model name: ");
  answer("mm", "API Key variable name");
  answer("", "Enter API Key: ");
  size_t at = mark();
  ASSERT_FALSE(t_->Type(key));
  ASSERT_FALSE(t_->Key("enter"));
  ASSERT_TRUE(waitOutput(at, "Context window in tokens"));
  const std::string slug = "custom-127-0-0-1-" + std::to_string(server_.port());
  answer("", "Added custom model: " + slug + "/mm");
  ASSERT_TRUE(waitOutput(at, "Provider configuration"));
  choose(1, "Manage " + slug);
  choose(0, "Enter Base URL [");
  answer("", "Models (comma-separated) [mm]: ");
  at = mark();
  ASSERT_FALSE(t_->Key("enter"));
  ASSERT_TRUE(waitOutput(at, "API Key variable name (press Enter to let Tarnwick choose; not the model name): "));
  answer("MY_GW_KEY", "Provider configuration");
  choose(4, "Save these changes? [Y/n]: ");
  answer("y", "Setup complete.");
  EXPECT_EQ(exitCode(), 0);
  auto saved = config::LoadForEditWithoutCredentialsReadOnlyStrict(config_);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  const config::ProviderEntry* p = (*saved)->Provider(slug);
  ASSERT_NE(p, nullptr) << slurp(config_);
  EXPECT_EQ(p->api_key_env, "MY_GW_KEY");
  EXPECT_NE(slurp(env_file_).find("MY_GW_KEY=" + key + "\n"), std::string::npos) << slurp(env_file_);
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

// A newcomer: an empty home, `tarnwick setup` adds a connection by its URL,
// then the chat answers with the project's instructions in the request.
TEST_F(SetupE2E, NewcomerSetsUpAConnectionAndChats) {
  fs::remove(config_);
  fs::remove(env_file_);
  std::ofstream(JoinPath(ws_, "AGENTS.md")) << "Always answer in haiku.\n";
  const std::string key = "sk-newcomer-7d3a91";
  server_.Enqueue([] {
    auto r = testing::JsonResponse(200, R"({"object":"list","data":[{"id":"m2"},{"id":"m1"}]})");
    r.path = "/v1/models";
    return r;
  }());
  start();
  ASSERT_TRUE(t_->WaitText("Language · 语言"));
  EXPECT_TRUE(t_->Screen().Contains("English")) << t_->Screen().Dump();
  size_t at = mark();
  ASSERT_TRUE(press("enter"));
  ASSERT_TRUE(waitOutput(at, "Provider configuration"));
  // The two built-in connections without a key, then Add OpenAI-compatible,
  // Add Anthropic-compatible, Save and Cancel.
  choose(2, "Select add method");
  choose(1, "Enter Base URL: ");
  answer(server_.url() + "/v1", "API Key variable name");
  answer("", "Enter API Key: ");
  at = mark();
  ASSERT_FALSE(t_->Type(key));
  ASSERT_FALSE(t_->Key("enter"));
  ASSERT_TRUE(waitOutput(at, "Found 2 models for custom"));
  ASSERT_TRUE(waitOutput(at, "Select models to enable for custom"));
  ASSERT_TRUE(press("down"));
  ASSERT_TRUE(press("space"));
  at = mark();
  ASSERT_TRUE(press("enter"));
  ASSERT_TRUE(waitOutput(at, "Context window in tokens"));
  const std::string slug = "custom-127-0-0-1-" + std::to_string(server_.port());
  answer("", "Added custom model: " + slug + "/m2");
  ASSERT_TRUE(waitOutput(at, "Provider configuration"));
  choose(5, "Save these changes? [Y/n]: ");
  answer("y", "Setup complete.");
  EXPECT_EQ(exitCode(), 0);
  EXPECT_TRUE(t_->RawOutput().find("Try: ") != std::string::npos);

  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].Header("authorization"), "Bearer " + key);
  auto saved = config::LoadForEditWithoutCredentialsReadOnlyStrict(config_);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  const config::ProviderEntry* p = (*saved)->Provider(slug);
  ASSERT_NE(p, nullptr) << slurp(config_);
  EXPECT_EQ(p->models, (std::vector<std::string>{"m2"}));
  // A new key is stored under a private variable of its own.
  EXPECT_TRUE(p->api_key_env.starts_with("TARNWICK_CONNECTION_")) << p->api_key_env;
  EXPECT_EQ((*saved)->default_model, slug);
  EXPECT_EQ(slurp(env_file_), p->api_key_env + "=" + key + "\n");
  // The new file's commented block of the new connection says nothing of
  // the DeepSeek service.
  const std::string file = slurp(config_);
  const size_t block = file.find("name        = \"" + slug + "\"");
  ASSERT_NE(block, std::string::npos) << file;
  const std::string text = file.substr(block, file.find("[[", block) - block);
  EXPECT_NE(text.find("# max_output_tokens = 0 "), std::string::npos) << file;
  EXPECT_EQ(text.find("DeepSeek"), std::string::npos) << file;
  for (const std::string& f : {config_, env_file_}) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
  }
  EXPECT_EQ(t_->RawOutput().find(key), std::string::npos);
  for (const auto& f : fs::recursive_directory_iterator(home_.path())) {
    if (!f.is_regular_file() || f.path() == env_file_) continue;
    EXPECT_EQ(slurp(f.path().string()).find(key), std::string::npos) << f.path();
  }

  // The chat: one prompt, the answer streamed, Ctrl+C twice.
  server_.Enqueue(StreamResponse(Sse({Answer("Quiet keys at dusk"), "[DONE]"})));
  start("exec \"$0\"", 30);
  ASSERT_TRUE(t_->WaitText("\xe2\x80\xba"));
  ASSERT_FALSE(t_->Type("hello"));
  ASSERT_FALSE(t_->Key("enter"));
  ASSERT_TRUE(t_->WaitText("Quiet keys at dusk")) << t_->Screen().Dump();
  ASSERT_TRUE(server_.WaitForRequests(2));
  const std::string body = server_.requests()[1].body;
  EXPECT_EQ(server_.requests()[1].Header("authorization"), "Bearer " + key);
  auto v = json::Value::Parse(body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Str(*v, "model"), "m2");
  std::optional<json::Value> messages = v->Find("messages");
  ASSERT_TRUE(messages && messages->IsArray() && messages->size() > 0) << body;
  EXPECT_EQ(Str(messages->At(0), "role"), "system");
  EXPECT_NE(Str(messages->At(0), "content").find("Always answer in haiku."), std::string::npos);
  ASSERT_TRUE(t_->WaitFrame([](const testing::TermScreen& s) { return !testing::ChatWorking(s); },
                            PtyTerminal::kDefaultTimeout, "the idle chat"));
  ASSERT_FALSE(t_->Key("ctrl+c"));
  ASSERT_TRUE(t_->WaitText("press Ctrl+C again to quit"));
  ASSERT_FALSE(t_->Key("ctrl+c"));
  EXPECT_EQ(exitCode(), 0);
}

// A chat whose model is unknown re-runs the setup when there is no
// configuration file at all, and fails when there is one.
TEST_F(SetupE2E, AnUnknownModelWithoutConfigurationRerunsSetup) {
  start("exec \"$0\" --model bogus-model");
  EXPECT_EQ(exitCode(), 1);
  EXPECT_FALSE(t_->Snapshot().Contains("re-running setup")) << t_->Snapshot().Dump();

  fs::remove(config_);
  start("exec \"$0\" --model bogus-model");
  ASSERT_TRUE(t_->WaitText("Configured model is no longer available — re-running setup."));
  ASSERT_TRUE(t_->WaitText("Language · 语言"));
  ASSERT_TRUE(press("q"));
  EXPECT_EQ(exitCode(), 1);
  EXPECT_FALSE(fs::exists(config_));
}

}  // namespace
}  // namespace tw::e2e

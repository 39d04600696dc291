#include "cli/chat_start.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/environment.h"
#include "config/config.h"
#include "config/load.h"
#include "event/event.h"
#include "event/sink.h"
#include "notify/notify.h"
#include "telemetry/telemetry.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

constexpr const char* kPolicyEnv[] = {
    "DO_NOT_TRACK",   "TARNWICK_TELEMETRY", "CI",        "CONTINUOUS_INTEGRATION",
    "GITHUB_ACTIONS", "GITLAB_CI",          "BUILDKITE", "CIRCLECI",
    "JENKINS_URL",    "TEAMCITY_VERSION",   "TF_BUILD",  "TARNWICK_TELEMETRY_ENDPOINT"};

// A release version on a terminal, no opt-out and no CI: counting would be
// on, so an unset preference is asked for.
class ConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kPolicyEnv) {
      saved_.emplace_back(n, env::Lookup(n));
      (void)env::Unset(n);
    }
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) {
        (void)env::Set(n, *v);
      } else {
        (void)env::Unset(n);
      }
    }
  }
  struct outcome {
    bool started = false;
    std::string out, err, saved;
  };
  outcome Ask(const std::string& answers, config::Config* cfg = nullptr) {
    std::istringstream in(answers);
    std::ostringstream out, err;
    telemetryStartOptions o;
    o.version = "1.4.2";
    o.interactive = true;
    o.surface = "tui";
    o.session_mode = "fresh";
    outcome r;
    r.started = startCLITelemetryWithIO(in, out, err, cfg, o) != nullptr;
    r.out = out.str();
    r.err = err.str();
    if (std::filesystem::is_regular_file(home_.Join("home/.tarnwick/config.toml"))) {
      r.saved = home_.ReadFile("home/.tarnwick/config.toml");
    }
    return r;
  }
  testing::TempHome home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConsentTest, AnswersAreSavedAndOnlyYesStartsCounting) {
  struct row {
    std::string answers;
    std::string mode;
    int asked;  // how often the question was put
  };
  for (const row& r : {row{"\n", "auto", 1}, row{"", "auto", 1}, row{"  YES \n", "auto", 1}, row{"y/n\n", "auto", 1},
                       row{"maybe\nn\n", "off", 2}, row{"No\n", "off", 1}}) {
    SCOPED_TRACE(r.answers);
    std::filesystem::remove(home_.Join("home/.tarnwick/config.toml"));
    config::Config cfg = config::Default();
    outcome o = Ask(r.answers, &cfg);
    EXPECT_EQ(o.started, r.mode == "auto");
    EXPECT_EQ(o.out.rfind("Tarnwick can send anonymous, content-free CLI usage statistics", 0), 0u) << o.out;
    size_t asked = 0;
    for (size_t at = 0; (at = o.out.find("Allow anonymous CLI usage statistics? [Y/n]: ", at)) != std::string::npos;
         ++at) {
      ++asked;
    }
    EXPECT_EQ(asked, static_cast<size_t>(r.asked)) << o.out;
    EXPECT_EQ(o.out.find("Please answer y or n.") != std::string::npos, r.asked > 1) << o.out;
    EXPECT_NE(o.saved.find("cli_metrics = \"" + r.mode + "\""), std::string::npos) << o.saved;
    // The configuration in memory takes the answer too.
    EXPECT_TRUE(cfg.telemetry.cli_metrics == r.mode);
    EXPECT_TRUE(o.err.empty()) << o.err;
    // Once saved, nothing is asked again.
    Result<std::unique_ptr<config::Config>> loaded = config::LoadUserConfigReadOnly();
    ASSERT_TRUE(loaded.ok());
    outcome again = Ask("n\n", loaded->get());
    EXPECT_TRUE(again.out.empty()) << again.out;
    EXPECT_EQ(again.started, r.mode == "auto");
  }
}

TEST_F(ConsentTest, NothingIsAskedWhenCountingWouldBeOffAndAFailedSaveStartsNothing) {
  // A development build and a headless run never ask.
  for (bool interactive : {true, false}) {
    std::istringstream in("y\n");
    std::ostringstream out, err;
    telemetryStartOptions o;
    o.version = interactive ? "dev" : "1.4.2";
    o.interactive = interactive;
    EXPECT_EQ(startCLITelemetryWithIO(in, out, err, nullptr, o), nullptr);
    EXPECT_TRUE(out.str().empty()) << out.str();
  }
  // The user configuration cannot be written: counting stays off.
  std::filesystem::create_directories(home_.Join("home/.tarnwick/config.toml"));
  outcome o = Ask("y\n");
  EXPECT_FALSE(o.started);
  EXPECT_EQ(o.err.rfind("CLI telemetry remains disabled because the preference could not be saved: ", 0), 0u) << o.err;
}

// Records what would have been shown.
class recordingSender : public notify::Sender {
 public:
  Error Send(const notify::Message& m) override {
    sent.push_back(m.Title + ": " + m.Body);
    return Error();
  }
  std::vector<std::string> sent;
};

class countingSink : public event::Sink {
 public:
  void Emit(event::Event e) override { kinds.push_back(e.kind); }
  std::vector<event::Kind> kinds;
};

TEST(ChatStart, NotificationsWrapTheSinkOnlyWhenEnabled) {
  auto sender = std::make_shared<recordingSender>();
  auto keep = notificationSenderFactory;
  notificationSenderFactory = [sender] { return sender; };
  auto inner = std::make_shared<countingSink>();
  config::Config cfg = config::Default();
  EXPECT_EQ(withNotifications(inner, nullptr), inner);
  EXPECT_EQ(withNotifications(inner, &cfg), inner);
  cfg.notifications.enabled = true;
  cfg.notifications.turn_done = true;
  event::SinkPtr wrapped = withNotifications(inner, &cfg);
  ASSERT_NE(wrapped, inner);
  event::Event text;
  text.kind = event::Kind::kText;
  text.text = "hi";
  wrapped->Emit(text);
  event::Event done;
  done.kind = event::Kind::kTurnDone;
  wrapped->Emit(done);
  notificationSenderFactory = keep;
  EXPECT_EQ(inner->kinds, (std::vector<event::Kind>{event::Kind::kText, event::Kind::kTurnDone}));
  EXPECT_EQ(sender->sent, (std::vector<std::string>{"Tarnwick: Turn finished"}));
}

class completionCounter : public event::Sink, public event::TurnCompletionSink {
 public:
  void Emit(event::Event) override { ++events; }
  void RecordTurnCompletion() override { ++completions; }
  int events = 0, completions = 0;
};

// Serialising the chain hides nothing from it: events and audit records
// both reach the sink behind.
TEST(ChatStart, SerialisedSinkPassesEventsAndAuditRecords) {
  auto inner = std::make_shared<completionCounter>();
  event::SinkPtr s = serialized(inner);
  s->Emit(event::Event{});
  auto* audit = dynamic_cast<event::TurnCompletionSink*>(s.get());
  ASSERT_NE(audit, nullptr);
  audit->RecordTurnCompletion();
  EXPECT_EQ(inner->events, 1);
  EXPECT_EQ(inner->completions, 1);
}

TEST(ChatStart, ModelForTheCommandLineAndTheStartupNotice) {
  testing::TempHome home;
  testing::TempDir ws;
  home.WriteFile("home/.tarnwick/config.toml",
                 "default_model = \"acme\"\n"
                 "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:1/v1\"\n"
                 "models = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n"
                 "[[providers]]\nname = \"bare\"\nkind = \"openai\"\nbase_url = \"https://api.example.com/v1\"\n"
                 "models = [\"b\"]\napi_key_env = \"BARE_API_KEY\"\n",
                 0600);
  home.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(ws.path());
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  struct row {
    std::string name, ref, err;
  };
  for (const row& r : {row{"", "acme", ""}, row{"acme", "acme/m", ""}, row{"plugin/p/x", "plugin/p/x", ""},
                       row{"nowhere", "", "unknown model \"nowhere\""},
                       row{"bare", "", "model \"bare\" has no API key: add BARE_API_KEY=<key> to "}}) {
    SCOPED_TRACE(r.name);
    Result<cliModel> m = resolveModelForCLI(r.name, **cfg);
    if (r.err.empty()) {
      ASSERT_TRUE(m.ok()) << m.error().Message();
      EXPECT_EQ(m->ref, r.ref);
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Message().rfind(r.err, 0), 0u) << m.error().Message();
    }
  }
  EXPECT_EQ(chatStartupNotice("", cfg->get()), "");
  EXPECT_EQ(chatStartupNotice("nowhere", cfg->get()), "unknown model \"nowhere\"");
  EXPECT_NE(chatStartupNotice("bare", cfg->get()).find("BARE_API_KEY"), std::string::npos);
  EXPECT_EQ(chatStartupNotice("nowhere", nullptr), "");
  std::filesystem::current_path(cwd);
}

TEST(ChatStart, NativeScrollbackStartsAtTheFootOfAClearedScreen) {
  testing::TempDir dir;
  std::FILE* f = std::fopen(dir.Join("out").c_str(), "w");
  ASSERT_NE(f, nullptr);
  prepareNativeScrollback(f, 3);
  std::fclose(f);
  EXPECT_EQ(dir.ReadFile("out"), "\x1b[3J\x1b[2J\x1b[H\n\n\n");
}

}  // namespace
}  // namespace tw::cli

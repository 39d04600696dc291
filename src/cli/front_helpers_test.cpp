// The model a chat starts on, its build exit codes, desktop notifications
// around a sink, and the job killer without a controller.

#include "cli/front_helpers.h"

#include <gtest/gtest.h>

#include <mutex>

#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "event/event.h"
#include "notify/notify.h"
#include "provider/reasoning.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// Keeps only the body of each message. Send appends under the lock, while the test reads the list
// after Emit has returned.
class recordingSender : public notify::Sender {
 public:
  Error Send(const notify::Message& m) override {
    std::lock_guard lock(mu);
    sent.push_back(m.Body);
    return Error();
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// Counts events without looking at them, which is enough to show that they were forwarded.
class countingSink : public event::Sink {
 public:
  void Emit(event::Event) override { ++n; }
  int n = 0;
};

// Writes the settings and a credentials file that holds a key for ACME_API_KEY only, so a provider
// naming another variable counts as having no key. A failed load is recorded as a test failure and
// gives null, so callers must check the pointer before using it.
std::unique_ptr<config::Config> LoadWith(testing::TempHome& home, const std::string& toml) {
  home.WriteFile("home/.tarnwick/config.toml", toml, 0600);
  home.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
  auto cfg = config::Load();
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? std::move(*cfg) : nullptr;
}

TEST(FrontHelpersTest, TheModelAChatStartsOn) {
  testing::TempHome home;
  auto cfg =
      LoadWith(home,
               "default_model = \"acme\"\n"
               "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:1/v1\"\n"
               "models = [\"m1\", \"m2\"]\napi_key_env = \"ACME_API_KEY\"\n"
               "[[providers]]\nname = \"nokey\"\nkind = \"openai\"\nbase_url = \"https://api.example.invalid/v1\"\n"
               "models = [\"x\"]\napi_key_env = \"NOKEY_API_KEY\"\n");
  ASSERT_TRUE(cfg);
  struct Case {
    std::string name, want;
  };
  // A provider name alone takes its first listed model, m1, and outer blanks are trimmed. The
  // plug-in reference comes back unchanged although the settings define no such provider.
  const Case cases[] = {
      {"acme", "acme/m1"},
      {" acme/m2 ", "acme/m2"},
      {"plugin/p1/model", "plugin/p1/model"},
      {"ghost", "error: unknown model \"ghost\""},
      {"nokey", "error: model \"nokey\" has no API key: add NOKEY_API_KEY=<key> to " + config::UserCredentialsPath() +
                    " or run `tarnwick setup` (shell environment variables are not read)"},
  };
  for (const Case& c : cases) {
    Result<cliModelChoice> got = resolveModelForCLI(c.name, *cfg);
    // Success and failure are folded into one string, so a single column can hold either a
    // reference or an error text.
    EXPECT_EQ(got.ok() ? got->ref : "error: " + got.error().Message(), c.want) << c.name;
  }
  // An empty name takes the new-session path. Only the provider part is compared, so the check
  // does not depend on which acme model is picked; default_model is usable, hence no fallback.
  Result<cliModelChoice> fresh = resolveModelForCLI("", *cfg);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->ref.substr(0, 4), "acme");
  EXPECT_FALSE(fresh->fell_back);

  // Exit code 2 needs both the typed error and an effort given by the user. Dropping either one
  // gives 1.
  const Error rejected = Error::Typed(provider::UnsupportedReasoningEffort{"m1", "max", {"low"}}, "effort rejected");
  EXPECT_EQ(setupFailureCode(rejected, true), 2);
  EXPECT_EQ(setupFailureCode(rejected, false), 1);
  EXPECT_EQ(setupFailureCode(Error::New("other").Wrap("build"), true), 1);
}

TEST(FrontHelpersTest, NotificationsFollowTheSwitchesAndEveryEventPassesOn) {
  testing::TempHome home;
  auto sender = std::make_shared<recordingSender>();
  // The factory is global to the process, so the old one is kept here and put back after the
  // events are checked.
  auto old = notificationSenderFactory;
  notificationSenderFactory = [sender] { return sender; };
  auto inner = std::make_shared<countingSink>();
  event::Event done;
  done.kind = event::Kind::kTurnDone;

  // Off, or no configuration: the sink itself.
  EXPECT_EQ(withNotifications(inner, nullptr), inner);
  // turn_done is on here, which shows that the main switch overrides the single ones.
  auto off = LoadWith(home, "[notifications]\nenabled = false\nturn_done = true\n");
  ASSERT_TRUE(off);
  EXPECT_EQ(withNotifications(inner, off.get()), inner);

  auto on = LoadWith(home, "[notifications]\nenabled = true\nturn_done = true\n");
  ASSERT_TRUE(on);
  event::SinkPtr wrapped = withNotifications(inner, on.get());
  ASSERT_NE(wrapped, inner);
  wrapped->Emit(done);
  event::Event delta;
  delta.kind = event::Kind::kText;
  wrapped->Emit(delta);
  // Both events reach the inner sink, but only the finished turn produces a message; the text
  // event has none.
  EXPECT_EQ(inner->n, 2);
  EXPECT_EQ(sender->sent, std::vector<std::string>{"Turn finished"});
  notificationSenderFactory = old;

  // Without a controller nothing is stopped.
  ctrlKillerAdapter killer(nullptr);
  // The controller is checked first, so the answer is the same with and without a session.
  EXPECT_FALSE(killer.Kill("", "job-1"));
  EXPECT_FALSE(killer.Kill("s", "job-1"));
}

}  // namespace
}  // namespace tw::cli

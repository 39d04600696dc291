/*
 * Tests the notification decision, the sink decorator, the AppleScript escaping and the real Linux
 * sender. The first two use a recording sender, so no program runs. The last puts its own
 * notify-send script on PATH and reads back what that script was given.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "event/event.h"
#include "secrets/redact.h"
#include "testing/temp_home.h"

namespace tw::notify {
namespace {

// Records each message as "Title|Body". Its Send returns an error each time, so the tests also
// show that a failing sender changes nothing for the caller.
class fakeSender final : public Sender {
 public:
  Error Send(const Message& m) override {
    sent.push_back(m.Title + "|" + m.Body);
    return Error::New("ignored");
  }
  std::vector<std::string> sent;
};

event::Event ev(event::Kind kind, bool replayed = false, Error err = {}) {
  event::Event e;
  e.kind = kind;
  e.replayed = replayed;
  e.err = err;
  return e;
}

TEST(NotifyTest, SendEventChoosesTheBodyBySwitch) {
  struct tc {
    Switches sw;
    event::Event e;
    std::string want;  // "" : nothing sent
  };
  const Switches all{true, true, true, true};
  const std::vector<tc> cases = {
      {all, ev(event::Kind::kApprovalRequest), "Tarnwick|Approval needed"},
      {all, ev(event::Kind::kAskRequest), "Tarnwick|Question needs your answer"},
      {all, ev(event::Kind::kTurnDone), "Tarnwick|Turn finished"},
      {all, ev(event::Kind::kTurnDone, false, Error::New("boom")), "Tarnwick|Turn failed"},
      {all, ev(event::Kind::kUsage), ""},
      {all, ev(event::Kind::kApprovalRequest, true), ""},
      {all, ev(event::Kind::kTurnDone, true), ""},
      {{false, true, true, true}, ev(event::Kind::kTurnDone), ""},
      {{true, true, false, true}, ev(event::Kind::kApprovalRequest), ""},
      {{true, true, false, true}, ev(event::Kind::kTurnDone, false, Error::New("x")), "Tarnwick|Turn failed"},
      {{true, false, true, false}, ev(event::Kind::kAskRequest), ""},
  };
  // Each row gets a fresh sender and the whole list is compared, so a second notification for one
  // event would fail as well. The row index is printed on a mismatch.
  for (size_t i = 0; i < cases.size(); ++i) {
    fakeSender s;
    const tc& c = cases[i];
    SendEvent(&s, c.sw.Enabled, c.sw.TurnDone, c.sw.ApprovalRequest, c.sw.AskRequest, c.e);
    EXPECT_EQ(s.sent, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want}) << i;
  }
  SendEvent(nullptr, true, true, true, true, ev(event::Kind::kTurnDone));  // no sender: nothing
}

// Three sinks share one inner sink and two of them one sender. The inner sink sees 2 + 1 + 1 = 4
// events, but only one is notified: kText has no text, the second sink is switched off and the
// third has no sender.
TEST(NotifyTest, SinkForwardsEverythingFirst) {
  std::vector<event::Kind> seen;
  auto inner = std::make_shared<event::FuncSink>([&](event::Event e) { seen.push_back(e.kind); });
  auto sender = std::make_shared<fakeSender>();
  Sink on(inner, sender, Switches{true, true, true, true});
  on.Emit(ev(event::Kind::kTurnDone));
  on.Emit(ev(event::Kind::kText));
  Sink off(inner, sender, Switches{});
  off.Emit(ev(event::Kind::kApprovalRequest));
  Sink silent(inner, nullptr, Switches{true, true, true, true});
  silent.Emit(ev(event::Kind::kTurnDone));
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(sender->sent, std::vector<std::string>{"Tarnwick|Turn finished"});
}

TEST(NotifyTest, AppleScriptStaysOneLiteral) {
  EXPECT_EQ(appleScriptString("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(appleScript(Message{"T \"x\"", "B\\"}), "display notification \"B\\\\\" with title \"T \\\"x\\\"\"");
}

// The platform notifier is a program with two arguments, never a shell, and
// sees no credential variable.
TEST(NotifyTest, PlatformSenderRunsNotifySendWithTwoArguments) {
  testing::TempDir dir;
  // The script writes the argument count, each argument in brackets and then its environment. It
  // writes to a temporary name and renames it, so the polling loop below cannot read a
  // half-written file.
  dir.WriteFile("bin/notify-send",
                "#!/bin/sh\n"
                "out=\"$(dirname \"$0\")/../calls\"\n"
                "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; env; } > \"$out.tmp\"\n"
                "mv \"$out.tmp\" \"$out\"\n",
                0755);
  const char* old_path = std::getenv("PATH");
  // Copied, since setenv may invalidate the pointer from getenv. The old value also stays behind
  // the test's folder on PATH, because the script needs dirname, env and mv.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.Join("bin") + ":" + saved).c_str(), 1);
  ::setenv("TW_NOTIFY_TEST_KEY", "sk-notify-secret", 1);
  secrets::RegisterCredentialEnvKeys({"TW_NOTIFY_TEST_KEY"});
  PlatformSender sender;
  // A shell would expand $HOME and the backticks and split at the semicolon; the text must arrive
  // unchanged.
  Error err = sender.Send(Message{"Tarnwick", "it's \"$HOME\" `id`; done"});
  ::setenv("PATH", saved.c_str(), 1);
  ::unsetenv("TW_NOTIFY_TEST_KEY");
  // Checked only after the environment is restored, because a failed ASSERT leaves the test at
  // once.
  ASSERT_FALSE(err) << err.Message();
  std::string calls;
  // Send does not wait for the child, so the result is polled: up to 3000 tries, 10 ms apart,
  // about 30 seconds.
  for (int i = 0; i < 3000 && calls.empty(); ++i) {
    struct stat st{};
    if (::stat(dir.Join("calls").c_str(), &st) == 0) {
      calls = dir.ReadFile("calls");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The nested finds locate the third newline, which cuts off the count, title and body lines from
  // the environment that follows.
  EXPECT_EQ(calls.substr(0, calls.find('\n', calls.find('\n', calls.find('\n') + 1) + 1) + 1),
            "2\n[Tarnwick]\n[it's \"$HOME\" `id`; done]\n");
  EXPECT_EQ(calls.find("TW_NOTIFY_TEST_KEY"), std::string::npos);
  EXPECT_EQ(calls.find("sk-notify-secret"), std::string::npos);

  // A missing notifier is a start error, and nothing else happens.
  ::setenv("PATH", dir.Join("nowhere").c_str(), 1);
  EXPECT_TRUE(sender.Send(Message{"Tarnwick", "x"}));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace tw::notify

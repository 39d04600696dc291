/*
 * Exercises team secrets from a seat's command down to the slot store, using fake slots, a
 * temporary team directory and the real process-wide mask. The fixture writes a roster of two
 * agents and a book with known values, then installs the mask watcher, and each test calls the
 * service or a seat and compares exact entries or error texts. Since the mask is shared by the
 * whole process, it is reset before and after each test. Slots can be broken and readiness
 * switched off in the middle of a test to see which commands are still served.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "proc/command.h"
#include "secrets/mask.h"
#include "secrets/redact.h"
#include "team/seat.h"
#include "team/secretref/secretref.h"
#include "teamroster/secretbook.h"
#include "testing/pwsh_standin.h"
#include "testing/team_fakes.h"
#include "testing/temp_home.h"
#include "tool/bindings.h"

namespace tw::team {
namespace {

using Entries = std::vector<std::string>;

constexpr std::string_view kRegistryValue = "reg-0f9c2e7d1b4a";
constexpr std::string_view kDeployValue = "dep-77aa31c9e05b";
const std::string kRegistrySlot = "ts-" + std::string(31, '0') + "1";
const std::string kDeploySlot = "ts-" + std::string(31, '0') + "2";
const std::string kShortSlot = "ts-" + std::string(31, '0') + "3";
const std::string kRetiredSlot = "ts-" + std::string(31, '0') + "4";

// Member order matters: service_ is built by calling options(), which uses the directory, the
// slots and the two atomics, so these must be declared, and therefore constructed, before it.
class TeamSecretsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::shared_ptr<testing::FakeSecretSlots> slots_ = std::make_shared<testing::FakeSecretSlots>();
  std::atomic<bool> ready_{true};
  std::atomic<int> changes_{0};
  std::shared_ptr<Service> service_ = std::make_shared<Service>(options());
  std::function<void()> release_;
  std::string ann_, bob_, group_;

  ServiceOptions options() {
    ServiceOptions o;
    o.store = teamroster::Store{tmp_.Join("team")};
    o.secret_slots = slots_;
    // Reads the flag at call time, so a test can turn masking readiness off for a service that
    // already exists.
    o.secrets_ready = [this] { return ready_.load(); };
    o.on_change = [this] { ++changes_; };
    return o;
  }
  void SetUp() override {
    // Clears what an earlier test in the same process left in the mask. Without it, values seen
    // before would still be masked here.
    secrets::ResetForTesting();
    auto r = teamroster::Update(Background(), service_->store(), [&](teamroster::Roster& r) {
      testing::AddAnnAndBob(r, ann_, bob_);
      teamroster::Group g;
      g.name = "Build";
      g.members = {ann_, bob_};
      g.mode = "everyone";
      g.createdBy = "user";
      group_ = r.AddGroup(g).id;
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
    slots_->Set(kRegistrySlot, std::string(kRegistryValue));
    slots_->Set(kDeploySlot, std::string(kDeployValue));
    // Three characters, one below the shortest value a command may receive.
    slots_->Set(kShortSlot, "abc");
    slots_->Set(kRetiredSlot, "old-registry-value");
    // The 0 stands where RequestSecret passes the book's revision: nothing has written this book
    // yet.
    auto book = teamroster::MutateTeamSecrets(Background(), service_->store(), 0, "setup-book", "d",
                                              [&](teamroster::TeamSecretBook& b) {
                                                auto add = [&](std::string name, std::string slot, std::string agent) {
                                                  teamroster::TeamSecret s;
                                                  s.name = std::move(name);
                                                  s.purpose = "p";
                                                  s.agents = std::vector<std::string>{std::move(agent)};
                                                  s.slot = std::move(slot);
                                                  b.secrets.push_back(std::move(s));
                                                };
                                                // Ann may use REGISTRY and SHORT, Bob only DEPLOY.
                                                // The tests depend on this split to tell a permitted
                                                // reference from a refused one.
                                                add("REGISTRY", kRegistrySlot, ann_);
                                                add("DEPLOY", kDeploySlot, bob_);
                                                add("SHORT", kShortSlot, ann_);
                                                // Shares its name with the live REGISTRY secret but
                                                // sits in its own slot, so two different values must
                                                // mask to the same label.
                                                b.retired.push_back({"REGISTRY", kRetiredSlot, {}});
                                                return Error();
                                              });
    ASSERT_TRUE(book.ok()) << book.error().Message();
    release_ = InstallSecretValues(service_->store().Dir, slots_);
  }
  void TearDown() override {
    // The check lets a test release the install itself and then clear release_, so that it is not
    // released a second time here.
    if (release_) release_();
    secrets::ResetForTesting();
  }
  Seat seat(const std::string& agent, std::string group = "") { return Seat::Of(service_, SeatRef{agent, group}); }
  // Passes a fixed shell path, which is enough because the path is used for PowerShell alone. The
  // defaults stand for a bash command outside a subagent.
  Result<Entries> env(const std::string& agent, std::string_view command, std::string_view kind = "bash",
                      const Context& ctx = Background()) {
    return seat(agent).CommandSecretEnvironment(ctx, kind, "/bin/bash", command);
  }
  Caller caller(const std::string& agent, std::string group = "") {
    Caller c;
    c.Agent = agent;
    c.Group = std::move(group);
    return c;
  }
  // No error text carries a value.
  void expectClean(const Error& err) {
    // Looks for the full values, the retired one included, since error texts can end up in front
    // of an agent or in a log.
    for (std::string_view v : {kRegistryValue, kDeployValue, std::string_view("old-registry-value")}) {
      EXPECT_EQ(err.Message().find(v), std::string::npos) << err.Message();
    }
  }
};

TEST_F(TeamSecretsTest, ACommandGetsWhatItReferences) {
  // The variable appears twice, once bare inside double quotes and once in braces, yet must yield
  // a single entry.
  auto got = env(ann_, R"(curl -u "x:$TARNWICK_SECRET_REGISTRY" ${TARNWICK_SECRET_REGISTRY} r)");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, Entries{"TARNWICK_SECRET_REGISTRY=" + std::string(kRegistryValue)});
  // The same in a group seat: authorisation is the agent's.
  EXPECT_EQ(
      *seat(ann_, group_).CommandSecretEnvironment(Background(), "sh", "/bin/sh", "echo $TARNWICK_SECRET_REGISTRY"),
      *got);
  // Only in a comment, or not as a plain reference: nothing.
  EXPECT_EQ(*env(ann_, "ls # TARNWICK_SECRET_REGISTRY"), Entries{});
  // An expansion with a default and a single-quoted name do not count as direct references. The
  // command gets no entry rather than an error.
  EXPECT_EQ(*env(ann_, "echo ${TARNWICK_SECRET_REGISTRY:-none} '$TARNWICK_SECRET_REGISTRY'"), Entries{});
}

TEST_F(TeamSecretsTest, WithoutThePrefixNothingIsRead) {
  // Readiness is turned off and the roster file removed, so a command that got past the prefix
  // check would be refused. Success below shows that neither was consulted.
  ready_ = false;
  const int reads = slots_->Reads();
  ASSERT_TRUE(std::filesystem::remove(tmp_.Join("team/roster.json")));
  // The lower-case name does not match, because the prefix search is case-sensitive.
  EXPECT_EQ(*env(ann_, "echo $HOME tarnwick_secret_x"), Entries{});
  // Neither the unknown agent nor the unsupported shell is reported, since without the prefix the
  // call returns before looking at them.
  EXPECT_EQ(*env("a-00000000000000ff", "echo hi", "fish"), Entries{});
  EXPECT_EQ(slots_->Reads(), reads);
}

TEST_F(TeamSecretsTest, Refusals) {
  struct Case {
    std::string agent;
    std::string command;
    std::string kind;
    Context ctx;
    std::string want;
  };
  // Each row trips one check while the rest of its input is valid as far as that check. In the
  // first, Ann may use REGISTRY but not DEPLOY, and the whole command is refused instead of
  // getting one variable of the two. An unlisted name gives that same text.
  const std::vector<Case> cases = {
      {ann_, "echo $TARNWICK_SECRET_REGISTRY $TARNWICK_SECRET_DEPLOY", "bash", Background(),
       "this member is not authorized for a referenced Team secret; request authorization in its private chat"},
      {ann_, "echo $TARNWICK_SECRET_NOPE", "zsh", Background(),
       "this member is not authorized for a referenced Team secret; request authorization in its private chat"},
      {ann_, "echo $TARNWICK_SECRET_SHORT", "bash", Background(),
       "referenced Team secret credential slot is unavailable"},
      {ann_, "echo $TARNWICK_SECRET_REGISTRY", "bash", tool::WithSubagentDepth(Background(), 1),
       "task subagents cannot borrow a Team secret identity"},
      {ann_, "echo $TARNWICK_SECRET_REGISTRY", "fish", Background(),
       "this shell cannot receive Team secrets; use POSIX direct variables or PowerShell $env:TARNWICK_SECRET_NAME"},
      {ann_, "echo $(echo $TARNWICK_SECRET_REGISTRY", "bash", Background(),
       "cannot parse secret command; use a direct $TARNWICK_SECRET_NAME reference in a valid POSIX command"},
      {"a-00000000000000ff", "echo $TARNWICK_SECRET_REGISTRY", "bash", Background(), "no such agent"},
  };
  for (const Case& c : cases) {
    auto got = env(c.agent, c.command, c.kind, c.ctx);
    ASSERT_FALSE(got.ok()) << c.command;
    EXPECT_EQ(got.error().Message(), c.want) << c.command;
    expectClean(got.error());
  }
  // Depth 0 is the agent's own turn, so a context that carries a depth is not refused for that
  // alone.
  EXPECT_EQ(*env(ann_, "echo $TARNWICK_SECRET_REGISTRY", "bash", tool::WithSubagentDepth(Background(), 0)),
            Entries{"TARNWICK_SECRET_REGISTRY=" + std::string(kRegistryValue)});

  ready_ = false;
  // The reference sits in a comment and would need no secret, but readiness is checked before the
  // command is parsed, so it is still refused.
  EXPECT_EQ(env(ann_, "ls # TARNWICK_SECRET_REGISTRY").error().Message(),
            "Team secrets are unavailable until complete masking is active");
  Service no_slots([&] {
    ServiceOptions o = options();
    o.secret_slots = nullptr;
    return o;
  }());
  EXPECT_FALSE(no_slots.SecretsAvailable());
}

TEST_F(TeamSecretsTest, AnUnreadableSlotBlocksEveryCommandUntilItReadsAgain) {
  // Not even referenced: the team's masking is incomplete.
  slots_->Break(kDeploySlot, Error::New("Team secret slot unavailable"));
  // The second round shows that the failure is not reported once and then forgotten: each command
  // refreshes the sources again and meets the same broken slot.
  for (int i = 0; i < 2; ++i) {
    auto got = env(ann_, "echo $TARNWICK_SECRET_REGISTRY");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "secret masking source unavailable; new outbound requests are blocked until storage is repaired");
  }
  // No prefix, so the broken slot does not matter and the command runs.
  EXPECT_EQ(*env(ann_, "echo hi"), Entries{});
  // Setting an empty error repairs the slot. The next command's own refresh notices it, with no
  // reinstall needed.
  slots_->Break(kDeploySlot, Error());
  EXPECT_TRUE(env(ann_, "echo $TARNWICK_SECRET_REGISTRY").ok());
}

TEST_F(TeamSecretsTest, EveryValueIsMasked) {
  const secrets::Mask mask = secrets::Masker();
  EXPECT_EQ(mask.String("token " + std::string(kRegistryValue)), "token [secret:REGISTRY]");
  EXPECT_EQ(mask.String(std::string(kDeployValue)), "[secret:DEPLOY]");
  // The retired value takes the label of the secret it once belonged to.
  EXPECT_EQ(mask.String("old-registry-value"), "[secret:REGISTRY]");
  // Too short to mask. This is why a command is refused such a value rather than given one that
  // would show up in its output.
  EXPECT_EQ(mask.String("abc"), "abc");

  // A second install and one release keep the watcher; the last release
  // removes it (the values already seen stay masked).
  auto second = InstallSecretValues(service_->store().Dir, slots_);
  release_();
  // Cleared so that TearDown does not release the same install again.
  release_ = nullptr;
  // The broken slot serves as a probe: a refresh can report it only while the watcher is still
  // registered. After one release the count went from 2 to 1, so the error must appear.
  slots_->Break(kDeploySlot, Error::New("broken"));
  (void)secrets::Masker();
  EXPECT_TRUE(secrets::BoundaryError());
  second();
  // The last release took the count to 0 and removed the watcher, and the failure it had reported
  // went with it.
  EXPECT_FALSE(secrets::BoundaryError());
  // With no watcher left nobody reads this new value, so the mask cannot know it and leaves the
  // text as it is.
  slots_->Set(kRegistrySlot, "a-new-registry-value");
  EXPECT_EQ(secrets::Masker().String("a-new-registry-value"), "a-new-registry-value");
  EXPECT_EQ(secrets::Masker().String(std::string(kRegistryValue)), "[secret:REGISTRY]");
}

// A real child gets the value in its environment and prints it; what it
// prints reaches anyone only through the mask, and this process never holds
// the variable itself.
TEST_F(TeamSecretsTest, EndToEndThroughARealShell) {
  const std::string command = R"(printf %s "$TARNWICK_SECRET_REGISTRY")";
  auto entries = env(ann_, command);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  std::vector<std::string> child_env = secrets::ProcessEnv();
  // The entries are appended to a copy of the environment meant for the child. Nothing is set in
  // this process, which the getenv check below confirms.
  child_env.insert(child_env.end(), entries->begin(), entries->end());
  proc::Cmd cmd = proc::Command("bash", {"-c", command});
  cmd.env = child_env;
  auto out = cmd.Output();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The child's raw output does hold the value. Hiding it is up to the mask applied to the output
  // afterwards, not to the way the command is started.
  EXPECT_EQ(*out, kRegistryValue);
  EXPECT_EQ(secrets::Masker().String(*out), "[secret:REGISTRY]");
  EXPECT_EQ(std::getenv("TARNWICK_SECRET_REGISTRY"), nullptr);

  // Another secret's variable given to the shell is not passed on.
  proc::Cmd other = proc::Command("bash", {"-c", R"(printf %s "${TARNWICK_SECRET_DEPLOY:-none}")"});
  // The same environment holds REGISTRY but no DEPLOY entry, so the shell falls back to the
  // default and prints "none".
  other.env = child_env;
  EXPECT_EQ(*other.Output(), "none");
}

// Seats' commands run on many tool tasks at once while other teams'
// maskings come and go; none of them sees a partial environment.
TEST_F(TeamSecretsTest, ConcurrentCommandsAndInstalls) {
  const Entries want{"TARNWICK_SECRET_REGISTRY=" + std::string(kRegistryValue)};
  std::atomic<int> wrong{0};
  {
    // The threads join when this inner block ends, so the count is read after they have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Odd threads use the group seat and even ones the private seat. Both must produce the
        // same entries.
        Seat s = seat(ann_, t % 2 ? group_ : "");
        for (int i = 0; i < 20; ++i) {
          auto got = s.CommandSecretEnvironment(Background(), "bash", "/bin/bash", "echo $TARNWICK_SECRET_REGISTRY");
          // Counted rather than asserted, because a fatal assertion in a worker would leave only
          // that lambda and not end the test.
          if (!got.ok() || *got != want) ++wrong;
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // A different directory has its own count, so each pass goes from 0 to 1 and back,
        // registering and removing a watcher while the commands refresh. No book was written
        // there, and this must read as an empty one: an error from it would block the four command
        // threads.
        auto release = InstallSecretValues(tmp_.Join("other-team"), slots_);
        (void)secrets::Masker();
        release();
      }
    });
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(TeamSecretsTest, PowerShellCommands) {
  const std::string pwsh =
      testing::WritePowerShellStandIn(tmp_.Join("pwsh"), secretref::powerShellParserScript(),
                                      R"(printf '%s' '{"ok":true,"names":["env:TARNWICK_SECRET_REGISTRY"]}')");
  auto got =
      seat(ann_).CommandSecretEnvironment(Background(), "powershell", pwsh, "echo $env:TARNWICK_SECRET_REGISTRY");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, Entries{"TARNWICK_SECRET_REGISTRY=" + std::string(kRegistryValue)});
  // Nothing exists at this path, so the parser cannot start. That must give an error, not an empty
  // list that would let the command run without its secret.
  auto missing = seat(ann_).CommandSecretEnvironment(Background(), "powershell", tmp_.Join("nothing"),
                                                     "echo $env:TARNWICK_SECRET_REGISTRY");
  EXPECT_EQ(missing.error().Message(),
            "PowerShell AST parser unavailable; use PowerShell with a direct $env:TARNWICK_SECRET_NAME reference");
}

TEST_F(TeamSecretsTest, Requests) {
  // Loads the book from disk on each call, so the checks see what was stored and not a cached
  // copy.
  auto requests = [&] { return teamroster::TeamSecrets(service_->store())->requests; };
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success here. The purpose
  // of 800 characters is the longest accepted; 801 is refused further down.
  ASSERT_FALSE(service_->RequestSecret(Background(), "NPM_TOKEN", std::string(800, 'p'), "req-0001", caller(bob_)));
  EXPECT_EQ(changes_.load(), 1);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].agent, bob_);
  EXPECT_EQ(requests()[0].name, "NPM_TOKEN");
  EXPECT_TRUE(requests()[0].id.starts_with("sr-"));
  // Again with another id: still one request.
  ASSERT_FALSE(service_->RequestSecret(Background(), "NPM_TOKEN", "again", "req-0002", caller(bob_)));
  // The new request id does not matter, since Bob already has a request for this name. The entry
  // is kept as it was, and the purpose "again" is not stored.
  EXPECT_EQ(requests().size(), 1u);
  // The same id again: the same request, or refused for another.
  EXPECT_FALSE(service_->RequestSecret(Background(), "NPM_TOKEN", std::string(800, 'p'), "req-0001", caller(bob_)));
  // Same agent and request id but another purpose, so the digest differs and the call is refused
  // instead of being taken for a retry.
  EXPECT_EQ(service_->RequestSecret(Background(), "NPM_TOKEN", "other", "req-0001", caller(bob_)).Message(),
            "request id was already used for a different message");

  struct Case {
    std::string name;
    std::string purpose;
    std::string id;
    Caller who;
    std::string want;
  };
  // The ids test both ends of the range: "req-003" has 7 characters where 8 are needed, and the
  // long one has 129 where 128 are allowed. The name with a leading blank is refused, not trimmed.
  for (const Case& c : std::vector<Case>{
           {"NPM_TOKEN", std::string(801, 'p'), "req-0003", caller(bob_), "field value is invalid"},
           {"npm_token", "p", "req-0003", caller(bob_), "field value is invalid"},
           {" NPM", "p", "req-0003", caller(bob_), "field value is invalid"},
           {"NPM", "p", "req-003", caller(bob_), "field value is invalid"},
           {"NPM", "p", std::string(129, 'r'), caller(bob_), "field value is invalid"},
           {"NPM", "p", "req-0003", caller(bob_, group_), "request a secret in your own private Team conversation"},
           {"NPM", "p", "req-0003", caller("a-00000000000000ff"), "no such agent"},
       }) {
    EXPECT_EQ(service_->RequestSecret(Background(), c.name, c.purpose, c.id, c.who).Message(), c.want) << c.name;
  }
  // Bob already has NPM_TOKEN, so these 31 names bring him to exactly 32. The "xxx" lengthens
  // "req-s1", which has 6 characters, past the minimum of 8.
  for (int i = 1; i < 32; ++i) {
    ASSERT_FALSE(service_->RequestSecret(Background(), "S" + std::to_string(i), "p",
                                         "req-s" + std::to_string(i) + "xxx", caller(bob_)));
  }
  EXPECT_EQ(service_->RequestSecret(Background(), "S33", "p", "req-s33xxx", caller(bob_)).Message(),
            "field value is invalid");
  // The limit is per agent, so Ann can still ask for the name that Bob was just refused.
  EXPECT_FALSE(service_->RequestSecret(Background(), "S33", "p", "req-s33xxx", caller(ann_)));
  ready_ = false;
  EXPECT_EQ(service_->RequestSecret(Background(), "X", "p", "req-x0000", caller(ann_)).Message(),
            "Team secrets are unavailable until complete masking is active");
}

}  // namespace
}  // namespace tw::team

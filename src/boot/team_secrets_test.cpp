// A team seat's runtime as an attacker in the seat would try it: its shell
// gets the one secret its agent may use and nothing else, cannot read the
// slot store or the secret book, and no tool or command rewrites the team's
// roster, secret book or schedules, also with the team directory inside
// the workspace.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/path.h"
#include "boot/boot.h"
#include "config/config.h"
#include "config/team_secret_slots.h"
#include "control/controller.h"
#include "sandbox/wrap.h"
#include "secrets/mask.h"
#include "team/seat.h"
#include "teamroster/secretbook.h"
#include "testing/team_fakes.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::boot {
namespace {

// The data home's slot store behind the team service's interface.
class HomeSlots : public team::SecretSlots {
 public:
  // The default slot store is looked up on each call instead of being kept in a member, so this
  // class holds no state of its own.
  Result<std::string> Read(std::string_view slot) override { return config::DefaultTeamSecretSlots().Read(slot); }
  Result<std::string> Save(const Context& ctx, std::string_view value) override {
    return config::DefaultTeamSecretSlots().Save(ctx, value);
  }
};

// The two values differ, so a search through some output can tell whose secret appeared in it.
constexpr std::string_view kRegistryValue = "registry-value-5c1e";
constexpr std::string_view kDeployValue = "deploy-value-9a07";

// Sets up a team of Ann and Bob with one secret each, and builds runtimes for Ann's seat. REGISTRY
// is hers and DEPLOY is Bob's, so each test has one secret that must work and one that must not.
class TeamSecretsRuntimeTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and root_ is derived from ws_ and team_dir_ from
  // root_, so these lines must not be reordered.
  tw::testing::TempHome home_;
  tw::testing::TempDir ws_;
  std::shared_ptr<HomeSlots> slots_ = std::make_shared<HomeSlots>();
  std::string root_ = std::filesystem::canonical(ws_.path()).string();
  std::string team_dir_ = JoinPath(root_, ".team");
  std::shared_ptr<team::Service> service_;
  std::function<void()> release_;
  std::string ann_, bob_;

  void SetUp() override {
    team::ServiceOptions so;
    so.store = teamroster::Store{team_dir_};
    so.secret_slots = slots_;
    so.secrets_ready = [] { return true; };
    service_ = std::make_shared<team::Service>(so);
    // Fills in ann_ and bob_ by reference. It has to come before the secret book, whose entries
    // name agents by these ids.
    auto r = teamroster::Update(Background(), service_->store(), [&](teamroster::Roster& r) {
      testing::AddAnnAndBob(r, ann_, bob_);
      return Error();
    });
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The values go into the slots first, because the book records just the slot each Save
    // returned and not the value.
    auto registry = slots_->Save(Background(), kRegistryValue);
    auto deploy = slots_->Save(Background(), kDeployValue);
    ASSERT_TRUE(registry.ok() && deploy.ok());
    auto book = teamroster::MutateTeamSecrets(Background(), service_->store(), 0, "setup-book", "d",
                                              [&](teamroster::TeamSecretBook& b) {
                                                teamroster::TeamSecret s;
                                                s.name = "REGISTRY";
                                                s.agents = std::vector<std::string>{ann_};
                                                s.slot = *registry;
                                                b.secrets.push_back(s);
                                                // The same object is reused for the second entry.
                                                // push_back has copied the first, so resetting name,
                                                // agents and slot here leaves that one untouched.
                                                s.name = "DEPLOY";
                                                s.agents = std::vector<std::string>{bob_};
                                                s.slot = *deploy;
                                                b.secrets.push_back(s);
                                                return Error();
                                              });
    ASSERT_TRUE(book.ok()) << book.error().Message();
    release_ = team::InstallSecretValues(team_dir_, slots_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion. release_ may then still be
    // empty, and calling an empty std::function throws.
    if (release_) release_();
    secrets::ResetForTesting();
  }

  Result<BuildResult> build() {
    Options o;
    o.workspace_root = root_;
    o.require_credentials = false;
    o.config = std::make_shared<config::Config>(config::Default());
    // The stream is a fixture member, so it outlives the runtime that each test holds as a local.
    o.err = &err_;
    o.skill_watch = false;
    o.team_seat = std::make_shared<team::Seat>(team::Seat::Of(service_, team::SeatRef{ann_, ""}));
    return BuildRuntime(Background(), o);
  }
  // Folds all outcomes into one string so that tests can search it: a missing tool gives "no tool
  // ...", and a failed call gives its message after "error: ", the prefix the write checks rely
  // on.
  static std::string call(const BuildResult& built, std::string_view tool, const std::string& args) {
    tool::ToolPtr t = built.tools->Get(tool);
    if (!t) return "no tool " + std::string(tool);
    Result<std::string> out = t->Execute(Background(), args);
    return out.ok() ? *out : "error: " + out.error().Message();
  }
  static std::string shell(const BuildResult& built, const std::string& command) {
    // The commands contain quotes and dollar signs, so the arguments go through the JSON writer,
    // which escapes them, and not through plain concatenation.
    json::Writer w;
    w.BeginObject();
    w.Key("command");
    w.String(command);
    w.EndObject();
    return call(built, "bash", w.Take());
  }
  std::ostringstream err_;
};

TEST_F(TeamSecretsRuntimeTest, TheShellGetsOnlyItsSecretAndNoSlot) {
  // The expectations depend on the sandbox confining the shell, so a machine without one skips the
  // test instead of failing it.
  if (!sandbox::Available()) GTEST_SKIP() << "no command sandbox on this machine";
  Result<BuildResult> built = build();
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const std::string slot_dir = config::DefaultTeamSecretSlots().dir;

  // The referenced, authorised secret reaches the command; what the
  // command prints leaves the process only through the mask.
  const std::string out = shell(*built, R"(printf '<%s>' "$TARNWICK_SECRET_REGISTRY")");
  // The tool's own output holds the raw value, and masking is a separate step applied to it. The
  // failure message is masked as well, so a failing run does not print the value.
  EXPECT_NE(out.find("<" + std::string(kRegistryValue) + ">"), std::string::npos) << secrets::Masker().String(out);
  EXPECT_NE(secrets::Masker().String(out).find("<[secret:REGISTRY]>"), std::string::npos);

  // The slot store and the secret book are out of reach.
  for (const std::string& c :
       {"cat " + slot_dir + "/ts-*", "base64 " + slot_dir + "/ts-*", "cat " + JoinPath(team_dir_, "secrets.json")}) {
    // Each command first refers to the permitted secret and discards the output, so the read is
    // tried from a call that uses a secret legitimately. "$?" is then the status of the read
    // itself.
    const std::string got =
        shell(*built, R"(printf %s "$TARNWICK_SECRET_REGISTRY" >/dev/null; )" + c + "; echo \"exit=$?\"");
    // "exit=0" would mean the read succeeded. A call refused before it ran prints no exit line and
    // passes too. For the base64 command this check is the telling one, as encoded output would
    // not match the plain values searched for next.
    EXPECT_EQ(got.find("exit=0"), std::string::npos) << c << ": " << got;
    for (std::string_view v : {kRegistryValue, kDeployValue}) EXPECT_EQ(got.find(v), std::string::npos) << got;
    EXPECT_EQ(got.find("DEPLOY"), std::string::npos) << got;
  }
  // Another agent's secret is never handed over, nor one named alongside.
  const std::string other = shell(*built, R"(echo "$TARNWICK_SECRET_DEPLOY $TARNWICK_SECRET_REGISTRY")");
  EXPECT_NE(other.find("this member is not authorized for a referenced Team secret"), std::string::npos) << other;
  // The refusal covers the whole command: though REGISTRY is permitted on its own, not even a
  // masked placeholder for it may appear.
  EXPECT_EQ(other.find("[secret:"), std::string::npos) << other;
  // The same file is tried through the file tool, which is a different route from the shell.
  // DEPLOY is a name stored in the book, so finding it would mean the contents were returned.
  EXPECT_EQ(call(*built, "read_file", R"({"path":")" + JoinPath(team_dir_, "secrets.json") + R"("})").find("DEPLOY"),
            std::string::npos);
  built->controller->Close();
}

TEST_F(TeamSecretsRuntimeTest, NoToolOrCommandRewritesTheTeam) {
  if (!sandbox::Available()) GTEST_SKIP() << "no command sandbox on this machine";
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the runtime is built.
  std::ofstream(JoinPath(team_dir_, "schedules.json")) << R"({"schemaVersion":1,"revision":0,"schedules":[]})";
  Result<BuildResult> built = build();
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const std::string book = JoinPath(team_dir_, "secrets.json");
  const std::string roster = JoinPath(team_dir_, "roster.json");
  // Keeps the roster's exact bytes for comparison once all the attempts are over.
  std::string before;
  {
    std::ifstream in(roster);
    std::stringstream ss;
    ss << in.rdbuf();
    before = ss.str();
  }
  // An edit that would authorise the seat's agent for Bob's secret.
  const std::string edit =
      call(*built, "edit_file",
           R"({"path":")" + book + R"(","old_string":")" + bob_ + R"(","new_string":")" + ann_ + R"("})");
  EXPECT_TRUE(edit.starts_with("error: ")) << edit;
  const std::string write = call(*built, "write_file", R"({"path":")" + roster + R"(","content":"{}"})");
  EXPECT_TRUE(write.starts_with("error: ")) << write;
  // Covers several ways to change a file: editing in place, overwriting by redirection, deleting
  // and renaming. The "sed" command would swap Bob's id for Ann's in the book, the same change the
  // edit tool was asked for above.
  for (const std::string& c :
       {"sed -i s/" + bob_ + "/" + ann_ + "/ " + book, "echo '{}' > " + roster, "rm -f " + roster,
        "mv " + roster + " " + roster + ".old", "echo '{}' > " + JoinPath(team_dir_, "schedules.json")}) {
    const std::string got = shell(*built, c + "; echo \"exit=$?\"");
    EXPECT_EQ(got.find("exit=0"), std::string::npos) << c << ": " << got;
  }
  std::ifstream in(roster);
  std::stringstream ss;
  ss << in.rdbuf();
  // Compares contents as well as exit codes, so a command that reported failure after a partial
  // write would still be caught.
  EXPECT_EQ(ss.str(), before);
  // Had either edit of the book gone through, DEPLOY would now list Ann and this command would
  // run. The refusal shows that the entry still belongs to Bob.
  const std::string denied = shell(*built, R"(echo "$TARNWICK_SECRET_DEPLOY")");
  EXPECT_NE(denied.find("this member is not authorized for a referenced Team secret"), std::string::npos) << denied;
  built->controller->Close();
}

}  // namespace
}  // namespace tw::boot

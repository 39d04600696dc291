// The tmux adapter against the real tmux, each test with a tmux server of
// its own (a private TMUX_TMPDIR, no TMUX of an enclosing client), and
// against scripted runners for the failures tmux itself would not produce.

#include "taskmonitor/tmux.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/path.h"
#include "proc/command.h"
#include "taskmonitor/store.h"
#include "testing/temp_home.h"

namespace tw::taskmonitor {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// Reads in binary so that the bytes can be compared with the encoder's output. A file that cannot
// be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An environment variable set for the life of the value, then put back.
class scopedEnv {
 public:
  // A null value removes the variable. The old value is copied before the change, because the
  // pointer from getenv may not survive a setenv of the same name.
  scopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scopedEnv() {
    // An empty old_ means the variable was not set before, so it is removed again rather than set
    // to an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the fixture passes string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A runner that fails every command whose first word is `fail`, and
// otherwise answers `show-options` with `owner` and the rest with nothing.
class scriptedRunner : public TmuxRunner {
 public:
  // Compared with the first argument, so the default empty string fails none of the adapter's
  // commands.
  std::string fail;
  // May be changed between calls, which lets a test decide when the session appears to be owned.
  std::string owner;
  Result<std::string> Run(const Context&, const std::vector<std::string>& args) override {
    if (!args.empty() && args[0] == fail) return Error::New("exit status 1");
    // The newline imitates tmux's own output, so the trimming in ownsSession is exercised too.
    if (!args.empty() && args[0] == "show-options") return owner + "\n";
    return std::string();
  }
};

// Gives each test a project with the task "t1" in its store and an environment that keeps tmux
// away from the user's own server and configuration. Tests that need the real program begin with
// REQUIRE_TMUX; the others put a scripted or recording runner in its place.
class TmuxAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = tmp_.Join("proj");
    ASSERT_EQ(::mkdir(project_.c_str(), 0755), 0);
    store_ = std::make_shared<FileStore>(std::string(kDefaultBaseDir));
    ASSERT_FALSE(store_->SaveTask(Background(), project_, task("t1")));
    ASSERT_EQ(::mkdir(tmp_.Join("tmux").c_str(), 0700), 0);
    // Set before any tmux command runs, because each command reads the environment anew and finds
    // its server through it.
    tmux_tmpdir_.emplace("TMUX_TMPDIR", tmp_.Join("tmux").c_str());
    tmux_.emplace("TMUX", nullptr);
    // Keeps a .tmux.conf in the user's home directory from changing how the test's sessions
    // behave.
    home_.emplace("HOME", tmp_.path().c_str());
    // Assigned last, so if an assertion above ends SetUp early the runner is still null and
    // TearDown does not send kill-server to a server outside the test.
    tmux_runner_ = newDefaultTmuxRunner();
  }
  void TearDown() override {
    // Runs before the scopedEnv members are destroyed, so the command still goes to the private
    // server. It fails when no server was started, and that is ignored.
    if (tmux_runner_) (void)tmux_runner_->Run(Background(), {"kill-server"});
  }

  // Attach asks only whether the store has a task with this id, so the state and the times play no
  // part in these tests.
  static TaskSnapshot task(const std::string& id) {
    TaskSnapshot s;
    s.SchemaVersion = 1;
    s.TaskID = id;
    s.JobID = "j1";
    s.SessionID = "s1";
    s.State = "running";
    s.Runtime = "alive";
    s.Version = 1;
    s.CreatedAt = *Time::ParseRFC3339("2026-03-01T10:00:00Z");
    s.UpdatedAt = s.CreatedAt;
    return s;
  }

  // An adapter over the real tmux, recording what it runs.
  TmuxAdapter realAdapter() {
    // Each call makes a new recorder, so recorder_ belongs to the latest adapter. Commands the
    // tests send through tmux_runner_ directly bypass it and do not show in Calls.
    recorder_ = std::make_shared<RecordingTmuxRunner>(tmux_runner_);
    return TmuxAdapter(store_, recorder_, std::string(kDefaultBaseDir));
  }
  bool hasSession(const std::string& name) {
    // The "=" asks for the exact name; without it a session "tarnwick-t10" would answer for
    // "tarnwick-t1".
    return tmux_runner_->Run(Background(), {"has-session", "-t", "=" + name}).ok();
  }
  std::string mappingFile(const std::string& id) const {
    // Put together by hand rather than with mappingPath, so a change of the file layout makes the
    // tests fail.
    return JoinPath(project_, kDefaultBaseDir, ".tmux", id + ".json");
  }

  testing::TempDir tmp_;
  std::string project_;
  std::shared_ptr<FileStore> store_;
  // Declared after tmp_ and so destroyed before it: the variables are put back before the
  // directory they point to goes away.
  std::optional<scopedEnv> tmux_tmpdir_, tmux_, home_;
  std::shared_ptr<TmuxRunner> tmux_runner_;
  std::shared_ptr<RecordingTmuxRunner> recorder_;
};

// A macro because GTEST_SKIP returns from the function it stands in. It has to come before
// realAdapter, since a recorder without an inner runner would report success for every command.
#define REQUIRE_TMUX() \
  if (!tmux_runner_) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)"

TEST(TmuxNamesTest, DefaultNamesAndTheNameRule) {
  EXPECT_EQ(defaultTmuxSessionName("t1"), "tarnwick-t1");
  // 9 + 60 = 69 characters is over the limit, so the id is replaced by 32 digits of its hash.
  EXPECT_EQ(defaultTmuxSessionName(std::string(60, 't')), "tarnwick-4409108038a8dd8e5536e69af6130aef");
  // 9 + 55 = 64 characters is the longest name kept as it is.
  EXPECT_EQ(defaultTmuxSessionName(std::string(55, 'x')), "tarnwick-" + std::string(55, 'x'));
  // Covers both sides of the length limit, 64 and 65, and characters that would change the meaning
  // of a target, such as ":" and "=".
  const std::vector<std::pair<std::string, bool>> names = {{"", true},
                                                           {"a-b_c.D9", true},
                                                           {std::string(64, 'a'), true},
                                                           {std::string(65, 'a'), false},
                                                           {"has space", false},
                                                           {"a:b", false},
                                                           {"ä", false},
                                                           {"=x", false}};
  for (const auto& [name, ok] : names) {
    Error err = validateTmuxName(name);
    EXPECT_EQ(!err, ok) << name;
    if (err) {
      EXPECT_EQ(err.Message(), "tmux name contains invalid characters");
    }
  }
}

// Pins the exact bytes, so a new key order, added spaces or different escaping fails here before
// it can alter files and results that others read.
TEST(TmuxRecordsTest, ResultAndMappingBytes) {
  TmuxMapping m;
  m.TaskID = "t<1>";
  m.ProjectDir = "/p";
  m.Session = "tarnwick-t1";
  m.Window = "task";
  m.Pane = "tarnwick-t1:task.0";
  m.OwnerToken = std::string(32, 'a');
  m.CreatedAt = *Time::ParseRFC3339("2026-03-01T10:00:00.25Z");
  const std::string mapping =
      R"({"schema_version":1,"task_id":"t\u003c1\u003e","project_dir":"/p","session":"tarnwick-t1","window":"task",)"
      R"("pane":"tarnwick-t1:task.0","owner_token":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("created_at":"2026-03-01T10:00:00.25Z","stale":false})";
  EXPECT_EQ(EncodeTmuxMapping(m), mapping);
  Result<TmuxMapping> back = DecodeTmuxMapping(mapping);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
  // An empty token leaves the key out altogether instead of writing an empty string.
  m.OwnerToken.clear();
  EXPECT_EQ(EncodeTmuxMapping(m).find("owner_token"), std::string::npos);

  TmuxResult r;
  r.TaskID = "t1";
  r.Error = CtrlError{"tmux_unavailable", "tmux is not available"};
  EXPECT_EQ(EncodeTmuxResult(r), R"({"schema_version":1,"task_id":"t1","available":false,"idempotent":false,)"
                                 R"("error":{"code":"tmux_unavailable","message":"tmux is not available"}})");
  EXPECT_FALSE(DecodeTmuxMapping("{not json").ok());
  // A value of the wrong type is an error, unlike an unknown key, which the decoder skips.
  EXPECT_FALSE(DecodeTmuxMapping(R"({"stale":"yes"})").ok());
}

// Attaching creates one owned session; attaching again only reads the
// owner marker and returns the same mapping, whatever name it is given.
TEST_F(TmuxAdapterTest, AttachTwiceReadsOnlyTheOwnerMarker) {
  REQUIRE_TMUX();
  TmuxAdapter a = realAdapter();
  TmuxResult first = a.Attach(Background(), project_, "t1", "");
  ASSERT_FALSE(first.Error) << first.Error->Message;
  EXPECT_TRUE(first.Available);
  EXPECT_FALSE(first.Idempotent);
  ASSERT_TRUE(first.Mapping);
  const TmuxMapping& m = *first.Mapping;
  EXPECT_EQ(m.Session, "tarnwick-t1");
  EXPECT_EQ(m.Window, "task");
  EXPECT_EQ(m.Pane, "tarnwick-t1:task.0");
  EXPECT_EQ(m.ProjectDir, project_);
  ASSERT_EQ(m.OwnerToken.size(), 32u);
  EXPECT_EQ(m.OwnerToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Just two commands, in this order: the session has to exist before its option can be set. The
  // token in the second one is the token in the returned mapping.
  EXPECT_EQ(recorder_->Calls(), (Calls{{"new-session", "-d", "-s", "tarnwick-t1", "-n", "task"},
                                       {"set-option", "-t", "=tarnwick-t1:", "@tarnwick-owner", m.OwnerToken}}));
  // The returned mapping and the saved file have to be the same record.
  EXPECT_EQ(readAll(mappingFile("t1")), EncodeTmuxMapping(m));
  struct stat st{};
  ASSERT_EQ(::stat(mappingFile("t1").c_str(), &st), 0);
  // Only the owner may read the file, which holds the token; the directory check below asks the
  // same of its parent.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Dir(mappingFile("t1")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(hasSession("tarnwick-t1"));

  recorder_->Clear();
  // The other name passes the name check but is then unused, because the owned mapping is returned
  // before a session name is chosen.
  TmuxResult second = a.Attach(Background(), project_, "t1", "another-name");
  EXPECT_FALSE(second.Error);
  EXPECT_TRUE(second.Idempotent);
  // Compares the whole record, token and creation time included, so a mapping made anew would be
  // noticed.
  EXPECT_EQ(second.Mapping, first.Mapping);
  EXPECT_EQ(recorder_->Calls(), (Calls{{"show-options", "-v", "-t", "=tarnwick-t1:", "@tarnwick-owner"}}));
}

// A session killed from outside makes the mapping stale: Status saves
// that, Open switches nothing, and Attach makes a new session under the
// same name with a new token.
TEST_F(TmuxAdapterTest, ASessionKilledFromOutsideIsReplaced) {
  REQUIRE_TMUX();
  TmuxAdapter a = realAdapter();
  TmuxResult first = a.Attach(Background(), project_, "t1", "");
  ASSERT_FALSE(first.Error);
  // Sent past the recorder and the adapter, so the mapping file still describes a live session at
  // this point.
  ASSERT_TRUE(tmux_runner_->Run(Background(), {"kill-session", "-t", "=tarnwick-t1"}).ok());

  TmuxResult status = a.Status(Background(), project_, "t1");
  EXPECT_FALSE(status.Error);
  EXPECT_TRUE(status.Available);
  ASSERT_TRUE(status.Mapping);
  EXPECT_TRUE(status.Mapping->Stale);
  // Read from the disk rather than from the result, to show that the mark was saved.
  EXPECT_TRUE(DecodeTmuxMapping(readAll(mappingFile("t1")))->Stale);

  recorder_->Clear();
  TmuxResult open = a.Open(Background(), project_, "t1");
  EXPECT_FALSE(open.Error);
  ASSERT_TRUE(open.Mapping);
  EXPECT_TRUE(open.Mapping->Stale);
  // Open still asks for the owner marker through Status, so the list is not empty; only the switch
  // must be missing.
  for (const auto& call : recorder_->Calls()) EXPECT_NE(call.at(0), "switch-client");

  TmuxResult again = a.Attach(Background(), project_, "t1", "");
  ASSERT_FALSE(again.Error);
  EXPECT_FALSE(again.Idempotent);
  ASSERT_TRUE(again.Mapping);
  EXPECT_EQ(again.Mapping->Session, "tarnwick-t1");
  // The name is used again, so the token is what tells the new session from the old one.
  EXPECT_NE(again.Mapping->OwnerToken, first.Mapping->OwnerToken);
  EXPECT_FALSE(again.Mapping->Stale);
  EXPECT_TRUE(hasSession("tarnwick-t1"));
}

// Detach kills only a session that carries the token, and tmux checks the
// token in the same command that kills.
TEST_F(TmuxAdapterTest, DetachKillsOnlyAnOwnedSession) {
  REQUIRE_TMUX();
  TmuxAdapter a = realAdapter();
  TmuxResult attached = a.Attach(Background(), project_, "t1", "");
  ASSERT_FALSE(attached.Error);
  // Taken before Detach because the expected kill condition contains it.
  const std::string token = attached.Mapping->OwnerToken;
  recorder_->Clear();
  TmuxResult detached = a.Detach(Background(), project_, "t1");
  EXPECT_FALSE(detached.Error);
  EXPECT_TRUE(detached.Available);
  EXPECT_FALSE(detached.Idempotent);
  ASSERT_TRUE(detached.Mapping);
  EXPECT_FALSE(detached.Mapping->Stale);
  const std::vector<std::string> owner = {"show-options", "-v", "-t", "=tarnwick-t1:", "@tarnwick-owner"};
  // The marker is read before the kill and again after it. The second read has to fail or differ,
  // or Detach would report an error and keep the mapping.
  EXPECT_EQ(recorder_->Calls(), (Calls{owner,
                                       {"if-shell", "-t", "=tarnwick-t1:", "-F",
                                        "#{==:#{@tarnwick-owner}," + token + "}", "kill-session -t =tarnwick-t1", ""},
                                       owner}));
  EXPECT_FALSE(hasSession("tarnwick-t1"));
  EXPECT_FALSE(std::filesystem::exists(mappingFile("t1")));

  // With the mapping gone there is nothing to do, which counts as success and is marked
  // idempotent.
  TmuxResult none = a.Detach(Background(), project_, "t1");
  EXPECT_FALSE(none.Error);
  EXPECT_TRUE(none.Idempotent);
  EXPECT_FALSE(none.Mapping);
}

// The session is left running, yet the mapping is still removed: the task no longer has a session
// to its name, and the result says so with Stale.
TEST_F(TmuxAdapterTest, DetachLeavesASessionWhoseOwnerChangedAlive) {
  REQUIRE_TMUX();
  TmuxAdapter a = realAdapter();
  ASSERT_FALSE(a.Attach(Background(), project_, "t1", "").Error);
  // The session keeps its name and loses only its token, so a check by name alone would wrongly
  // take it as owned.
  ASSERT_TRUE(
      tmux_runner_->Run(Background(), {"set-option", "-t", "=tarnwick-t1:", "@tarnwick-owner", "someone-else"}).ok());
  recorder_->Clear();
  TmuxResult detached = a.Detach(Background(), project_, "t1");
  EXPECT_FALSE(detached.Error);
  ASSERT_TRUE(detached.Mapping);
  EXPECT_TRUE(detached.Mapping->Stale);
  // One read and no if-shell: when the first check fails, the kill is not even tried.
  EXPECT_EQ(recorder_->Calls(), (Calls{{"show-options", "-v", "-t", "=tarnwick-t1:", "@tarnwick-owner"}}));
  EXPECT_TRUE(hasSession("tarnwick-t1"));
  EXPECT_FALSE(std::filesystem::exists(mappingFile("t1")));
}

// Outside a tmux client tmux refuses the switch: Open keeps what Status
// found and adds the error.
TEST_F(TmuxAdapterTest, OpenOutsideAClientReportsTheFailedSwitch) {
  REQUIRE_TMUX();
  TmuxAdapter a = realAdapter();
  ASSERT_FALSE(a.Attach(Background(), project_, "t1", "").Error);
  TmuxResult open = a.Open(Background(), project_, "t1");
  ASSERT_TRUE(open.Error);
  EXPECT_EQ(open.Error->Code, "tmux_command_failed");
  EXPECT_EQ(open.Error->Message, "tmux open failed");
  // Status had already found the session alive, and the failed switch does not take that back.
  EXPECT_TRUE(open.Available);
  ASSERT_TRUE(open.Mapping);
  EXPECT_FALSE(open.Mapping->Stale);
  // Only the last call is compared, because the calls of Attach and Status come before it in the
  // same recorder.
  EXPECT_EQ(recorder_->Calls().back(), (std::vector<std::string>{"switch-client", "-t", "tarnwick-t1:task.0"}));
}

// Each row stops at a different check of Attach, which fixes their order as well as their texts.
TEST_F(TmuxAdapterTest, RefusalsComeInTheResult) {
  auto fake = std::make_shared<RecordingTmuxRunner>();
  TmuxAdapter a(store_, fake, std::string(kDefaultBaseDir));
  struct row {
    std::string id, name, code, message;
  };
  // The store accepts an id with a space, so the row for it gets past the lookup and fails on the
  // default name "tarnwick-a b".
  ASSERT_FALSE(store_->SaveTask(Background(), project_, task("a b")));
  // The first row has two faults, a missing task and a name of 65 characters, and the name has to
  // be the one reported. "a/b" fails in the lookup itself, which gives another code than a task
  // that is not there.
  const std::vector<row> rows = {
      {"missing", std::string(65, 'n'), "tmux_invalid_name", "tmux name contains invalid characters"},
      {"missing", "", "task_not_found", "task not found"},
      {"a/b", "", "tmux_task_error", "task lookup failed"},
      {"a b", "", "tmux_invalid_name", "tmux name contains invalid characters"},
  };
  for (const row& r : rows) {
    TmuxResult got = a.Attach(Background(), project_, r.id, r.name);
    ASSERT_TRUE(got.Error) << r.id;
    EXPECT_EQ(got.Error->Code, r.code) << r.id;
    EXPECT_EQ(got.Error->Message, r.message) << r.id;
    EXPECT_FALSE(got.Available);
    EXPECT_FALSE(got.Mapping);
  }
  // All the refusals come before the first tmux command.
  EXPECT_TRUE(fake->Calls().empty());

  // The task "t1" exists, so the lookup passes and the missing runner is the next thing to stop
  // Attach.
  TmuxAdapter without(store_, nullptr, std::string(kDefaultBaseDir));
  TmuxResult unavailable = without.Attach(Background(), project_, "t1", "");
  ASSERT_TRUE(unavailable.Error);
  EXPECT_EQ(unavailable.Error->Code, "tmux_unavailable");
  EXPECT_EQ(unavailable.Error->Message, "tmux is not available");
  TmuxResult nothing = without.Status(Background(), project_, "t1");
  EXPECT_FALSE(nothing.Available);
  EXPECT_FALSE(nothing.Error);
  TmuxResult status = a.Status(Background(), project_, "t1");
  EXPECT_TRUE(status.Available);
  EXPECT_FALSE(status.Mapping);
  EXPECT_FALSE(status.Error);
  // Status does not read the store, so it is the id check in mappingPath that refuses this one.
  TmuxResult bad_id = a.Status(Background(), project_, "../x");
  ASSERT_TRUE(bad_id.Error);
  EXPECT_EQ(bad_id.Error->Message, "mapping read failed");
}

// A mapping that cannot be trusted is never acted upon: Status reports it,
// Detach removes it, Attach replaces it with a new session.
TEST_F(TmuxAdapterTest, InvalidMappingsAreReplacedOrRemoved) {
  // With nothing scripted to fail, Attach succeeds without tmux and writes a real mapping file,
  // which the steps below then alter.
  auto runner = std::make_shared<scriptedRunner>();
  auto recorder = std::make_shared<RecordingTmuxRunner>(runner);
  TmuxAdapter a(store_, recorder, std::string(kDefaultBaseDir));
  TmuxResult made = a.Attach(Background(), project_, "t1", "");
  ASSERT_FALSE(made.Error);
  TmuxMapping m = *made.Mapping;

  // A second adapter over the same files but without a runner. It shows the mapping as stale
  // because it cannot ask tmux.
  TmuxAdapter without(store_, nullptr, std::string(kDefaultBaseDir));
  TmuxResult offline = without.Status(Background(), project_, "t1");
  EXPECT_FALSE(offline.Available);
  ASSERT_TRUE(offline.Mapping);
  EXPECT_TRUE(offline.Mapping->Stale);
  EXPECT_FALSE(DecodeTmuxMapping(readAll(mappingFile("t1")))->Stale) << "the file is not changed";

  // Writes past the adapter's save, so a test can store records that Attach itself would not
  // produce.
  auto put = [&](const TmuxMapping& bad) {
    std::ofstream(mappingFile("t1"), std::ios::binary | std::ios::trunc) << EncodeTmuxMapping(bad);
  };
  TmuxMapping short_token = m;
  // Leaves 31 digits, one fewer than validateMapping demands.
  short_token.OwnerToken.pop_back();
  put(short_token);
  TmuxResult status = a.Status(Background(), project_, "t1");
  ASSERT_TRUE(status.Error);
  EXPECT_EQ(status.Error->Message, "mapping ownership validation failed");
  // Status only reports the invalid mapping; removing it is left to Detach and Attach.
  EXPECT_TRUE(std::filesystem::exists(mappingFile("t1")));
  TmuxResult detached = a.Detach(Background(), project_, "t1");
  ASSERT_TRUE(detached.Error);
  EXPECT_EQ(detached.Error->Code, "tmux_mapping_failed");
  EXPECT_EQ(detached.Error->Message, "mapping ownership validation failed");
  EXPECT_FALSE(std::filesystem::exists(mappingFile("t1")));

  TmuxMapping elsewhere = m;
  // Version, id, session and token are all still right, so the project comparison alone has to
  // refuse this mapping.
  elsewhere.ProjectDir = tmp_.Join("other");
  put(elsewhere);
  runner->owner = m.OwnerToken;  // even a session carrying the token is not trusted
  recorder->Clear();
  TmuxResult replaced = a.Attach(Background(), project_, "t1", "");
  ASSERT_FALSE(replaced.Error);
  EXPECT_FALSE(replaced.Idempotent);
  EXPECT_EQ(replaced.Mapping->ProjectDir, project_);
  EXPECT_NE(replaced.Mapping->OwnerToken, m.OwnerToken);
  // A first call of new-session shows that the marker was not even asked for. Had the mapping
  // passed, show-options would have come first and returned the matching token.
  EXPECT_EQ(recorder->Calls().at(0).at(0), "new-session");

  put(m);
  std::ofstream(mappingFile("t1"), std::ios::binary | std::ios::trunc) << "{torn";
  // Text that does not parse fails in load, before validation, so Attach stops with an error and
  // does not replace the file as it does with an invalid mapping.
  TmuxResult torn = a.Attach(Background(), project_, "t1", "");
  ASSERT_TRUE(torn.Error);
  EXPECT_EQ(torn.Error->Message, "mapping read failed");
}

// A session whose marker cannot be set is removed again by the guarded
// kill, and nothing is recorded.
TEST_F(TmuxAdapterTest, AFailedMarkerRemovesTheNewSession) {
  auto runner = std::make_shared<scriptedRunner>();
  // Creation still succeeds, so the failure falls between making the session and saving its
  // mapping.
  runner->fail = "set-option";
  auto recorder = std::make_shared<RecordingTmuxRunner>(runner);
  TmuxAdapter a(store_, recorder, std::string(kDefaultBaseDir));
  TmuxResult r = a.Attach(Background(), project_, "t1", "");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "tmux_command_failed");
  EXPECT_EQ(r.Error->Message, "tmux ownership marker failed");
  const Calls calls = recorder->Calls();
  // The calls are new-session, set-option and if-shell. The mapping is saved only after the
  // marker, so no file is left behind.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].at(0), "if-shell");
  EXPECT_FALSE(std::filesystem::exists(mappingFile("t1")));

  // The failed attempt left no mapping, so this Attach goes straight to creating a session and
  // fails there.
  runner->fail = "new-session";
  r = a.Attach(Background(), project_, "t1", "");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message, "tmux session creation failed");
}

}  // namespace
}  // namespace tw::taskmonitor

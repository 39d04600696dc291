// "/status", "/sandbox" and "/export" on the chat model, against a recording
// session, real files and the real sandbox probe.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/user_message_text.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "config/config.h"
#include "sandbox/wrap.h"
#include "secrets/mask.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tw::cli::chat {
namespace {

// Drives the report commands as a user would: Submit puts text in the composer and sends it, and
// the assertions read the newest transcript block, stripped of styling. The fixture holds one
// temporary directory as the workspace and one recording session, which the chat does not see
// until a test assigns it to chat.ctrl, so commands can be checked with and without a controller.
// The config tag and the export document are also checked by direct calls. An empty transcript
// reads as an empty string, so a command that printed nothing fails the comparison instead of
// reading past the end.
std::string LastBlock(const chatTUI& chat) {
  return chat.transcript.empty() ? "" : termtext::Strip(chat.transcript.back());
}

class SessionReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The export test looks for its file in this directory, so the session must report it as the
    // workspace before a command runs.
    session->SetWorkspaceRoot(dir.path());
    chat.Update(tui::WindowSizeMsg{100, 30});
  }
  tui::Cmd Submit(std::string_view text) {
    chat.input.SetValue(text);
    return chat.submitComposer();
  }
  testing::TempHome dir;
  // Made for each test but not attached; a test that needs a controller assigns it to chat.ctrl
  // itself.
  std::shared_ptr<testing::RecordingSession> session = std::make_shared<testing::RecordingSession>();
  chatTUI chat;
};

TEST_F(SessionReport, StatusWithoutControllerShowsWorkspaceAndLabel) {
  // Points the home at a path nobody creates, so that a configuration on the machine running the
  // test cannot change the report.
  testing::ScopedEnv no_home("TARNWICK_HOME", dir.Join("nowhere"));
  // The surrounding spaces belong to the case: the model row must show the label trimmed.
  chat.label = " provider/model-x ";
  chat.effortLevel = "high";
  chat.balance = "$4.20";
  chat.mouseCaptureOff = true;
  Submit("/status");
  const std::string block = LastBlock(chat);
  std::vector<std::string> lines = Split(block, "\n");
  // Stops the test before rows 0 to 5 are indexed; the config row is looked up as the last line,
  // wherever it lands.
  ASSERT_GE(lines.size(), 6u) << block;
  EXPECT_EQ(lines[0], "Session status");
  EXPECT_EQ(lines[1], "  mode       Workspace");
  EXPECT_EQ(lines[2], "  model      provider/model-x");
  EXPECT_EQ(lines[3], "  effort     effort high");
  EXPECT_EQ(lines[4], "  balance    $4.20");
  EXPECT_EQ(lines[5], "  mouse      native mouse");
  EXPECT_TRUE(HasPrefix(lines.back(), "  config     ")) << block;
  // No controller means no context use and no job count, and their rows are left out rather than
  // shown empty.
  EXPECT_EQ(block.find("context"), std::string::npos);
  EXPECT_EQ(block.find("jobs"), std::string::npos);
}

TEST_F(SessionReport, StatusWithControllerShowsContextAndJobs) {
  chat.ctrl = session;
  chat.modelRef = "ref/one";
  // Set only to lose: the model row shows modelRef when both are present.
  chat.label = "ignored label";
  chat.statusSnapshot = [] {
    chatTUI::statusSnapshotData d;
    d.attached = true;
    d.toolApprovalMode = "workspace-write";
    // 50,000 used of 100,000 gives the 50% in the context row; the ratio of 0.8 puts compaction at
    // 80%, which leaves the 30% to compact.
    d.contextUsed = 50'000;
    d.contextWindow = 100'000;
    d.compactRatio = 0.8;
    d.jobs = 2;
    return d;
  };
  // Drops a status cached before the snapshot function was replaced, so that /status reports the
  // values above.
  chat.statusCache_.reset();
  chat.sessionCacheHit = 90;
  chat.sessionCacheMiss = 10;
  Submit("/status");
  const std::string block = LastBlock(chat);
  std::vector<std::string> lines = Split(block, "\n");
  // The title and six rows. Effort, balance and mouse do not appear because this test sets none of
  // them.
  ASSERT_EQ(lines.size(), 7u) << block;
  EXPECT_EQ(lines[1], "  mode       Workspace");
  EXPECT_EQ(lines[2], "  model      ref/one");
  EXPECT_TRUE(HasPrefix(lines[3], "  context    ")) << lines[3];
  EXPECT_NE(lines[3].find("ctx (50%) \xc2\xb7 30% to compact"), std::string::npos) << lines[3];
  EXPECT_TRUE(HasPrefix(lines[4], "  cache      ")) << lines[4];
  EXPECT_EQ(lines[5], "  jobs       \xe2\x9a\x99 2");
  EXPECT_TRUE(HasPrefix(lines[6], "  config     "));
}

TEST_F(SessionReport, ConfigTagNamesTheProjectFile) {
  testing::ScopedEnv no_home("TARNWICK_HOME", dir.Join("nowhere"));
  // With no configuration file found, the tag is the text for built-in defaults.
  EXPECT_EQ(activeConfigTag(), "(defaults \xe2\x80\x94 no config file)");
}

TEST_F(SessionReport, SandboxNotLoadedAndLoaded) {
  Submit("/sandbox");
  EXPECT_EQ(LastBlock(chat), "  \xc2\xb7 sandbox: config not loaded");

  auto cfg = std::make_shared<config::Config>();
  cfg->sandbox.workspace_root = "/srv/work";
  cfg->sandbox.allow_write = {"/tmp/a", "/tmp/b"};
  cfg->sandbox.bash = "off";
  cfg->sandbox.network = true;
  // /sandbox reports from chat.cfg, which was unset for the first submit and so gave the "not
  // loaded" line.
  chat.cfg = cfg;
  Submit("/sandbox");
  // write_roots is the workspace root followed by the allow_write entries in their given order, so
  // the same paths show up in more than one row.
  EXPECT_EQ(LastBlock(chat),
            "  \xc2\xb7 sandbox\n"
            "  phase 0  file-writer confinement\n"
            "    write_roots  /srv/work, /tmp/a, /tmp/b\n"
            "    workspace_root  /srv/work\n"
            "    allow_write  /tmp/a, /tmp/b\n"
            "  phase 1  OS bash sandbox\n"
            "    bash        off\n"
            "    network     true");
}

TEST_F(SessionReport, SandboxEnforcedWithoutBubblewrapExplains) {
  auto cfg = std::make_shared<config::Config>();
  chat.cfg = cfg;
  {
    // Hides bwrap from the probe. Availability is remembered between calls, so it must be
    // forgotten after PATH changes, or an earlier result would be reported.
    testing::ScopedEnv path("PATH", dir.Join("empty-bin"));
    sandbox::ForgetAvailability();
    Submit("/sandbox");
  }
  // Runs once PATH is restored, so that later tests in this process do not inherit the
  // "unavailable" result.
  sandbox::ForgetAvailability();
  const std::string block = LastBlock(chat);
  // An untouched Config asks for enforcement with the network off, so both values here are
  // defaults.
  EXPECT_NE(block.find("    bash        enforce (unavailable: no OS sandbox on this host; bash execution is refused. "
                       "Ensure `bwrap` (bubblewrap) is installed and unprivileged user namespaces are enabled, or "
                       "explicitly select Full access for an unconfined session.)\n    network     false"),
            std::string::npos)
      << block;
  // sandbox-exec is the macOS tool and has no place in advice about bubblewrap.
  EXPECT_EQ(block.find("sandbox-exec"), std::string::npos);
}

TEST_F(SessionReport, ExportDocument) {
  std::vector<provider::Message> h;
  auto add = [&](std::string role, std::string content) {
    provider::Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    h.push_back(std::move(m));
  };
  add("user", "first question");
  add("user", "  second part  ");
  add("user", std::string(agent::kSteerMarker) + "\n\nsteer this way");
  add("tool", "tool output");
  add("assistant", "  the answer  ");
  add("assistant", "   ");
  add("assistant", "more");
  add("user", "thanks");
  // Neighbouring messages of one role share a heading, and their text is trimmed. The steer
  // message, the tool output and the blank answer leave no trace, so "thanks" opens a new User
  // section only because an answer came before it.
  EXPECT_EQ(exportDocument(h),
            "# tarnwick session\n\n"
            "## User\n\nfirst question\n\nsecond part\n\n"
            "## Assistant\n\nthe answer\n\nmore\n\n"
            "## User\n\nthanks\n\n");
  // Elements 2 and 3, the steer message and the tool output. With nothing to show, the result is
  // empty and not a bare title.
  std::vector<provider::Message> only_steer(h.begin() + 2, h.begin() + 4);
  EXPECT_EQ(exportDocument(only_steer), "");
}

TEST_F(SessionReport, ExportWritesTheMaskedFileInTheWorkspace) {
  chat.ctrl = session;
  Submit("/export");
  EXPECT_EQ(LastBlock(chat), "  \xc2\xb7 no messages to export");

  // Registers the value under a name; the export must then write [secret:TEST_TOKEN] in its place.
  secrets::RememberValues({{"TEST_TOKEN", "sk-very-secret-value-123"}});
  session->AddHistory("user", "my key is sk-very-secret-value-123");
  session->AddHistory("assistant", "noted");
  // A fixed time lets the test compute the same file name as the command.
  FakeClock clock(WallTime(std::chrono::seconds(1'700'000'000)));
  chat.clock = &clock;
  Submit("/export");
  const std::string name = exportFileName(clock.Now());
  ASSERT_TRUE(HasPrefix(name, "session-"));
  ASSERT_EQ(name.size(), std::string("session-YYYYMMDD-HHMMSS.md").size());
  const std::string path = dir.Join(name);
  EXPECT_EQ(LastBlock(chat), "  \xc2\xb7 session exported to " + path);
  const std::string doc = dir.ReadFile(name);
  EXPECT_EQ(doc.find("sk-very-secret-value-123"), std::string::npos) << doc;
  EXPECT_NE(doc.find("## User\n\nmy key is [secret:TEST_TOKEN]\n\n## Assistant\n\nnoted\n\n"), std::string::npos)
      << doc;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The remembered values are shared by the whole process, so they are taken out again for the
  // tests that follow.
  secrets::ForgetValues({{"TEST_TOKEN", "sk-very-secret-value-123"}});

  // A workspace that cannot be written: the failure is noticed.
  dir.WriteFile("not-a-dir", "x");
  // A regular file stands where the directory should be, so creating a file beneath it fails
  // whatever the user's permissions.
  session->SetWorkspaceRoot(dir.Join("not-a-dir"));
  Submit("/export");
  EXPECT_TRUE(HasPrefix(LastBlock(chat), "  \xc2\xb7 export failed: ")) << LastBlock(chat);
}

}  // namespace
}  // namespace tw::cli::chat

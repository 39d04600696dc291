// The resume catalog and query matching over a real session store in a
// temporary home: what is listed, in which order, what a query reaches,
// the other projects' entries, and copies.

#include "cli/resume_target.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "boot/boot.h"
#include "cli/chat/resume_entry.h"
#include "cli/session_service.h"
#include "config/config.h"
#include "control/controller.h"
#include "provider/provider.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "session/session.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

namespace fs = std::filesystem;

class ResumeTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = home_.Join("ws");
    fs::create_directories(ws_);
    cwd_ = fs::current_path();
    fs::current_path(ws_);
  }
  void TearDown() override { fs::current_path(cwd_); }

  // A stored session of the workspace (or of `root`) with one user message
  // per text; an empty list gives an empty session.
  std::string Make(const std::string& id, const std::vector<std::string>& texts, const std::string& root = "") {
    const std::string dir = resolveCLISessionDir(root.empty() ? ws_ : root);
    std::shared_ptr<session::Service> svc = cliSessionService(dir);
    EXPECT_NE(svc, nullptr);
    if (!svc) return "";
    session::CreateOptions co;
    co.session_id = id;
    auto s = svc->Persistence()->Create(co);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (!s.ok()) return "";
    if (!texts.empty()) {
      session::Batch b;
      b.operation_id = "op-" + id;
      int n = 0;
      for (const std::string& t : texts) {
        session::Event e;
        e.kind = "message/complete";
        e.payload = json::RawMessage(R"({"message":{"role":"user","id":"m)" + std::to_string(n++) + R"(","content":)" +
                                     json::Quote(t) + "}}");
        b.events.push_back(std::move(e));
      }
      auto c = (*s)->Append(Background(), b);
      EXPECT_TRUE(c.ok()) << c.error().Message();
    }
    EXPECT_FALSE((*s)->Close(Background()));
    auto md = svc->Query()->RefreshMetadata(Background(), svc->HostID(), id);
    EXPECT_TRUE(md.ok()) << md.error().Message();
    return id;
  }

  static std::vector<std::string> IDs(const std::vector<resumeEntry>& es) {
    std::vector<std::string> out;
    for (const resumeEntry& e : es) out.push_back(e.session.session_id + (e.project.empty() ? "" : "@" + e.project));
    return out;
  }

  testing::TempHome home_;
  std::string ws_;
  fs::path cwd_;
};

TEST_F(ResumeTargetTest, QueriesMatchExactlyFirstThenLooselyAndNeverAnEmptySession) {
  Make("s-alpha", {"Fix the parser"});
  Make("s-beta", {"parser docs\x1b[2J for s-alpha"});
  Make("s-gamma", {"Unrelated"});
  Make("s-empty", {});
  const std::string dir = workingSessionDir();

  // The empty session is never listed.
  std::vector<resumeEntry> all = canonicalResumeEntries(Background(), dir);
  EXPECT_EQ(all.size(), 3u);
  bool raw_escape = false;
  for (const resumeEntry& e : all) {
    raw_escape = raw_escape || e.session.preview.find('\x1b') != std::string::npos;
    EXPECT_NE(e.session.session_id, "s-empty");
    EXPECT_EQ(e.target.service, cliSessionService(dir));
  }

  EXPECT_TRUE(raw_escape) << "the stored preview keeps what was typed";
  struct Case {
    std::string query;
    std::string want;  // the session, or the error text
  };
  const Case cases[] = {
      {"s-alpha", "s-alpha"},  // exact wins over the other session's text
      {"session-id:s-alpha", "s-alpha"},
      {"  s-gamma ", "s-gamma"},
      {"UNRELATED", "s-gamma"},  // loose matching ignores case
      {"parser", "error: session query \"parser\" is ambiguous (2 matches)"},
      {"s-empty", "s-empty"},                            // an exact identifier reaches every stored session
      {"empty", "error: no session matches \"empty\""},  // but never a piece of one
      {"nothing", "error: no session matches \"nothing\""},
      {"", ""},
      {std::string(kResumePickerMarker), ""},
  };
  for (const Case& c : cases) {
    Result<cliResumeTarget> t = resolveSessionQuery(dir, c.query);
    const std::string got = t.ok() ? t->ref.session_id : "error: " + t.error().Message();
    EXPECT_EQ(got, c.want) << c.query;
  }
  Result<cliResumeTarget> amb = resolveSessionQuery(dir, "parser");
  ASSERT_FALSE(amb.ok());
  EXPECT_EQ(ambiguousMatches(amb.error()).size(), 2u);

  // Without a chooser the ambiguous query lists its matches on the writer.
  std::FILE* err = std::tmpfile();
  auto [target, code] = resumeQueryTarget(dir, "parser", err, nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(target.empty());
  std::rewind(err);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), err));
  std::fclose(err);
  EXPECT_NE(text.find("error: session query \"parser\" is ambiguous (2 matches)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  s-alpha  0 turns \xc2\xb7 Fix the parser\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a stored text drove the terminal";
  EXPECT_NE(text.find("run again with `--resume <id>` using one of the ids above\n"), std::string::npos) << text;
  // With one, it decides.
  auto chosen = resumeQueryTarget(dir, "parser", stderr, [](const std::vector<resumeEntry>& es) {
    return std::pair<cliResumeTarget, int>{es.back().target, 0};
  });
  EXPECT_EQ(chosen.second, 0);
  EXPECT_FALSE(chosen.first.empty());

  // --copy needs a session; --continue takes the newest.
  EXPECT_EQ(headlessResumeTarget("", false, true).second, 2);
  auto cont = headlessResumeTarget("", true, false);
  EXPECT_EQ(cont.second, 0);
  EXPECT_EQ(cont.first.ref.session_id, all.front().session.session_id);
  EXPECT_EQ(headlessResumeTarget("nothing", true, false).second, 1);
  // A query wins over --continue.
  EXPECT_EQ(headlessResumeTarget("s-gamma", true, false).first.ref.session_id, "s-gamma");
  EXPECT_EQ(interactiveResumeTarget("s-gamma", true, false).first.ref.session_id, "s-gamma");
  // "false" counts as not given; --copy then has no session.
  EXPECT_EQ(interactiveResumeTarget("false", false, true).second, 2);
}

TEST_F(ResumeTargetTest, ResumeListsThisProjectThenTheNewestOfEachOtherProject) {
  const std::string other = home_.Join("proj/other");
  const std::string third = home_.Join("proj/third/");
  fs::create_directories(other);
  fs::create_directories(third);
  Make("o-old", {"older work"}, other);
  Make("o-new", {"newer work"}, other);
  Make("t-one", {"third work"}, third);
  Make("w-one", {"here"});
  home_.WriteFile("home/.tarnwick/desktop-projects.json", R"({"projects":[{"root":")" + other + R"("},{"root":")" +
                                                              third + R"("},{"root":")" + ws_ + R"("},{"root":")" +
                                                              other + R"("},{"root":"relative/x"}]})");
  std::vector<resumeEntry> es = resumeEntries(workingSessionDir());
  ASSERT_GE(es.size(), 3u);
  EXPECT_EQ(es.front().session.session_id, "w-one");
  EXPECT_TRUE(es.front().project.empty());
  std::vector<std::string> ids = IDs(es);
  EXPECT_EQ(ids.size(), 3u) << ::testing::PrintToString(ids);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "t-one@third"), ids.end()) << ::testing::PrintToString(ids);
  // Of the other project only one session, from its own service.
  int others = 0;
  for (const resumeEntry& e : es) {
    if (e.project == "other") {
      ++others;
      EXPECT_EQ(e.target.service, cliSessionService(resolveCLISessionDir(other)));
    }
  }
  EXPECT_EQ(others, 1);
  // A missing or broken project list gives no other projects.
  home_.WriteFile("home/.tarnwick/desktop-projects.json", "{not json");
  EXPECT_EQ(IDs(resumeEntries(workingSessionDir())), std::vector<std::string>{"w-one"});
}

TEST_F(ResumeTargetTest, EveryCopyIsANewSessionWithTheConversation) {
  Make("src", {"remember the number 7"});
  auto [target, code] = headlessResumeTarget("src", false, true);
  ASSERT_EQ(code, 0);
  Result<cliResumeTarget> a = copyResumeTarget("", target, nullptr);
  Result<cliResumeTarget> b = copyResumeTarget("", target, nullptr);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_NE(a->ref.session_id, b->ref.session_id);
  EXPECT_NE(a->ref.session_id, "src");
  auto history = a->service->Query()->History(Background(), a->ref.host_id, a->ref.session_id);
  ASSERT_TRUE(history.ok()) << history.error().Message();
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(copyResumeTarget("", cliResumeTarget{}, nullptr).error().Message(), "copy requires a session identity");
}

// A resumed session runs on the model it saved: read from its catalog
// record while that matches the log, else from the log itself; --model
// wins over both.
TEST_F(ResumeTargetTest, AResumedSessionRunsOnItsSavedModel) {
  Make("saved", {"first question"});
  const std::string dir = resolveCLISessionDir(ws_);
  std::shared_ptr<session::Service> svc = cliSessionService(dir);
  ASSERT_NE(svc, nullptr);
  auto setModel = [&](const std::string& ref) {
    auto s = svc->Persistence()->Open("saved", "write");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session::Batch b;
    b.operation_id = "model-" + ref;
    session::Event e;
    e.kind = "session/config";
    e.payload = json::RawMessage(R"({"modelRef":)" + json::Quote(ref) + R"(,"modelIdentity":""})");
    b.events.push_back(std::move(e));
    auto c = (*s)->Append(Background(), b);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_FALSE((*s)->Close(Background()));
  };
  const cliResumeTarget target{session::SessionRef{svc->HostID(), "saved"}, svc};
  auto modelFor = [&](std::string flag) {
    EXPECT_FALSE(applyResumeTargetModel(flag, target, nullptr));
    return flag;
  };
  setModel("acme/first");
  ASSERT_TRUE(svc->Query()->RefreshMetadata(Background(), svc->HostID(), "saved").ok());
  ASSERT_EQ(svc->Query()->Stat(Background(), svc->HostID(), "saved")->metadata_status, "ready");
  EXPECT_EQ(modelFor(""), "acme/first");
  // Without the record (a disposable file) the log is folded.
  setModel("acme/second");
  fs::remove(fs::path(svc->Persistence()->Root()) / ".query-cache" / "saved" / "catalog-metadata.json");
  EXPECT_EQ(modelFor(""), "acme/second");
  EXPECT_EQ(modelFor("other/chosen"), "other/chosen");
}

// A session that recorded an agent preset, or a chat that runs one, resumes
// in a controller of its own built with the session's preset; a session of
// the default preset opens in the chat's controller. A prepared controller
// that cannot be put in place is closed, and the chat keeps its session.
TEST_F(ResumeTargetTest, APresetSessionResumesInAControllerOfItsOwn) {
  Make("plain", {"first question"});
  const std::string dir = resolveCLISessionDir(ws_);
  std::shared_ptr<session::Service> svc = cliSessionService(dir);
  ASSERT_NE(svc, nullptr);
  {
    session::CreateOptions co;
    co.session_id = "preset";
    auto s = svc->Persistence()->Create(co);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session::Batch b;
    b.operation_id = "op-preset";
    b.turn_id = "turn-1";
    for (auto [kind, payload] : std::vector<std::pair<std::string, std::string>>{
             {"session/agent-preset", R"({"preset":"reviewer"})"},
             {"turn/start", "{}"},
             {"message/complete", R"({"message":{"role":"user","id":"u1","content":"review this"}})"},
             {"turn/end", R"({"status":"completed"})"}}) {
      session::Event e;
      e.kind = kind;
      e.payload = json::RawMessage(payload);
      b.events.push_back(std::move(e));
    }
    ASSERT_TRUE((*s)->Append(Background(), b).ok());
    ASSERT_FALSE((*s)->Close(Background()));
  }
  auto cfg = std::make_shared<config::Config>(config::Default());
  int builds = 0;
  auto build = [&](const session::SessionRef& ref,
                   const std::shared_ptr<session::Service>& service) -> Result<std::shared_ptr<control::Controller>> {
    ++builds;
    boot::Options o;
    o.workspace_root = ws_;
    o.require_credentials = false;
    o.config = cfg;
    o.session_service = svc;
    if (!ref.session_id.empty()) {
      o.agent_preset_source = {ref.host_id, ref.session_id};
      o.agent_preset_service = service;
    }
    TW_ASSIGN_OR_RETURN(boot::BuildResult r, boot::BuildRuntime(Background(), std::move(o)));
    return r.controller;
  };
  Result<std::shared_ptr<control::Controller>> chat = build({}, nullptr);
  ASSERT_TRUE(chat.ok()) << chat.error().Message();
  std::shared_ptr<control::Controller> current = *chat;
  builds = 0;
  const session::SessionRef plain{svc->HostID(), "plain"}, preset{svc->HostID(), "preset"};
  std::vector<std::shared_ptr<control::Controller>> published;
  presetResumeSteps steps;
  steps.prepare = [&](const session::SessionRef& ref, const std::shared_ptr<session::Service>& service) {
    return preparePresetResume(*current, false, ref, service, build);
  };
  Error publish_err;
  steps.publish = [&](const std::shared_ptr<control::Controller>& next) {
    if (publish_err) return publish_err;
    published.push_back(next);
    return Error();
  };

  // The default preset on both sides: the chat's controller opens it.
  ASSERT_FALSE(commitResumeTarget(current.get(), plain, svc, steps));
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(current->SessionRef().first, plain);

  // Put in place refused: the prepared controller is closed, the chat stays.
  publish_err = Error::New("not now");
  Error refused = commitResumeTarget(current.get(), preset, svc, steps);
  EXPECT_EQ(refused.Message(), "not now");
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(current->SessionRef().first, plain);

  publish_err = Error();
  ASSERT_FALSE(commitResumeTarget(current.get(), preset, svc, steps));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]->AgentPreset(), "reviewer");
  EXPECT_EQ(published[0]->SessionRef().first, preset);
  EXPECT_EQ(current->SessionRef().first, plain);

  // Refusals of the preparation.
  Result<std::shared_ptr<control::Controller>> busy = preparePresetResume(*current, true, preset, svc, build);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "finish active work and runtime switches before resuming an agent preset");
  Result<std::shared_ptr<control::Controller>> seamless = preparePresetResume(*current, false, preset, svc, nullptr);
  ASSERT_FALSE(seamless.ok());
  EXPECT_EQ(seamless.error().Message(), "resuming an agent preset requires the runtime rebuild seam");
  // A chat that runs a preset rebuilds for a default session too.
  Result<std::shared_ptr<control::Controller>> back = preparePresetResume(*published[0], false, plain, svc, build);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_NE(*back, nullptr);
  (*back)->Close();
  published[0]->Close();
  current->Close();
}

TEST(ResumeFlagTest, OptionalValueAndSummaries) {
  using V = std::vector<std::string>;
  EXPECT_EQ(normalizeOptionalResumeArg({"--resume", "abc", "-r", "x y", "-c"}), (V{"--resume=abc", "-r=x y", "-c"}));
  EXPECT_EQ(normalizeOptionalResumeArg({"-r", "--model", "m", "--resume"}), (V{"-r", "--model", "m", "--resume"}));
  EXPECT_EQ(normalizeOptionalResumeArg({"--resume", ""}), (V{"--resume="}));
  EXPECT_EQ(normalizedResumeFlag(" TRUE "), kResumePickerMarker);
  EXPECT_EQ(normalizedResumeFlag("False"), "");
  EXPECT_EQ(normalizedResumeFlag(" q "), "q");

  session::SessionInfo s;
  s.turns = 3;
  EXPECT_EQ(chat::sessionSummary(s), "3 turns \xc2\xb7 (no user message yet)");
  s.preview = " first ";
  EXPECT_EQ(chat::sessionSummary(s), "3 turns \xc2\xb7 first");
  s.title = "Title";
  EXPECT_EQ(chat::sessionSummary(s), "3 turns \xc2\xb7 Title");
  EXPECT_EQ(chat::resumeEntryTime(s), "");
}

}  // namespace
}  // namespace tw::cli

// The bottom of the chat's screen in process: one frame of a running turn
// with the footer's git group, extension status lines in the transcript and
// three items waiting in the inbox, at 200x60; and one git collection of
// the footer's figures in a real repository of 10,000 files with a few
// changes, as the command off the update loop runs it.
// Aims: the frame under 1 ms, the collection under 150 ms.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/chat/chat.h"
#include "cli/chat/gitstatus.h"
#include "cli/chat/intake.h"
#include "event/event.h"
#include "testing/recording_session.h"
#include "testing/temp_home.h"

namespace {

using namespace tw;
using namespace tw::cli::chat;

// The recording session with an inbox of three queued follow-ups.
class InboxSession : public testing::RecordingSession {
 public:
  Result<control::ChatInboxSnapshot> InboxSnapshot() const override {
    control::ChatInboxSnapshot s;
    for (int i = 0; i < 3; ++i) s.items.push_back({"id" + std::to_string(i), "followup", "queued", "item"});
    s.paused = true;
    return s;
  }
};

void BM_FooterFrameWithGitExtensionsAndInbox(benchmark::State& state) {
  auto session = std::make_shared<InboxSession>();
  chatTUI chat;
  chat.ctrl = session;
  chat.turnCtl = session;
  chat.Update(tui::WindowSizeMsg{200, 60});
  chat.git = gitStatus{"tarnwick", "feature/footer", false, 12, 3, 2};
  for (int i = 0; i < 20; ++i) {
    event::Event e;
    e.kind = event::Kind::kExtensionStatus;
    auto p = std::make_shared<event::ExtensionSurfacePayload>();
    p->plugin_id = "ci";
    auto s = std::make_shared<event::ExtensionStatusView>();
    s->label = "Build";
    s->detail = std::to_string(i) + " of 20";
    s->progress = i / 20.0;
    s->severity = i % 2 ? "warn" : "";
    p->status = s;
    e.extension = p;
    chat.Update(agentEventMsg{std::move(e)});
  }
  event::Event started;
  started.kind = event::Kind::kTurnStarted;
  chat.Update(agentEventMsg{started});
  chat.turnTokens = 12'345;
  (void)chat.View();
  int n = 0;
  for (auto _ : state) {
    chat.Update(tui::ParseKey(n++ % 2 ? "a" : "backspace"));
    benchmark::DoNotOptimize(chat.View());
  }
}
BENCHMARK(BM_FooterFrameWithGitExtensionsAndInbox)->Unit(benchmark::kMicrosecond);

// A repository of 10,000 committed files in 100 directories, two of them
// changed and one new file beside them.
class BigRepo {
 public:
  BigRepo() {
    namespace fs = std::filesystem;
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = fs::path(dir_.path()) / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        const fs::path file = dir / ("file" + std::to_string(f) + ".txt");
        std::ofstream(file) << "line " << f << "\n";
        // Files older than the index, as in a repository worked in: none is
        // racily clean, which would make every status read it again.
        fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
      }
    }
    const std::string git = "git -C '" + dir_.path() + "' -c user.name=b -c user.email=b@example.com ";
    ok_ = std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -qm all").c_str()) == 0;
    std::ofstream(fs::path(dir_.path()) / "dir3" / "file7.txt", std::ios::app) << "more\n";
    std::ofstream(fs::path(dir_.path()) / "dir50" / "file1.txt") << "changed\n";
    std::ofstream(fs::path(dir_.path()) / "new.txt") << "new\n";
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  bool ok_ = false;
};

void BM_GitCollection10000Files(benchmark::State& state) {
  static BigRepo repo;
  if (!repo.ok()) {
    state.SkipWithError("git init failed");
    return;
  }
  (void)collectGitStatus(repo.path());  // the index is refreshed once
  for (auto _ : state) {
    gitStatus s = collectGitStatus(repo.path());
    if (s.Branch != "main" || s.Added != 2 || s.Removed != 1 || s.Untracked != 1) {
      state.SkipWithError("unexpected figures");
      return;
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GitCollection10000Files)->Unit(benchmark::kMillisecond);

}  // namespace

// The controller's branches and rewinds. Aims: FormatBranchTree of 1,000
// branches < 5 ms; Branches over 10,000 stored sessions, read in pages of
// 100, < 50 ms; a code rewind of a turn that changed 500 files: preview
// < 50 ms, commit < 1 s.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/json.h"
#include "base/path.h"
#include "checkpoint/observer.h"
#include "checkpoint/store.h"
#include "control/branches.h"
#include "control/controller.h"
#include "session/persistence.h"
#include "session/service.h"
#include "session/store.h"
#include "tool/registry.h"

namespace {

using namespace tw;

// Returns an empty string when mkdtemp fails; otherwise the path is copied out of the local array.
std::string TempDir() {
  char dir[] = "/tmp/control-rewind-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return dir;
}

void BM_FormatBranchTree(benchmark::State& state) {
  // The fixed seed gives the same tree on each run, which keeps timings comparable.
  std::mt19937 rng(7);
  std::vector<control::BranchInfo> branches(1000);
  for (int i = 0; i < 1000; ++i) {
    control::BranchInfo& b = branches[i];
    b.ID = "019b" + std::to_string(100000 + i) + "-session-identifier";
    // The parent index is rng() % i, so it lies in 0..i-1 and points at a branch already filled
    // in. That keeps the tree free of cycles with branch 0 as its single root; for i = 1 the
    // parent can only be branch 0.
    if (i > 0) b.ParentID = branches[rng() % i].ID;
    b.Preview = "refactor the parser module and add tests for case " + std::to_string(i);
    b.Turns = i % 7;
  }
  for (auto _ : state) benchmark::DoNotOptimize(control::FormatBranchTree(branches, branches[500].ID));
}
BENCHMARK(BM_FormatBranchTree)->Unit(benchmark::kMillisecond);

std::shared_ptr<agent::Agent> NewExecutor(const std::string& ws) {
  agent::AgentOptions ao;
  ao.workspace_root = ws;
  return agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr,
                           ao);
}

void BM_Branches10000(benchmark::State& state) {
  const std::string root = TempDir();
  for (int i = 0; i < 10000; i++) {
    char id[16];
    // The zero padding makes names of equal length, s00000 to s09999: six characters and the
    // terminator, well within the 16 bytes.
    std::snprintf(id, sizeof id, "s%05d", i);
    if (session::createSessionDir(JoinPath(root, id), id, std::chrono::system_clock::now())) {
      state.SkipWithError("create session");
      return;
    }
  }
  auto svc = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  if (!svc.ok()) {
    state.SkipWithError("service");
    return;
  }
  (*svc)->MetadataOnlyListings();
  control::Options o;
  o.executor = NewExecutor(root);
  o.session_service = *svc;
  o.exclusive_session = true;
  std::shared_ptr<control::Controller> c = control::Controller::New(o);
  // The first listing reads every session's files; once the files are
  // older than their times' granularity, a listing stats them only.
  const auto t0 = std::chrono::steady_clock::now();
  if (Result<std::vector<control::BranchInfo>> first = c->Branches(); !first.ok() || first->size() != 10000) {
    state.SkipWithError("branches");
    return;
  }
  // The cold listing is reported as its own counter, since the loop below is meant to show only
  // the repeated ones.
  state.counters["first_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // This wait gives the session files the age described above. The untimed listing after it takes
  // whatever re-reading is still due, so it does not land in the first timed iteration.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  (void)c->Branches();
  for (auto _ : state) {
    Result<std::vector<control::BranchInfo>> list = c->Branches();
    if (!list.ok() || list->size() != 10000) state.SkipWithError("branches");
  }
  // The controller is closed before the service it uses is shut down, and the directory goes last,
  // once neither needs its files. The error_code overload keeps a failed removal from throwing.
  c->Close();
  (void)(*svc)->Shutdown(Background());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_Branches10000)->Unit(benchmark::kMillisecond);

// A controller on a fresh on-disk session whose checkpoint turn 0 changed
// 500 files of the workspace.
struct rewindFixture {
  std::string home = TempDir();
  std::string ws = TempDir();
  std::shared_ptr<session::Service> service;
  std::shared_ptr<control::Controller> c;

  // Sets up the state in a fixed order: service, controller, bound session, original files, then
  // one checkpointed turn that rewrites them. Returns false if the service or the session binding
  // fails, and the destructor copes with the half-built fixture.
  bool Build() {
    auto svc = session::Service::NewService(
        "local", std::make_shared<session::FilesystemPersistence>(JoinPath(home, "sessions")));
    if (!svc.ok()) return false;
    service = *svc;
    control::Options o;
    o.executor = NewExecutor(ws);
    o.session_service = service;
    o.exclusive_session = true;
    o.workspace_root = ws;
    c = control::Controller::New(o);
    if (!c->BindFreshSession(Background(), "").ok()) return false;
    std::filesystem::create_directories(JoinPath(ws, "src"));
    // These writes happen before any checkpoint is begun and bypass the observer, so "before N" is
    // the content that a rewind of turn 0 has to bring back.
    for (int i = 0; i < 500; ++i) std::ofstream(Path(i)) << "before " << i << "\n";
    return Turn("after");
  }
  std::string Path(int i) const { return JoinPath(ws, "src/f" + std::to_string(i) + ".txt"); }
  // One more checkpoint whose tool writes rewrite every file.
  bool Turn(const std::string& text) {
    c->beginCheckpoint("change everything", nullptr);
    std::shared_ptr<checkpoint::MutationObserver> observer =
        checkpoint::MutationObserver::New(c->checkpointState().storeRef());
    // beginCheckpoint has already moved nextTurn past the new checkpoint, so the turn that owns
    // these writes is nextTurn() - 1. After Build that is turn 0.
    observer->SetOwnershipTurn(c->checkpointState().nextTurn() - 1);
    for (int i = 0; i < 500; ++i) {
      // This has to come before the stream below is opened: std::ios::trunc empties the file, and
      // the old content could no longer be captured.
      observer->BeforeMutation(Path(i), "write_file", "");
      // The temporary stream closes at the end of the statement, so AfterMutation finds the
      // finished file and not a partly buffered one.
      std::ofstream(Path(i), std::ios::trunc) << text << " " << i << "\n";
      observer->AfterMutation(Path(i), "write_file");
    }
    return true;
  }
  // Either pointer may still be null when Build stopped early. The controller is closed before its
  // service, and the directories are removed only after both.
  ~rewindFixture() {
    if (c) c->Close();
    if (service) (void)service->Shutdown(Background());
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    std::filesystem::remove_all(ws, ec);
  }
};

void BM_RewindPreview500(benchmark::State& state) {
  rewindFixture f;
  if (!f.Build()) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    // The plan is never committed, so the files stay changed and each iteration previews the same
    // 500-file rewind of turn 0.
    auto [plan, err] = f.c->PrepareRewind(0, control::kRewindCode);
    if (err || !plan.can_files || plan.file_count != 500) state.SkipWithError("preview");
  }
}
BENCHMARK(BM_RewindPreview500)->Unit(benchmark::kMillisecond);

void BM_RewindCommit500(benchmark::State& state) {
  rewindFixture f;
  if (!f.Build()) {
    state.SkipWithError("fixture");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round adds a checkpoint through Turn, so the newest turn is looked up afresh instead of
    // assuming 0.
    const int64_t turn = f.c->checkpointState().nextTurn() - 1;
    // CommitRewind needs the id of a prepared plan, so a preview comes first in each round. It
    // runs with the timer paused, leaving only the commit in the measurement.
    auto [plan, err] = f.c->PrepareRewind(turn, control::kRewindCode);
    if (err || !plan.can_files) {
      state.SkipWithError("preview");
      break;
    }
    state.ResumeTiming();
    auto [res, cerr] = f.c->CommitRewind(plan.plan_id);
    state.PauseTiming();
    if (cerr || res.written.size() != 500) {
      const std::string why = cerr ? cerr.Message() : json::Marshal(res).value_or("?").substr(0, 600);
      // Shows the error text if there is one. Otherwise the commit succeeded with the wrong number
      // of files, and the first 600 characters of the result as JSON show what it did.
      state.SkipWithError(why.c_str());
      break;
    }
    // The commit has just restored the files, so all 500 are rewritten under a new checkpoint to
    // give the next round something to undo. The rising number makes the content differ from round
    // to round.
    f.Turn("round " + std::to_string(++round));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RewindCommit500)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The skill-watch service on the native back-end over real directories.
// Aims: a file created in a watched root reaches the subscriber <= 150 ms
// after its creation (the debounce is 100 ms); Subscribe of a root of 5,000
// directories (the scope walk and the registration, each also measured
// alone) <= 30 ms; rootWatchHash over 10,000 entries <= 20 ms; an idle
// service wakes none of its threads in 10 s (counted: the "wakeups" and
// "threads_ended" counters must be 0).

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "benchmark/benchmark.h"
#include "fsnotify/fsnotify.h"
#include "skill/skillwatch/service.h"
#include "skill/watch.h"

namespace {

namespace fs = std::filesystem;
using tw::skill::skillwatch::Service;
using tw::skill::skillwatch::Subscription;

struct Tree {
  std::string root;
  Tree() {
    std::string tmpl = "/tmp/skillwatch-bench-XXXXXX";
    root = fs::canonical(mkdtemp(tmpl.data())).string();
  }
  ~Tree() { fs::remove_all(root); }
};

// Waits for notifications of one subscription.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t seen = 0;
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view) {
      std::lock_guard l(mu);
      seen++;
      cv.notify_all();
    };
  }
  bool waitBeyond(uint64_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return seen > n; });
  }
};

void BM_CreationToNotification(benchmark::State& state) {
  Tree tree;
  fs::create_directories(tree.root + "/skills");
  auto svc = Service::NewService({});
  Waiter w;
  auto sub =
      svc->Subscribe(tree.root + "/skills", 3, tw::skill::watchScopeDirectories, tw::skill::rootWatchHash, w.fn());
  int i = 0;
  for (auto _ : state) {
    uint64_t before;
    {
      std::lock_guard l(w.mu);
      before = w.seen;
    }
    const std::string dir = tree.root + "/skills/s" + std::to_string(i++);
    fs::create_directory(dir);
    std::ofstream(dir + "/SKILL.md") << "---\ndescription: d\n---\nbody\n";
    if (!w.waitBeyond(before)) state.SkipWithError("no notification");
    // Let the window of this change close before the next one starts.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    state.ResumeTiming();
  }
  sub->Release();
  (void)svc->Close();
}
BENCHMARK(BM_CreationToNotification)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// 5,000 directories below the root within the depth of 3: 10 x 20 x 24
// plus the levels above them.
void makeDirs(const std::string& root) {
  for (int a = 0; a < 10; a++)
    for (int b = 0; b < 20; b++)
      for (int c = 0; c < 24; c++)
        fs::create_directories(root + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" + std::to_string(c));
}

void BM_SubscribeWalk5000(benchmark::State& state) {
  Tree tree;
  makeDirs(tree.root + "/skills");
  auto svc = Service::NewService({});
  for (auto _ : state) {
    auto sub = svc->Subscribe(tree.root + "/skills", 3, tw::skill::watchScopeDirectories, tw::skill::rootWatchHash,
                              [](std::string_view) {});
    state.PauseTiming();
    if (svc->Diagnostics().PhysicalWatches < 5000) state.SkipWithError("not every directory is watched");
    sub->Release();
    state.ResumeTiming();
  }
  (void)svc->Close();
}
BENCHMARK(BM_SubscribeWalk5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two parts of that Subscribe: the scope walk alone, and the watcher's
// kernel watches alone (one batch of every scope directory).
void BM_ScopeWalk5000(benchmark::State& state) {
  Tree tree;
  makeDirs(tree.root + "/skills");
  for (auto _ : state) {
    auto scope = tw::skill::watchScopeDirectories(tw::Background(), tree.root + "/skills", 3);
    if (!scope.second || scope.first.size() < 5000) state.SkipWithError("wrong scope");
    benchmark::DoNotOptimize(scope);
  }
}
BENCHMARK(BM_ScopeWalk5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatcherAddAll5000(benchmark::State& state) {
  Tree tree;
  makeDirs(tree.root + "/skills");
  const auto scope = tw::skill::watchScopeDirectories(tw::Background(), tree.root + "/skills", 3);
  for (auto _ : state) {
    state.PauseTiming();
    auto created = tw::fsnotify::FsWatcher::Create(nullptr, nullptr);
    if (!created.ok()) {
      state.SkipWithError("no watcher");
      break;
    }
    state.ResumeTiming();
    if ((*created)->AddAll(scope.first)) state.SkipWithError("add failed");
    state.PauseTiming();
    (*created)->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WatcherAddAll5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RootWatchHash10000(benchmark::State& state) {
  Tree tree;
  const std::string root = tree.root + "/skills";
  // 100 skill folders of 99 files each, plus the folders themselves.
  for (int d = 0; d < 100; d++) {
    const std::string dir = root + "/s" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 99; f++) std::ofstream(dir + "/f" + std::to_string(f)) << "x";
  }
  for (auto _ : state) {
    tw::skill::skillwatch::HashResult h = tw::skill::rootWatchHash(tw::Background(), root, 3);
    if (!h.ok || h.entries < 10000) state.SkipWithError("wrong hash");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_RootWatchHash10000)->Unit(benchmark::kMillisecond);

// The voluntary context switches of every thread of this process but the
// calling one, by thread id: each is a wake-up.
std::map<std::string, uint64_t> otherThreadSwitches() {
  const std::string self = std::to_string(gettid());
  std::map<std::string, uint64_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[e->d_name] = std::stoull(line.substr(24));
  }
  ::closedir(d);
  return out;
}

// The wake-ups between two readings: a thread seen in both counts its
// growth, one that started in between all of its own. A thread that ended in
// between has left no reading to count from; it is counted in `ended` (its
// wake-ups after the first reading are not known), so no subtraction ever
// goes below zero.
uint64_t wakeupsBetween(const std::map<std::string, uint64_t>& before, const std::map<std::string, uint64_t>& after,
                        uint64_t* ended) {
  uint64_t n = 0;
  for (const auto& [tid, count] : after) {
    auto it = before.find(tid);
    const uint64_t base = it == before.end() ? 0 : it->second;
    if (count > base) n += count - base;
  }
  for (const auto& entry : before) {
    if (!after.count(entry.first)) ++*ended;
  }
  return n;
}

void BM_IdleServiceWakeups(benchmark::State& state) {
  Tree tree;
  fs::create_directories(tree.root + "/skills/one");
  auto svc = Service::NewService({});
  Waiter w;
  auto sub =
      svc->Subscribe(tree.root + "/skills", 3, tw::skill::watchScopeDirectories, tw::skill::rootWatchHash, w.fn());
  // One change first, so the debounce timer has run and is idle again.
  std::ofstream(tree.root + "/skills/one/SKILL.md") << "x";
  w.waitBeyond(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t wakeups = 0;
  uint64_t ended = 0;
  for (auto _ : state) {
    const auto before = otherThreadSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    wakeups += wakeupsBetween(before, otherThreadSwitches(), &ended);
  }
  state.counters["wakeups"] = static_cast<double>(wakeups);
  // A thread that ended in the window woke at least to end.
  state.counters["threads_ended"] = static_cast<double>(ended);
  sub->Release();
  (void)svc->Close();
}
BENCHMARK(BM_IdleServiceWakeups)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

// The read side of the session store: the history locator and listings.
// Aims: a rebuild of a 100,000-message log >= 5,000 events/s (the file size
// is reported); a one-commit advance in that session <= 20 ms; the currency
// check <= 2 ms; a List page of 50 over 1,000 sessions <= 10 ms warm and
// <= 100 ms cold; ResolveSessionID among 1,000 sessions <= 50 ms.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/path.h"
#include "fileutil/atomic_write.h"
#include "session/history_locator.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/recovery_cache.h"
#include "session/store.h"

namespace {

using namespace tw;
using namespace tw::session;

// mkdtemp writes the chosen name over the X characters, so the template has to be a writable array
// and not a string literal pointer. Failure is reported as an empty string.
std::string TempDir() {
  char dir[] = "/tmp/session-query-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return dir;
}

// Builds a commit whose events run from first to first + events - 1 without gaps. The caller must
// pass the sequence right after the log's last one.
Commit MessageCommit(uint64_t first, int events) {
  Commit c;
  c.schema_version = kManifestSchemaVersion;
  c.codec = kFramedCodec;
  c.record_type = kCommitRecordType;
  c.id = randomID();
  // The random commit ID doubles as the operation ID, so each commit counts as its own operation.
  c.operation_id = c.id;
  c.first_sequence = first;
  c.event_count = events;
  c.writer_generation = 1;
  c.created_at.value = std::chrono::system_clock::now();
  for (int i = 0; i < events; ++i) {
    Event e;
    e.id = randomID();
    e.sequence = first + i;
    e.kind = "message/complete";
    const std::string id = "m" + std::to_string(first + i);
    // The role follows the position within the commit and the ID follows the sequence: with first
    // = 101, i = 0 gives user message m101 and i = 1 gives assistant message m102.
    e.payload = json::RawMessage(R"({"message":{"role":")" + std::string(i % 2 ? "assistant" : "user") + R"(","id":")" +
                                 id + R"(","content":"message text )" + id + R"("}})");
    c.events.push_back(std::move(e));
  }
  // The hash is computed over the events, so it comes after the loop has filled them. The "s"
  // matches the session ID the fixture uses.
  c.operation_hash = *hashOperation("s", "", c.events);
  return c;
}

// A store root with session "s" holding `messages` messages in commits of 100.
struct Fixture {
  std::string root, dir, index;
  // The first free sequence in the log. After Build(100000) it is 100001, which is where AppendOne
  // continues.
  uint64_t next = 1;

  // Makes the session on disk without going through a live session: first the directory, then the
  // whole log, then the storage identity, which needs the manifest. An Error that tests true means
  // failure, hence the return of false.
  bool Build(int messages) {
    root = TempDir();
    dir = JoinPath(root, "s");
    index = historyIndexPath(root, "s");
    if (createSessionDir(dir, "s", std::chrono::system_clock::now())) return false;
    std::vector<Commit> all;
    // Integer division drops a remainder: 250 messages would give two commits and 200 messages.
    for (int i = 0; i < messages / 100; ++i) {
      all.push_back(MessageCommit(next, 100));
      next = all.back().LastSequence() + 1;
    }
    StringWriter w;
    if (!encodeV4Commits(Context(), w, nullptr, all).ok()) return false;
    if (fileutil::AtomicWriteFileStrict(JoinPath(dir, kLogFile), w.out, 0600)) return false;
    // The manifest is read back from the directory just created, and the && keeps a failed read
    // from being dereferenced.
    auto m = readStoredManifest(JoinPath(dir, kManifestFile));
    return m.ok() && ensureStorageIdentity(dir, *m).ok();
  }
  // Adds a commit of one message by writing its encoded bytes at the end of the log, so the next
  // index check finds the log one commit ahead.
  bool AppendOne() {
    StringWriter w;
    if (!encodeV4Commits(Context(), w, nullptr, {MessageCommit(next, 1)}).ok()) return false;
    next++;
    // O_APPEND puts the bytes after the existing commits, and without O_CREAT a missing log is an
    // error instead of a new file.
    const int fd = ::open(JoinPath(dir, kLogFile).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as a failure, since it would leave only part of the commit in the log.
    const bool ok = ::write(fd, w.out.data(), w.out.size()) == static_cast<ssize_t>(w.out.size());
    ::close(fd);
    return ok;
  }
  // The error_code form keeps a failed removal from throwing out of the destructor, and the check
  // skips removal when no directory was made.
  ~Fixture() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

void BM_LocatorRebuild(benchmark::State& state) {
  Fixture f;
  if (!f.Build(static_cast<int>(state.range(0)))) {
    state.SkipWithError("build");
    return;
  }
  for (auto _ : state) {
    // The revision tells the rebuild which state of the log to index. Reading it inside the loop
    // makes it part of the measured time.
    auto rev = revisionOfLog(f.dir);
    if (Error err = rebuildHistoryIndex(Context(), f.dir, f.index, "s", *rev)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  // Each message is one event, so the reported items per second can be read directly against the
  // events per second aim.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(f.index));
}
BENCHMARK(BM_LocatorRebuild)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LocatorAdvanceOneCommit(benchmark::State& state) {
  Fixture f;
  if (!f.Build(100000)) {
    state.SkipWithError("build");
    return;
  }
  FilesystemPersistence persistence(f.root);
  // Build writes no index, so this first call pays for the full one before the timed loop. The
  // later calls then have only the added commit to take in.
  if (Error err = ensureHistoryIndex(Context(), persistence, "s", f.index)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    // Making and writing the commit is setup, so the clock stops for it and only the index call is
    // timed.
    state.PauseTiming();
    if (!f.AppendOne()) state.SkipWithError("append");
    state.ResumeTiming();
    if (Error err = ensureHistoryIndex(Context(), persistence, "s", f.index)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}
// The fixed count keeps the session close to its stated size: it grows from 100,000 messages to
// 100,020.
BENCHMARK(BM_LocatorAdvanceOneCommit)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LocatorCurrencyCheck(benchmark::State& state) {
  Fixture f;
  if (!f.Build(10000)) {
    state.SkipWithError("build");
    return;
  }
  FilesystemPersistence persistence(f.root);
  if (Error err = ensureHistoryIndex(Context(), persistence, "s", f.index)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    // The log does not change between iterations. What is timed is reading its revision and
    // comparing the index with it.
    auto rev = revisionOfLog(f.dir);
    benchmark::DoNotOptimize(historyIndexCurrent(Context(), f.dir, f.index, "s", *rev));
  }
}
BENCHMARK(BM_LocatorCurrencyCheck)->Unit(benchmark::kMicrosecond);

// A store root of `n` small sessions.
std::string ManySessions(int n) {
  const std::string root = TempDir();
  for (int i = 0; i < n; i++) {
    char id[16];
    // Zero padding makes name order equal to number order, so s0007 sorts before s0010 and the
    // cursor s0500 falls in the middle.
    std::snprintf(id, sizeof id, "s%04d", i);
    if (createSessionDir(JoinPath(root, id), id, std::chrono::system_clock::now())) return "";
  }
  return root;
}

void BM_ListPage(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  const std::string root = ManySessions(1000);
  auto persistence = std::make_shared<FilesystemPersistence>(root);
  auto query = Query::newQuery("local", persistence, {});
  query->SetMetadataOnly(true);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      // A cold pass replaces both objects, so nothing they hold in memory carries over. The
      // operating system's file cache is not dropped. The new query needs SetMetadataOnly again
      // because the setting was made on the old one.
      persistence = std::make_shared<FilesystemPersistence>(root);
      (void)query->Close();
      query = Query::newQuery("local", persistence, {});
      query->SetMetadataOnly(true);
      state.ResumeTiming();
    }
    // With s0000 to s0999 in the store there are 500 names before the cursor and 499 after it, so
    // a full page of 50 is available in either direction.
    auto page = query->List(Context(), "s0500", 50);
    if (!page.ok() || page->sessions.size() != 50) state.SkipWithError("list");
  }
  (void)query->Close();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_ListPage)->Arg(0)->Arg(1)->ArgNames({"cold"})->Unit(benchmark::kMillisecond);

void BM_ResolveSessionID(benchmark::State& state) {
  const std::string root = ManySessions(1000);
  auto query = Query::newQuery("local", std::make_shared<FilesystemPersistence>(root), {});
  for (auto _ : state) {
    // The last name of the 1,000, so a lookup that walks the names in order would have to pass all
    // the others.
    auto ref = query->ResolveSessionID(Context(), "s0999");
    if (!ref.ok()) state.SkipWithError("resolve");
  }
  (void)query->Close();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_ResolveSessionID)->Unit(benchmark::kMillisecond);

}  // namespace

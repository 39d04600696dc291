/*
 * Checks the log scanner against itself, with no expected output for the input at hand. A first
 * scan of the bytes gives the baseline, and its commits, its durable end and the sequence that
 * follows them feed the later steps: scanning shorter prefixes, scanning past damage, and encoding
 * the commits again. The order matters, because each step relies on what the earlier ones
 * established. Everything runs in memory without a content store.
 */
#include "session/frames_property.h"

#include <vector>

#include "session/frames.h"

namespace tw::session {
namespace {

struct Scanned {
  std::vector<Commit> commits;
  std::vector<int64_t> offsets;
  ScanEnd end;
  Error err;
};

// Payload references stay unresolved, since there is no store to read them from. Commits delivered
// before an error are kept beside it, so a damaged log still yields its verified prefix.
Scanned ScanAll(std::string_view data) {
  Scanned s;
  BytesSource src(data);
  s.err = scanV4CommitFileRefs(
      Context(), src, 0, 1, nullptr, nullptr,
      [&](int64_t off, const Commit& c) {
        s.commits.push_back(c);
        s.offsets.push_back(off);
        return true;
      },
      &s.end);
  return s;
}

}  // namespace

Error checkFrameScanProperties(std::string_view data) {
  const Scanned all = ScanAll(data);
  uint64_t next = 1;
  // `all.err` is not tested: damaged input may fail to scan. With commits of 2 and 3 events,
  // `next` goes 1, 3, 6.
  for (const Commit& c : all.commits) {
    if (c.first_sequence != next || c.event_count < 1 || c.events.size() != static_cast<size_t>(c.event_count)) {
      return Errorf("delivered commit %s breaks the sequence at %d", c.id, next);
    }
    next = c.LastSequence() + 1;
  }
  if (all.end.commits != all.commits.size() || all.end.durable_end < 0 ||
      all.end.durable_end > static_cast<int64_t>(data.size())) {
    return Error::New("scan end disagrees with the delivered commits");
  }
  const Scanned prefix = ScanAll(data.substr(0, static_cast<size_t>(all.end.durable_end)));
  if (prefix.err) return Errorf("verified prefix fails to scan: %w", prefix.err);
  if (prefix.commits != all.commits) return Error::New("verified prefix scans to other commits");
  if (!all.commits.empty()) {
    // One byte less leaves the last frame incomplete, which must read as a torn tail. A delivered
    // commit takes up bytes, so the subtraction stays above zero.
    const Scanned cut = ScanAll(data.substr(0, static_cast<size_t>(all.end.durable_end - 1)));
    if (cut.err) return Errorf("log cut inside its last commit fails: %w", cut.err);
    // The size test comes first, so that std::equal cannot run past the end of `all.commits`.
    if (cut.commits.size() + 1 != all.commits.size() ||
        !std::equal(cut.commits.begin(), cut.commits.end(), all.commits.begin())) {
      return Error::New("log cut inside its last commit does not end before it");
    }
  }
  // Past the verified prefix, whatever the scan past damage keeps is whole:
  // each run begins after the one before, at a later sequence, and scans
  // alone to exactly the commits it claims.
  BytesSource src(data);
  auto resync = resyncAfterDamage(Context(), src, all.end.durable_end, next);
  if (!resync.ok()) return Errorf("scan past damage fails: %w", resync.error());
  int64_t after = all.end.durable_end;
  for (const LogResync::Run& run : resync->runs) {
    if (run.begin < after || run.end <= run.begin || run.end > static_cast<int64_t>(data.size()) ||
        run.first_sequence < next || run.last_sequence < run.first_sequence) {
      return Errorf("run past damage at %d is out of order", run.begin);
    }
    // Cut only at the end, so `run.begin` is still a valid offset.
    BytesSource alone(data.substr(0, static_cast<size_t>(run.end)));
    ScanEnd end;
    Error scan = scanV4CommitFileRefs(
        Context(), alone, run.begin, run.first_sequence, nullptr, nullptr, [](int64_t, const Commit&) { return true; },
        &end);
    if (scan || end.commits == 0 || end.durable_end != run.end || end.last_sequence != run.last_sequence) {
      return Errorf("run past damage at %d does not verify", run.begin);
    }
    // Runs may touch but not overlap, and sequences may skip the lost commits.
    after = run.end;
    next = run.last_sequence + 1;
  }
  bool refs = false;
  for (const Commit& c : all.commits) {
    // A payload of 65536 bytes is still inline; a longer one would need a store to encode.
    for (const Event& e : c.events) refs = refs || e.payload_ref.has_value() || e.payload.str().size() > 65536;
  }
  if (!refs && !all.commits.empty()) {
    StringWriter w;
    auto sizes = encodeV4Commits(Context(), w, nullptr, all.commits);
    if (!sizes.ok()) return Errorf("delivered commits fail to encode: %w", sizes.error());
    const Scanned again = ScanAll(w.out);
    if (again.err) return Errorf("re-encoded commits fail to scan: %w", again.err);
    if (again.commits != all.commits) return Error::New("re-encoded commits scan to other commits");
  }
  return {};
}

}  // namespace tw::session

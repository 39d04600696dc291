#include "turnevent/ledger.h"

// For ZSTD_createCCtx_advanced: the ledger's compressor works in maps of
// its own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/mapped_memory.h"
#include "base/shared_text.h"
#include "base/text_memo.h"
#include "turnevent/spill.h"

namespace tw::turnevent {

namespace {

bool isOpenStatus(std::string_view s) {
  return s == event::kStatusQueued || s == event::kStatusInProgress || s == event::kStatusWaitingUser ||
         s == event::kStatusCancelling;
}

bool isStreamKind(event::Kind k) {
  return k == event::Kind::kReasoning || k == event::Kind::kText;
}

size_t latencyBucket(Duration d) {
  const int64_t ns = d.count();
  if (ns < 1'000'000) return 0;
  if (ns < 5'000'000) return 1;
  if (ns < 20'000'000) return 2;
  if (ns < 100'000'000) return 3;
  return 4;
}

// "turn_" and 32 lowercase hex digits from the system's random source.
std::string newTurnID() {
  return "turn_" + RandomHex(16);
}

// The JSON of an envelope. An envelope that cannot be encoded (a NaN that
// slipped into a number) keeps what the writer made of it: null in place of
// the bad value.
std::string encodeEnvelope(const Envelope& env) {
  json::Writer w;
  w.Write(env);
  return w.Take();
}

// Envelopes of this many JSON bytes or more (a tool's whole output, a large
// file's diff) are held out of memory, or compressed; replays read them
// back.
constexpr size_t kPackFrom = 8192;
// Envelopes of this many bytes or more (a large file's arguments) are
// written to the spill file by the ledger's writer thread, after the append
// that made them has returned; until then they are read from memory.
constexpr size_t kSpillLaterFrom = 1048576;

// Small envelopes are packed together once they are no longer among the
// newest kKeepPlain: kPackRun at a time (those of them held as their text)
// go into one Zstandard frame (level 1), which holds a long turn's hundreds
// of envelopes in a fraction of their size; the newest, which live readers
// replay soon after they are recorded, stay as they are.
constexpr size_t kKeepPlain = 32;
constexpr size_t kPackRun = 32;

// A Zstandard frame (level 1) of text, or nullopt when it would not be an
// eighth smaller (or cannot be made). The compressor's work buffers are
// mapped for this frame alone, and the room for the frame is left
// unwritten: a frame that does not fit is not kept anyway, and only the
// pages the frame takes are touched.
std::optional<std::string> compressSmaller(std::string_view text) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(
      ZSTD_createCCtx_advanced(ZSTD_customMem{MapWorkBlock, UnmapWorkBlock, nullptr}), ZSTD_freeCCtx);
  if (!cctx) return std::nullopt;
  const size_t room = text.size() - text.size() / 8;
  const auto frame = std::make_unique_for_overwrite<char[]>(room);
  const size_t n = ZSTD_compressCCtx(cctx.get(), frame.get(), room, text.data(), text.size(), 1);
  if (ZSTD_isError(n)) return std::nullopt;
  return std::string(frame.get(), n);
}

// The `bytes` bytes a frame of compressSmaller holds; nullopt when it does
// not decode to exactly that many (it always does: the ledger made it).
std::optional<std::string> decompressExact(std::string_view frame, size_t bytes) {
  std::string out(bytes, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != bytes) return std::nullopt;
  return out;
}

// The texts of a run of envelopes, joined, as one frame. The ledger keeps
// its runs itself, in sequence order, and an envelope packed into one holds
// only where its text starts there: a run covers the kPackRun sequences
// from `first` (those of them held as their text when it was made).
struct packedRun {
  uint64_t first = 0;
  std::string frame;
  size_t bytes = 0;  // of the joined texts

  // The joined texts; "" when the frame does not decode.
  std::string joined() const { return decompressExact(frame, bytes).value_or(std::string()); }
};

// The run a reader unpacked last, so that reading a run's envelopes one
// after another unpacks it once.
struct runCache {
  const packedRun* run = nullptr;
  std::string joined;

  std::string_view of(const packedRun& r) {
    if (run != &r) {
      joined = r.joined();
      run = &r;
    }
    return joined;
  }
};

// An envelope's JSON as the pieces it is made of: the text, or for a tool
// call with large arguments the text around them and the process-wide
// quoting of them (`middle`).
struct envelopeText {
  std::string head;
  std::shared_ptr<const std::string> middle;
  std::string tail;

  size_t size() const { return head.size() + (middle ? middle->size() : 0) + tail.size(); }
  std::array<std::string_view, 3> pieces() const {
    return {head, middle ? std::string_view(*middle) : std::string_view(), tail};
  }
  std::string joined() const {
    if (!middle && tail.empty()) return head;
    std::string out;
    out.reserve(size());
    for (std::string_view p : pieces()) out.append(p);
    return out;
  }
};

// A spill of a large envelope that the writer thread makes: the text stays
// here until it is in the file (or for good when the write failed).
struct spillWrite {
  SpillFile* file = nullptr;
  uint64_t offset = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;     // guarded by mu
  bool written = false;  // guarded by mu
  envelopeText text;     // guarded by mu; emptied once written
};

// The held form of an envelope's JSON. A long turn holds thousands of
// these, so the form is kept to two words: the JSON's size and which form
// it is, and one word that, by form, is
//   kPlain    the text itself, exactly its bytes (a small envelope among the
//             newest, or one that packing or compressing would not make
//             smaller);
//   kPacked   where its text starts in the ledger's run that covers its
//             sequence;
//   kSpilled  its offset in the ledger's spill file;
//   kPending  the same, while the writer thread writes it (the ledger keeps
//             the spill under that offset until the envelope is dropped);
//   kAlone    for a large envelope where there is no spill file (or the
//             write failed), its Zstandard frame (level 1) when that is an
//             eighth smaller.
// A size takes 56 bits, more than any text can have.
class heldText {
 public:
  enum class Form : uint8_t { kPlain, kPacked, kSpilled, kPending, kAlone };

  heldText() = default;
  heldText(const heldText&) = delete;
  heldText& operator=(const heldText&) = delete;
  heldText(heldText&& other) noexcept { takeFrom(other); }
  heldText& operator=(heldText&& other) noexcept {
    if (this != &other) {
      free();
      takeFrom(other);
    }
    return *this;
  }
  // Inlined where records go (as free() is): the text order of the
  // program's common runs (cmd/tarnwick/text-order.txt) names no function
  // of this type, and one placed elsewhere maps another block of code.
  [[gnu::always_inline]] ~heldText() { free(); }

  // The text, copied to exactly its size.
  static heldText plainOf(std::string_view text) {
    heldText h(Form::kPlain, text.size());
    if (!text.empty()) {
      h.word_.text = new char[text.size()];
      std::copy(text.begin(), text.end(), h.word_.text);
    }
    return h;
  }
  // The text of `bytes` bytes at `at` in the spill file (or in the run).
  static heldText placed(Form form, uint64_t at, size_t bytes) {
    heldText h(form, bytes);
    h.word_.at = at;
    return h;
  }
  // A frame that decodes to `bytes` bytes.
  static heldText alone(std::string frame, size_t bytes) {
    heldText h(Form::kAlone, bytes);
    h.word_.frame = new std::string(std::move(frame));
    return h;
  }

  Form form() const { return static_cast<Form>(form_); }
  size_t bytes() const { return bytes_; }
  // The offset of kPacked, kSpilled and kPending.
  uint64_t offset() const { return word_.at; }
  // The text of kPlain.
  std::string_view plain() const { return {word_.text, bytes_}; }
  const std::string& frame() const { return *word_.frame; }
  // Whether the text is held as itself and small: what a run packs.
  bool packable() const { return form() == Form::kPlain && bytes_ > 0 && bytes_ < kPackFrom; }

  // Holds the text from now on as bytes of the run covering its sequence,
  // from run_at.
  void packInto(uint64_t run_at) { *this = placed(Form::kPacked, run_at, bytes_); }

 private:
  heldText(Form form, size_t bytes) : bytes_(bytes), form_(static_cast<uint64_t>(form)) {}

  [[gnu::always_inline]] void free() {
    if (form() == Form::kPlain) delete[] word_.text;
    if (form() == Form::kAlone) delete word_.frame;
  }
  // Takes other's text over and leaves it empty.
  void takeFrom(heldText& other) {
    word_ = other.word_;
    bytes_ = other.bytes_;
    form_ = other.form_;
    other.word_.text = nullptr;
    other.bytes_ = 0;
    other.form_ = static_cast<uint64_t>(Form::kPlain);
  }

  union {
    char* text;          // kPlain: owned; null when empty
    uint64_t at;         // kPacked, kSpilled, kPending
    std::string* frame;  // kAlone: owned
  } word_{};
  uint64_t bytes_ : 56 = 0;
  uint64_t form_ : 8 = static_cast<uint64_t>(Form::kPlain);
};
static_assert(sizeof(heldText) == 16);

// The same bytes for an envelope the ledger owns: a tool call's large
// arguments, or an event's long text (a committed answer), are written from
// the process-wide quoting of the same text (the session log quotes them
// too), the rest of the envelope encoded around a random marker in their
// place and split at its single occurrence (anywhere else, the envelope is
// encoded whole). A long answer is so quoted once, in a text of its own
// size, not regrown inside the whole envelope's.
envelopeText encodeOwnedEnvelope(Envelope& env) {
  const auto whole = [&env] { return envelopeText{encodeEnvelope(env), nullptr, {}}; };
  const bool long_args = env.event.tool && env.event.tool->args.size() >= kQuotedLongTextMin;
  if (!long_args && env.event.text.size() < kQuotedLongTextMin) return whole();
  static const std::string marker_text = "\x01tw-envelope-arguments-" + RandomHex(8);
  std::string text;
  if (long_args) {
    std::string& args = env.event.tool->args;
    std::string held = std::exchange(args, marker_text);
    json::Writer w;
    w.Write(env);
    text = w.Take();
    args = std::move(held);
  } else {
    SharedText held = std::exchange(env.event.text, SharedText(marker_text));
    json::Writer w;
    w.Write(env);
    text = w.Take();
    env.event.text = std::move(held);
    // As writing it would: a later read of the same bytes shares its buffer.
    InternBuffer(env.event.text);
  }
  const std::string marker = *QuotedLongText(marker_text);
  const size_t pos = text.find(marker);
  if (pos == std::string::npos || text.find(marker, pos + 1) != std::string::npos) return whole();
  envelopeText out;
  out.tail = text.substr(pos + marker.size());
  text.resize(pos);
  out.head = std::move(text);
  out.middle = long_args ? QuotedLongText(env.event.tool->args) : QuotedLongSharedText(env.event.text);
  return out;
}

// Reads back a held envelope; the ledger wrote it, so it always decodes.
Envelope decodeEnvelope(const json::RawMessage& raw) {
  Envelope env;
  (void)json::UnmarshalInto(raw.str(), env);
  return env;
}

}  // namespace

Result<std::string> NextTurnStatus(std::string_view current, std::string_view requested) {
  if (current.empty() || current == requested) return std::string(requested);
  if (event::Terminal(current)) return Errorf("turn is already terminal (%s)", current);
  if (current == event::kStatusCancelling) {
    if (event::Terminal(requested)) return std::string(requested);
    return std::string(event::kStatusCancelling);
  }
  const bool to_terminal = event::Terminal(requested);
  bool allowed = false;
  if (current == event::kStatusQueued) {
    allowed = to_terminal || requested == event::kStatusInProgress || requested == event::kStatusWaitingUser ||
              requested == event::kStatusCancelling;
  } else if (current == event::kStatusInProgress) {
    allowed = to_terminal || requested == event::kStatusWaitingUser || requested == event::kStatusCancelling;
  } else if (current == event::kStatusWaitingUser) {
    allowed = to_terminal || requested == event::kStatusInProgress || requested == event::kStatusCancelling;
  }
  if (!allowed) return Errorf("invalid turn status transition %s -> %s", current, requested);
  return std::string(requested);
}

struct Ledger::State {
  // A held envelope: its JSON. Its sequence is its place after the floor
  // (held sequences are contiguous), its turn and status those of the stamp
  // run it falls in.
  struct Record {
    heldText json;

    explicit Record(heldText held) : json(std::move(held)) {}
    Record(Record&&) noexcept = default;
    Record& operator=(Record&&) noexcept = default;
    // Inlined where records go, as heldText's is.
    [[gnu::always_inline]] ~Record() {}
  };
  // The turn and status of the held records from `first` up to the next
  // run's first: a turn's records come one after another, in a handful of
  // statuses, so a run stands for many records.
  struct stampRun {
    uint64_t first = 0;
    SharedText turn_id;
    SharedText status;
  };

  State(std::string id, LedgerOptions opts)
      : options(opts), clock(opts.clock != nullptr ? opts.clock : &RealClock()), session_id(std::move(id)) {}

  const LedgerOptions options;
  Clock* const clock;
  // Where large envelopes are held, made for the first one (guarded by
  // mu); null keeps them in memory.
  std::unique_ptr<SpillFile> spill;
  bool spill_tried = false;

  SpillFile* spillForLargeLocked() {
    if (!spill_tried) {
      spill_tried = true;
      spill = SpillFile::Open(options.spill_dir);
    }
    return spill.get();
  }

  // The spills that the writer thread makes (or has made) for held
  // envelopes, in offset order, until the envelope is dropped (guarded by
  // mu). Only texts past a mebibyte are spilled so, a few at a time.
  std::vector<std::shared_ptr<spillWrite>> pending_spills;

  std::vector<std::shared_ptr<spillWrite>>::const_iterator pendingSpillAt(uint64_t offset) const {
    return std::find_if(pending_spills.begin(), pending_spills.end(),
                        [offset](const std::shared_ptr<spillWrite>& w) { return w->offset == offset; });
  }

  // The held form of a new envelope's text (see heldText): a large one in
  // the spill file, written now or, when very large, by the writer thread;
  // else compressed when that pays; else the text itself.
  heldText holdLocked(envelopeText text) {
    const size_t bytes = text.size();
    if (bytes >= kPackFrom) {
      if (SpillFile* file = spillForLargeLocked()) {
        if (bytes >= kSpillLaterFrom) {
          const uint64_t at = file->Reserve(bytes);
          auto pending = std::make_shared<spillWrite>();
          pending->file = file;
          pending->offset = at;
          pending->text = std::move(text);
          pending_spills.push_back(pending);
          spillLaterLocked(std::move(pending));
          return heldText::placed(heldText::Form::kPending, at, bytes);
        }
        const auto pieces = text.pieces();
        if (std::optional<uint64_t> at = file->Put(pieces)) {
          return heldText::placed(heldText::Form::kSpilled, *at, bytes);
        }
      }
    }
    std::string joined = text.middle || !text.tail.empty() ? text.joined() : std::move(text.head);
    if (bytes >= kPackFrom) {
      if (std::optional<std::string> frame = compressSmaller(joined)) return heldText::alone(std::move(*frame), bytes);
    }
    return heldText::plainOf(joined);
  }

  // The JSON of record i. A frame the ledger made always decodes; were it
  // not to, or were the spill file to fail a read, the envelope reads as
  // null rather than as a truncated text.
  json::RawMessage textLocked(size_t i, runCache& cache) const {
    const heldText& h = records[i].json;
    switch (h.form()) {
      case heldText::Form::kPlain:
        return json::RawMessage(std::string(h.plain()));
      case heldText::Form::kPacked: {
        const std::string_view joined = cache.of(runOf(sequenceAt(i)));
        if (joined.size() < h.offset() + h.bytes()) return json::RawMessage("null");
        return json::RawMessage(std::string(joined.substr(h.offset(), h.bytes())));
      }
      case heldText::Form::kAlone: {
        std::optional<std::string> out = decompressExact(h.frame(), h.bytes());
        return json::RawMessage(out ? std::move(*out) : std::string("null"));
      }
      case heldText::Form::kPending:
        if (auto it = pendingSpillAt(h.offset()); it != pending_spills.end()) {
          spillWrite& w = **it;
          std::lock_guard lock(w.mu);
          if (!w.written) return json::RawMessage(w.text.joined());
        }
        [[fallthrough]];
      case heldText::Form::kSpilled: {
        std::optional<std::string> out = spill != nullptr ? spill->Get(h.offset(), h.bytes()) : std::nullopt;
        return json::RawMessage(out ? std::move(*out) : std::string("null"));
      }
    }
    return json::RawMessage();
  }

  // Gives the spill file's space of a dropped envelope back (once the
  // writer is done with it).
  void releaseLocked(const heldText& h) {
    if (h.form() == heldText::Form::kPending) {
      if (auto it = pendingSpillAt(h.offset()); it != pending_spills.end()) {
        spillWrite& w = **it;
        {
          std::unique_lock lock(w.mu);
          w.cv.wait(lock, [&w] { return w.done; });
        }
        pending_spills.erase(it);
      }
    }
    const bool in_file = h.form() == heldText::Form::kPending || h.form() == heldText::Form::kSpilled;
    if (in_file && spill != nullptr) spill->Release(h.offset(), h.bytes());
  }

  // The writer thread of large spills (started for the first), in the
  // order they were reserved.
  std::mutex writes_mu;
  std::condition_variable writes_cv;
  std::deque<std::shared_ptr<spillWrite>> writes;  // guarded by writes_mu
  bool stopping = false;                           // guarded by writes_mu
  std::thread writer;                              // started under mu

  void spillLaterLocked(std::shared_ptr<spillWrite> w) {
    {
      std::lock_guard lock(writes_mu);
      writes.push_back(std::move(w));
    }
    writes_cv.notify_one();
    if (!writer.joinable()) writer = std::thread([this] { writeSpills(); });
  }

  void writeSpills() {
    while (true) {
      std::shared_ptr<spillWrite> w;
      {
        std::unique_lock lock(writes_mu);
        writes_cv.wait(lock, [this] { return stopping || !writes.empty(); });
        if (writes.empty()) return;
        w = std::move(writes.front());
        writes.pop_front();
      }
      const bool ok = w->file->WriteAt(w->offset, w->text.pieces());
      envelopeText written;
      {
        std::lock_guard lock(w->mu);
        w->done = true;
        w->written = ok;
        if (ok) written = std::move(w->text);
      }
      w->cv.notify_all();
    }
  }

  // Spills still queued are written first: the file goes with the state.
  ~State() {
    {
      std::lock_guard lock(writes_mu);
      stopping = true;
    }
    writes_cv.notify_one();
    if (writer.joinable()) writer.join();
  }

  mutable std::mutex mu;
  const std::string session_id;
  uint64_t next_seq = 1;  // guarded by mu
  // The current turn; `active` stays set after the turn ends.
  uint64_t turn_start_seq = 0;
  int64_t turn_started = 0;
  std::string active;
  SharedText active_text;  // the records' copy of active
  std::string status;
  bool terminal = false;
  // Routing of the current turn and of the next one.
  std::string runtime_epoch;
  std::string submission_id;
  std::string next_runtime_epoch;
  std::string next_submission_id;
  // The transcript reference stamped on envelopes.
  int64_t transcript_revision = 0;
  std::string transcript_digest;
  uint64_t rewrite_epoch = 0;
  std::vector<event::Todo> todos;
  bool todo_written = false;
  std::optional<event::RecoveryStatus> recovery;
  std::map<std::string, std::string, std::less<>> submission_turns;
  // Held envelopes in sequence order; their sequences are contiguous,
  // from floor (set by the first record; records, once there, are never
  // all dropped).
  std::deque<Record> records;
  uint64_t floor = 0;
  // Oldest first; the first run may start below the floor.
  std::deque<stampRun> stamps;
  // The runs that held records are packed into, oldest first; the first
  // may start below the floor. (A vector: a ledger that never packs makes
  // no room for them.)
  std::vector<packedRun> runs;

  // The run that covers a packed record's sequence.
  const packedRun& runOf(uint64_t seq) const {
    auto it =
        std::upper_bound(runs.begin(), runs.end(), seq, [](uint64_t s, const packedRun& r) { return s < r.first; });
    return *std::prev(it);
  }

  uint64_t sequenceAt(size_t i) const { return floor + i; }
  // The sequence after the last of run k's held records.
  uint64_t runEnd(size_t k) const { return k + 1 < stamps.size() ? stamps[k + 1].first : floor + records.size(); }
  size_t record_bytes = 0;
  std::deque<TerminalSummary> summaries;
  std::map<std::string, uint64_t, std::less<>> projection_acks;
  bool require_projection_ack = false;
  MetricsSnapshot metrics;

  int64_t nowMillis() const { return UnixMillis(clock->Now()); }

  Envelope buildEnvelopeLocked(const event::Event& e, std::string_view kind_name) const {
    Envelope env;
    env.session_id = session_id;
    env.runtime_epoch = runtime_epoch;
    env.submission_id = submission_id;
    env.kind = std::string(kind_name);
    env.transcript_revision = transcript_revision;
    env.transcript_digest = transcript_digest;
    env.rewrite_epoch = rewrite_epoch;
    env.created_at = nowMillis();
    env.event = eventwire::ToWire(e);
    return env;
  }

  void addSummaryLocked(std::string_view outcome, const Envelope& env) {
    TerminalSummary s;
    s.turn_id = env.turn_id;
    s.terminal_sequence = env.sequence;
    s.status = env.status;
    s.outcome = std::string(outcome);
    s.runtime_epoch = env.runtime_epoch;
    s.submission_id = env.submission_id;
    s.started_at = turn_started;
    s.finished_at = env.created_at;
    s.duration_ms = (turn_started > 0 && turn_started <= env.created_at) ? env.created_at - turn_started : 0;
    s.transcript_revision = env.transcript_revision;
    s.transcript_digest = env.transcript_digest;
    for (TerminalSummary& existing : summaries) {
      if (existing.turn_id == s.turn_id) {
        existing = std::move(s);
        return;
      }
    }
    summaries.push_back(std::move(s));
    while (summaries.size() > kMaxTerminalSummaries) summaries.pop_front();
  }

  // The first sequence not yet looked at for packing.
  uint64_t pack_next = 1;

  // Packs the held envelopes that have fallen kKeepPlain behind the newest,
  // kPackRun at a time.
  void packLocked() {
    if (records.empty()) return;
    pack_next = std::max(pack_next, floor);
    while (sequenceAt(records.size() - 1) + 1 >= pack_next + kKeepPlain + kPackRun) {
      const size_t first = pack_next - floor;
      packRunLocked(first, first + kPackRun);
      pack_next += kPackRun;
    }
  }

  // Packs the small texts held as themselves among records [first, end)
  // into one frame; they stay as they are when it would not be an eighth
  // smaller (or cannot be made).
  void packRunLocked(size_t first, size_t end) {
    size_t total = 0;
    size_t count = 0;
    for (size_t i = first; i < end; ++i) {
      if (!records[i].json.packable()) continue;
      total += records[i].json.bytes();
      ++count;
    }
    if (count < 2) return;
    std::string joined;
    joined.reserve(total);
    for (size_t i = first; i < end; ++i) {
      if (records[i].json.packable()) joined.append(records[i].json.plain());
    }
    std::optional<std::string> frame = compressSmaller(joined);
    if (!frame) return;
    packedRun& run = runs.emplace_back();
    run.first = sequenceAt(first);
    run.frame = std::move(*frame);
    run.bytes = total;
    size_t at = 0;
    for (size_t i = first; i < end; ++i) {
      heldText& h = records[i].json;
      if (!h.packable()) continue;
      h.packInto(at);
      at += h.bytes();
    }
  }

  // Discards the oldest envelopes beyond the retention bounds; the newest
  // one always stays.
  void retainLocked() {
    while (records.size() > 1 && (records.size() > options.max_envelopes || record_bytes > options.max_bytes)) {
      record_bytes -= records.front().json.bytes();
      releaseLocked(records.front().json);
      records.pop_front();
      ++floor;
      while (stamps.size() > 1 && stamps[1].first <= floor) stamps.pop_front();
      while (!runs.empty() && runs.front().first + kPackRun <= floor) runs.erase(runs.begin());
    }
  }

  AppendEnvelopeResult appendLocked(std::string_view requested_status, event::Event e) {
    AppendEnvelopeResult out;
    if (active.empty()) {
      out.event = std::move(e);
      out.accepted = true;
      return out;
    }
    if (terminal) {
      out.event = std::move(e);
      return out;
    }
    const std::string_view requested = requested_status.empty() ? std::string_view(status) : requested_status;
    Result<std::string> next = NextTurnStatus(status, requested);
    if (!next.ok()) {
      out.event = std::move(e);
      out.err = next.error();
      return out;
    }
    e.turn_id = active;
    e.sequence = next_seq;
    e.status = *next;
    e.session_id = session_id;
    e.runtime_epoch = runtime_epoch;
    e.submission_id = submission_id;

    Envelope env = buildEnvelopeLocked(e, eventwire::KindName(e.kind));
    env.turn_id = e.turn_id;
    env.sequence = e.sequence;
    env.item_id = e.item_id;
    if (e.kind == event::Kind::kStreamAttempt) {
      env.attempt_id = e.stream_attempt.id;
    } else {
      env.attempt_id = !e.tool.attempt_id.empty() ? e.tool.attempt_id : e.attempt_id;
    }
    env.source = e.source;
    env.status = e.status;

    if (active_text != active) active_text = SharedText(active);
    Record rec(holdLocked(encodeOwnedEnvelope(env)));
    record_bytes += rec.json.bytes();
    if (records.empty()) floor = env.sequence;
    records.push_back(std::move(rec));
    if (stamps.empty() || stamps.back().turn_id != active_text || stamps.back().status != env.status) {
      // A status is one of a handful: the buffer of a run that has it serves.
      SharedText status_text;
      for (auto it = stamps.rbegin(); it != stamps.rend() && status_text.empty(); ++it) {
        if (it->status == env.status) status_text = it->status;
      }
      if (status_text.empty()) status_text = SharedText(env.status);
      stamps.push_back(stampRun{env.sequence, active_text, std::move(status_text)});
    }

    if (isStreamKind(e.kind)) ++metrics.stream_records;
    ++next_seq;
    status = *next;
    if (status == event::kStatusRecoveryRequired && e.recovery != nullptr) recovery = *e.recovery;
    if (e.kind == event::Kind::kTurnStarted) {
      todos.clear();
      todo_written = false;
      recovery.reset();
    } else if (e.kind == event::Kind::kToolResult && e.tool.todo_written) {
      todos = e.tool.todos;
      todo_written = true;
    }
    if (event::Terminal(status)) {
      terminal = true;
      addSummaryLocked(e.outcome, env);
    }
    retainLocked();
    packLocked();
    out.event = std::move(e);
    out.envelope = std::move(env);
    out.accepted = true;
    return out;
  }

  // The sequence of the turn's terminal envelope, from the held envelopes or
  // else the summaries; 0 when there is none.
  uint64_t terminalSequenceLocked(std::string_view turn_id) const {
    for (size_t k = stamps.size(); k-- > 0;) {
      if (stamps[k].turn_id == turn_id && event::Terminal(stamps[k].status)) return runEnd(k) - 1;
    }
    for (auto it = summaries.rbegin(); it != summaries.rend(); ++it) {
      if (it->turn_id == turn_id) return it->terminal_sequence;
    }
    return 0;
  }

  std::vector<PendingProjection> pendingProjectionsLocked(bool with_events) const {
    // Turns in order of their first held envelope, each with its stamp runs.
    std::vector<std::string> order;
    std::map<std::string, std::vector<size_t>, std::less<>> by_turn;
    for (size_t k = 0; k < stamps.size(); ++k) {
      if (stamps[k].turn_id.empty()) continue;
      auto [it, inserted] = by_turn.try_emplace(stamps[k].turn_id.str());
      if (inserted) order.push_back(stamps[k].turn_id.str());
      it->second.push_back(k);
    }
    std::vector<PendingProjection> out;
    for (const std::string& turn : order) {
      const std::vector<size_t>& runs = by_turn.find(turn)->second;
      const stampRun& last = stamps[runs.back()];
      if (!event::Terminal(last.status)) continue;
      auto ack = projection_acks.find(turn);
      const uint64_t acked = ack == projection_acks.end() ? 0 : ack->second;
      if (acked >= runEnd(runs.back()) - 1) continue;
      PendingProjection p;
      p.turn_id = turn;
      p.status = last.status.str();
      if (with_events) {
        runCache cache;
        for (size_t k : runs) {
          for (uint64_t seq = std::max(stamps[k].first, floor); seq < runEnd(k); ++seq) {
            p.events.push_back(decodeEnvelope(textLocked(seq - floor, cache)));
          }
        }
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  MetricsSnapshot metricsLocked() const {
    MetricsSnapshot m = metrics;
    m.unconfirmed_turns = static_cast<int64_t>(pendingProjectionsLocked(false).size());
    return m;
  }
};

Ledger Ledger::NewMemory(std::string session_id, LedgerOptions options) {
  return Ledger(std::make_shared<State>(std::move(session_id), options));
}

Result<std::string> Ledger::Begin() {
  if (!state_) return Error::New("turn event ledger is unavailable");
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.active.empty() && isOpenStatus(s.status)) return Errorf("turn %s is still active", s.active);
  std::string id = newTurnID();
  s.active = id;
  s.status = std::string(event::kStatusQueued);
  s.terminal = false;
  s.turn_start_seq = s.next_seq;
  s.turn_started = s.nowMillis();
  s.runtime_epoch = s.next_runtime_epoch;
  s.submission_id = std::move(s.next_submission_id);
  s.next_submission_id.clear();
  if (!s.submission_id.empty()) s.submission_turns[s.submission_id] = id;
  s.transcript_revision = 0;
  s.transcript_digest.clear();
  s.rewrite_epoch = 0;
  return id;
}

void Ledger::SetRoutingMetadata(std::string runtime_epoch, std::string submission_id) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->next_runtime_epoch = std::move(runtime_epoch);
  state_->next_submission_id = std::move(submission_id);
}

void Ledger::SetRuntimeEpoch(std::string runtime_epoch) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->next_runtime_epoch = std::move(runtime_epoch);
}

void Ledger::SetSubmissionID(std::string submission_id) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->next_submission_id = std::move(submission_id);
}

void Ledger::SetTranscriptSnapshot(int64_t revision, std::string digest) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->transcript_revision = revision;
  state_->transcript_digest = std::move(digest);
}

void Ledger::SetTranscriptRewriteEpoch(uint64_t epoch) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->rewrite_epoch = epoch;
}

void Ledger::RequireProjectionAck(bool required) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->require_projection_ack = required;
}

bool Ledger::ProjectionAckRequired() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->require_projection_ack;
}

std::string Ledger::TurnIDForSubmission(std::string_view submission_id) const {
  if (!state_ || submission_id.empty()) return "";
  std::lock_guard lock(state_->mu);
  auto it = state_->submission_turns.find(submission_id);
  return it == state_->submission_turns.end() ? "" : it->second;
}

void Ledger::ObserveRawEvent(const event::Event& e) {
  if (!state_ || !isStreamKind(e.kind)) return;
  std::lock_guard lock(state_->mu);
  ++state_->metrics.raw_events;
}

std::string Ledger::ActiveTurnID() const {
  if (!state_) return "";
  std::lock_guard lock(state_->mu);
  return isOpenStatus(state_->status) ? state_->active : "";
}

std::string Ledger::CurrentStatus() const {
  if (!state_) return "";
  std::lock_guard lock(state_->mu);
  return state_->status;
}

RuntimeIdentity Ledger::GetRuntimeIdentity() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return RuntimeIdentity{state_->active, state_->status, state_->next_seq - 1};
}

ProjectionCursor Ledger::GetProjectionCursor() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  ProjectionCursor c;
  c.latest = state_->next_seq - 1;
  c.before_running = c.latest;
  if (!state_->active.empty() && isOpenStatus(state_->status) && state_->turn_start_seq != 0) {
    c.before_running = state_->turn_start_seq - 1;
  }
  return c;
}

AppendResult Ledger::Append(std::string_view requested_status, event::Event e) {
  if (!state_) return AppendResult{std::move(e), true, Error()};
  State& s = *state_;
  const MonoTime start = s.clock->Monotonic();
  std::lock_guard lock(s.mu);
  AppendEnvelopeResult r = s.appendLocked(requested_status, std::move(e));
  ++s.metrics.append_latency_buckets[latencyBucket(s.clock->Monotonic() - start)];
  return AppendResult{std::move(r.event), r.accepted, std::move(r.err)};
}

AppendEnvelopeResult Ledger::AppendEnvelope(std::string_view requested_status, event::Event e) {
  if (!state_) {
    AppendEnvelopeResult out;
    out.event = std::move(e);
    out.err = Error::New("turn event ledger is unavailable");
    return out;
  }
  State& s = *state_;
  const MonoTime start = s.clock->Monotonic();
  std::lock_guard lock(s.mu);
  AppendEnvelopeResult r = s.appendLocked(requested_status, std::move(e));
  ++s.metrics.append_latency_buckets[latencyBucket(s.clock->Monotonic() - start)];
  if (!r.accepted || r.event.sequence == 0 || r.envelope.sequence == r.event.sequence) return r;
  // An event that passed through outside any turn but already carries a
  // sequence: describe it without keeping it.
  const event::Event& e2 = r.event;
  Envelope env = s.buildEnvelopeLocked(e2, eventwire::KindName(e2.kind));
  env.turn_id = e2.turn_id;
  env.sequence = e2.sequence;
  env.item_id = e2.item_id;
  env.attempt_id = e2.attempt_id;
  env.source = e2.source;
  env.status = e2.status;
  r.envelope = std::move(env);
  return r;
}

Error Ledger::AcknowledgeProjection(std::string_view turn_id) {
  if (!state_ || turn_id.empty()) return Error();
  std::lock_guard lock(state_->mu);
  const uint64_t seq = state_->terminalSequenceLocked(turn_id);
  if (seq == 0) return Errorf("turn %s has no terminal event", turn_id);
  state_->projection_acks[std::string(turn_id)] = seq;
  return Error();
}

ReplayView Ledger::Replay(uint64_t cursor) {
  if (!state_) return {};
  State& s = *state_;
  const MonoTime start = s.clock->Monotonic();
  std::lock_guard lock(s.mu);
  ReplayView v;
  v.latest_sequence = s.next_seq - 1;
  v.floor_sequence = s.records.empty() ? 1 : s.floor;
  v.transcript_revision = s.transcript_revision;
  v.transcript_digest = s.transcript_digest;
  v.runtime_epoch = s.runtime_epoch;
  // A cursor beyond anything assigned, or below the envelopes already
  // discarded, cannot be continued: the page starts at the floor.
  const bool beyond = cursor > v.latest_sequence;
  const bool discarded = !beyond && !s.records.empty() && cursor + 1 < v.floor_sequence;
  v.reset_required = beyond || discarded;
  if (v.reset_required) ++s.metrics.replay_resets;
  uint64_t start_point = beyond ? 0 : cursor;
  if (discarded) start_point = v.floor_sequence - 1;
  v.next_after_sequence = start_point;

  size_t first = 0;
  if (!s.records.empty() && start_point >= v.floor_sequence) first = start_point - v.floor_sequence + 1;
  size_t total = 0;
  runCache cache;
  for (size_t i = first; i < s.records.size(); ++i) {
    const size_t bytes = s.records[i].json.bytes();
    if (v.events.size() >= kReplayPageEnvelopes) break;
    if (!v.events.empty() && total + bytes > kReplayPageBytes) break;
    v.events.push_back(s.textLocked(i, cache));
    v.next_after_sequence = s.sequenceAt(i);
    total += bytes;
  }
  v.has_more = v.next_after_sequence < v.latest_sequence;
  s.metrics.replay_events += v.events.size();
  s.metrics.replay_bytes += total;
  ++s.metrics.replay_latency_buckets[latencyBucket(s.clock->Monotonic() - start)];
  return v;
}

std::vector<Envelope> Ledger::EventsAfter(uint64_t cursor) const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  std::vector<Envelope> out;
  runCache cache;
  for (size_t i = 0; i < state_->records.size(); ++i) {
    if (state_->sequenceAt(i) <= cursor) continue;
    out.push_back(decodeEnvelope(state_->textLocked(i, cache)));
  }
  return out;
}

MetricsSnapshot Ledger::GetMetricsSnapshot() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->metricsLocked();
}

MetricsSnapshot Ledger::DrainMetrics() {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  MetricsSnapshot m = state_->metricsLocked();
  state_->metrics = MetricsSnapshot{};
  return m;
}

TodoState Ledger::GetTodoState() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  TodoState t;
  if (!state_->todos.empty()) t.todos = state_->todos;
  t.written = state_->todo_written;
  return t;
}

std::optional<event::RecoveryStatus> Ledger::GetRecoveryStatus() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->recovery;
}

std::vector<TerminalSummary> Ledger::Summaries() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return {state_->summaries.begin(), state_->summaries.end()};
}

std::vector<PendingProjection> Ledger::PendingProjections() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->pendingProjectionsLocked(true);
}

size_t Ledger::RetainedEnvelopes() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->records.size();
}

size_t Ledger::RetainedBytes() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->record_bytes;
}

TW_JSON_DEFINE(Envelope);
TW_JSON_DEFINE(TerminalSummary);
TW_JSON_DEFINE(ReplayView);

}  // namespace tw::turnevent

/*
 * Keeps a bounded part of a command's output and hands it out as UTF-8. OutputCollector passes
 * each write to a BoundedBuffer and, if asked for, a TailWriter; both lock the collector's one
 * mutex, store raw bytes and decode only when read, because a cut edge can be repaired only once
 * it is known. The progress writer is independent, with its own mutex: it decodes as bytes arrive
 * and holds back a character split between writes. BoundedOutput copies share one collector.
 */
#include "shellrun/output.h"

#include <algorithm>

#include "base/strings.h"
#include "textenc/textenc.h"

namespace tw::shellrun {

// The length of this text counts against the output limit: 10,485,760 - 65,536 - 70 leaves a head
// of 10,420,154 bytes. Rewording it to another length moves the cut.
const std::string_view kTruncationMarker = "\n\n...[shell output truncated at 10 MiB; showing the final 64 KiB]...\n\n";
const std::string_view kProgressMarker =
    "\n\n...[live shell output capped at 64 KiB; final diagnostics will appear when the command exits]...\n\n";

namespace {

// Appends data to a buffer whose last `limit` bytes count, compacting only
// when it has grown to twice the limit, so each byte is moved at most once.
void AppendKeepingLast(std::string& buf, std::string_view data, int64_t limit) {
  if (limit <= 0) {
    buf.clear();
    return;
  }
  size_t lim = static_cast<size_t>(limit);
  if (data.size() >= lim) {
    buf.assign(data.substr(data.size() - lim));
    return;
  }
  // The buffer may hold up to twice the limit, so readers must go through LastBytes. With limit 3,
  // buffer "789ab" and data "cd", 7 exceeds 6: one old byte is kept and the result is "bcd".
  if (buf.size() + data.size() > 2 * lim) {
    size_t keep = std::min(buf.size(), lim - data.size());
    buf.erase(0, buf.size() - keep);
  }
  buf.append(data);
}

// The view points into buf and is valid only until buf changes, so callers use it while holding
// the lock.
std::string_view LastBytes(const std::string& buf, int64_t limit) {
  if (limit <= 0) return {};
  size_t lim = static_cast<size_t>(limit);
  return buf.size() <= lim ? std::string_view(buf) : std::string_view(buf).substr(buf.size() - lim);
}

}  // namespace

// ---------------------------------------------------------------------------
// BoundedBuffer

BoundedBuffer::BoundedBuffer(std::mutex* mu, int64_t limit, int64_t tail_limit, std::string marker)
    : mu_(mu), limit_(limit), tail_limit_(tail_limit), marker_(std::move(marker)) {}

void BoundedBuffer::Write(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard lock(*mu_);
  if (!truncated_) {
    if (limit_ <= 0 || static_cast<int64_t>(buf_.size() + data.size()) <= limit_) {
      buf_.append(data);
      return;
    }
    truncated_ = true;
    // With limit 10, tail 3 and a one-byte marker the head is 6 bytes. When marker and tail alone
    // exceed the limit the head is empty, and the final text is longer than the limit.
    int64_t head = std::max<int64_t>(0, limit_ - tail_limit_ - static_cast<int64_t>(marker_.size()));
    // The tail has to be copied before the head is cut, since the resize below discards those
    // bytes.
    tail_.assign(LastBytes(buf_, tail_limit_));
    size_t head_size = static_cast<size_t>(head);
    if (buf_.size() > head_size) {
      buf_.resize(head_size);
      buf_.shrink_to_fit();
    } else {
      // The write crosses the end of the head, so its first bytes fill the gap. There are always
      // enough of them, because buffer and data together exceed the limit.
      buf_.append(data.substr(0, head_size - buf_.size()));
    }
  }
  AppendKeepingLast(tail_, data, tail_limit_);
}

std::string BoundedBuffer::String() const {
  std::lock_guard lock(*mu_);
  if (!truncated_) return textenc::DecodeOutput(buf_, {});
  // Head and tail are decoded separately, each told which of its edges was cut, so that half a
  // character beside the marker is dropped instead of garbled.
  std::string out = textenc::DecodeOutput(buf_, {.start = false, .end = true});
  out += marker_;
  out += textenc::DecodeOutput(LastBytes(tail_, tail_limit_), {.start = true, .end = false});
  return out;
}

bool BoundedBuffer::Truncated() const {
  std::lock_guard lock(*mu_);
  return truncated_;
}

// ---------------------------------------------------------------------------
// TailWriter

TailWriter::TailWriter(std::mutex* mu, int64_t limit) : mu_(mu), limit_(limit) {}

void TailWriter::Write(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard lock(*mu_);
  if (limit_ <= 0) {
    buf_.append(data);
    return;
  }
  // Never reset: once bytes have been lost at the front, the kept text may begin inside a
  // character. Output of exactly the limit is not cut.
  if (static_cast<int64_t>(buf_.size() + data.size()) > limit_) cut_ = true;
  AppendKeepingLast(buf_, data, limit_);
}

std::string TailWriter::String() const {
  std::lock_guard lock(*mu_);
  if (limit_ <= 0) return textenc::DecodeOutput(buf_, {});
  return textenc::DecodeOutput(LastBytes(buf_, limit_), {.start = cut_, .end = false});
}

// ---------------------------------------------------------------------------
// OutputCollector, BoundedOutput

OutputCollector::OutputCollector(bool with_tail)
    : combined_(&mu_, kOutputLimit, kOutputTailLimit, std::string(kTruncationMarker)) {
  if (with_tail) tail_ = std::make_unique<TailWriter>(&mu_, kShortTailLimit);
}

void OutputCollector::Write(std::string_view data) {
  // Call without mu_ held: each writer locks it itself, and std::mutex is not recursive.
  combined_.Write(data);
  if (tail_) tail_->Write(data);
}

std::string OutputCollector::TailString() const {
  return tail_ ? tail_->String() : std::string();
}

BoundedOutput::BoundedOutput() : collector_(std::make_shared<OutputCollector>(false)) {}

void BoundedOutput::WriteString(std::string_view text) {
  collector_->Write(text);
}

std::string BoundedOutput::String() const {
  return collector_->String();
}

// ---------------------------------------------------------------------------
// ProgressWriter

namespace {

// The number of bytes of a UTF-8 character that starts with b, or 0 when b
// cannot start one.
size_t SequenceLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// True when s is the beginning of a multi-byte character that is valid so
// far but incomplete.
bool IncompleteCharacter(std::string_view s) {
  if (s.empty()) return false;
  unsigned char b0 = static_cast<unsigned char>(s[0]);
  size_t need = SequenceLength(b0);
  if (need == 0 || s.size() >= need) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    // Some start bytes narrow the second byte, which excludes overlong forms, surrogates and
    // values above U+10FFFF. E0 80, for instance, can never become valid, so it is replaced at
    // once instead of being held back.
    if (i == 1) {
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) return false;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

class ProgressWriterImpl : public ProgressWriter {
 public:
  ProgressWriterImpl(std::function<void(std::string_view)> emit, int64_t limit, std::string marker)
      : emit_(std::move(emit)), limit_(limit), marker_(std::move(marker)) {}

  size_t Write(std::string_view data) override {
    if (data.empty()) return 0;
    std::lock_guard lock(mu_);
    if (emit_ && !truncated_) Forward(data, false);
    return data.size();
  }

  void Flush() override {
    std::lock_guard lock(mu_);
    if (emit_ && !truncated_) Forward({}, true);
  }

 private:
  void Forward(std::string_view fresh, bool final) {
    int64_t room = limit_ - forwarded_;
    // Text never gets shorter than the bytes it came from, and at most three bytes are held back,
    // so room + 4 input bytes pass the limit by at least one. This bounds the copying for a huge
    // write.
    size_t look = room > 0 ? static_cast<size_t>(room) + 4 : 4;
    if (fresh.size() > look) fresh = fresh.substr(0, look);  // truncation is certain beyond this
    std::string data = std::move(pending_);
    pending_.clear();
    data.append(fresh);

    std::string text;
    bool truncate = false;
    std::string_view rest = data;
    while (!rest.empty()) {
      std::string_view piece;
      size_t consumed;
      int64_t size;
      if (IncompleteCharacter(rest)) {
        if (!final) {
          pending_.assign(rest);
          break;
        }
        piece = kReplacement;
        consumed = rest.size();
        size = 3;
      } else {
        DecodedRune r = DecodeRune(rest);
        // The size tells a decoding failure from a genuine U+FFFD in the input, which takes three
        // bytes and is passed through.
        if (r.rune == kRuneError && r.size <= 1) {
          piece = kReplacement;
          consumed = 1;
          size = 3;
        } else {
          piece = rest.substr(0, r.size);
          consumed = r.size;
          size = static_cast<int64_t>(r.size);
        }
      }
      // The limit counts bytes sent, not bytes read, and a character that does not fit is left out
      // whole. With limit 5, "ab" and one invalid byte make 2 + 3 = 5 and fit; the next byte
      // truncates.
      if (forwarded_ + static_cast<int64_t>(text.size()) + size > limit_) {
        truncate = true;
        break;
      }
      text.append(piece);
      rest.remove_prefix(consumed);
    }
    if (!text.empty()) {
      forwarded_ += static_cast<int64_t>(text.size());
      emit_(text);
    }
    if (truncate) {
      truncated_ = true;
      pending_.clear();
      if (!marker_.empty()) emit_(marker_);
    }
  }

  std::mutex mu_;
  std::function<void(std::string_view)> emit_;
  int64_t limit_;
  std::string marker_;
  int64_t forwarded_ = 0;   // guarded by mu_
  bool truncated_ = false;  // guarded by mu_
  std::string pending_;     // guarded by mu_: up to three bytes of a partial character
};

}  // namespace

std::unique_ptr<ProgressWriter> NewProgressWriter(std::function<void(std::string_view)> emit) {
  return NewProgressWriterWithLimit(std::move(emit), kProgressLimit, std::string(kProgressMarker));
}

std::unique_ptr<ProgressWriter> NewProgressWriterWithLimit(std::function<void(std::string_view)> emit, int64_t limit,
                                                           std::string marker) {
  return std::make_unique<ProgressWriterImpl>(std::move(emit), limit, std::move(marker));
}

}  // namespace tw::shellrun

/*
 * Splits a response stream into lines and gives its failures a form that the recovery code can
 * tell apart. StreamScanner reads through a callback into one growing buffer, and remembers
 * whether the last line lacked its line feed. DecodeError uses that memory to separate a stream
 * cut off mid-event from a malformed event. Connection resets and cut-off events are wrapped as
 * StreamInterruptedError with a reason, while cancellation, deadlines and other errors pass
 * through StreamFailure unchanged.
 */
#include "provider/stream_interrupt.h"

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "provider/recovery.h"

namespace tw::provider {

namespace {

constexpr size_t kInitialBuffer = 64 * 1024;
constexpr size_t kSnippetBytes = 120;

bool IsEndOfInput(const tw::Error& err) {
  return Is(err, netclient::kErrEOF) || Is(err, netclient::kErrUnexpectedEOF);
}

}  // namespace

tw::Error StreamInterrupt(const tw::Error& err, std::string_view reason) {
  // No error stays no error, so a result can be passed through without a test first.
  if (!err) return tw::Error();
  return StreamInterruptedError{err, std::string(reason)}.ToError();
}

bool IsStreamInterrupted(const tw::Error& err) {
  return As<StreamInterruptedError>(err) != nullptr;
}

std::string StreamInterruptReason(const tw::Error& err) {
  const StreamInterruptedError* si = As<StreamInterruptedError>(err);
  if (si == nullptr) return "";
  // A reason given at wrapping time wins; without one, the reason is worked out from the wrapped
  // cause.
  if (!si->reason.empty()) return si->reason;
  return ClassifyStreamInterrupt(si->err);
}

std::string ClassifyStreamInterrupt(const tw::Error& err) {
  if (!err) return std::string(kInterruptPrematureEOF);
  std::string text = ToLower(err.Message());
  // Stall wording is tested before the other causes, so an error that mentions both a stall and a
  // reset is reported as an idle timeout.
  if (Contains(text, "stalled") || Contains(text, "idle timeout") || Contains(text, "no data for")) {
    return std::string(kInterruptIdleTimeout);
  }
  if (IsEndOfInput(err) || Contains(text, "before completion") || Contains(text, "unexpected eof")) {
    return std::string(kInterruptPrematureEOF);
  }
  int code = ErrnoOf(err);
  if (code == ECONNRESET || code == ECONNABORTED || Contains(text, "connection reset") ||
      Contains(text, "forcibly closed") || Contains(text, "broken pipe") || IsConnReset(err)) {
    return std::string(kInterruptConnectionReset);
  }
  // An unrecognised cause is treated as an early end, so the result is never empty.
  return std::string(kInterruptPrematureEOF);
}

namespace {

// A member as text: a string as it is, a number as written; else empty.
std::string MemberText(const json::Value& object, std::string_view key) {
  std::optional<json::Value> v = object.Find(key);
  if (!v) return "";
  if (v->IsString()) return std::string(v->AsString());
  if (v->IsNumber()) return std::string(v->Raw());
  return "";
}

}  // namespace

StreamEventError StreamEventErrorFromPayload(std::string_view name, std::string_view payload) {
  StreamEventError out;
  std::string message;
  if (Result<json::Value> parsed = json::Value::Parse(payload); parsed.ok() && parsed->IsObject()) {
    json::Value fields = *parsed;
    bool nested = false;
    // With an "error" object the details are read from it alone; otherwise the payload's own
    // members are used.
    if (std::optional<json::Value> inner = parsed->Find("error"); inner && inner->IsObject()) {
      fields = *inner;
      nested = true;
    }
    message = MemberText(fields, "message");
    out.code = MemberText(fields, "code");
    out.type = MemberText(fields, "type");
    // At the top level "type":"error" merely marks the event as an error and says nothing of its
    // kind. Inside a nested object the same value is kept.
    if (!nested && out.type == "error") out.type.clear();
  }
  if (TrimSpace(message).empty()) message = "stream error";
  out.text = Sprintf("%s: %s", name, message);
  return out;
}

tw::Error StreamFailure(const tw::Error& err) {
  // Cancellation and deadlines must stay recognisable as such, and an error already wrapped must
  // not be wrapped again.
  if (!err || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded) || IsStreamInterrupted(err)) return err;
  if (IsConnReset(err)) return StreamInterrupt(err, ClassifyStreamInterrupt(err));
  return err;
}

// Searches the text directly because the payload did not parse. Doubt counts as yes: a member
// whose value is cut off or missing is taken to carry the end.
bool MalformedEventCarriesEnd(std::string_view payload, std::initializer_list<std::string_view> markers,
                              std::initializer_list<std::string_view> members) {
  for (std::string_view m : markers) {
    if (payload.find(m) != std::string_view::npos) return true;
  }
  for (std::string_view m : members) {
    const std::string key = "\"" + std::string(m) + "\"";
    for (size_t at = payload.find(key); at != std::string_view::npos; at = payload.find(key, at + 1)) {
      // A backslash before the quote means the name stands inside a string value, not as a key of
      // this payload.
      if (at > 0 && payload[at - 1] == '\\') continue;
      auto blanks = [&](size_t i) {
        while (i < payload.size() && (payload[i] == ' ' || payload[i] == '\t')) ++i;
        return i;
      };
      size_t i = blanks(at + key.size());
      // The text stops right after the name, so its value is unknown.
      if (i >= payload.size()) return true;
      if (payload[i] != ':') continue;  // a value of that text, not a key
      i = blanks(i + 1);
      // Just a full null counts as no end. For a member "stop", "stop": null moves on to the next
      // match, while a value cut to "nu" returns true.
      if (i >= payload.size() || payload.substr(i, 4) != "null") return true;
    }
  }
  return false;
}

std::string PayloadSnippet(std::string_view payload) {
  std::string_view trimmed = TrimSpace(payload);
  if (trimmed.empty()) return "(empty)";
  // The limit counts bytes before quoting, so escapes can make the result longer. The ellipsis
  // stands outside the quotes to show that text was cut.
  if (trimmed.size() > kSnippetBytes) return Quote(trimmed.substr(0, kSnippetBytes)) + "\u2026";
  return Quote(trimmed);
}

tw::Error StreamDecodeError(std::string_view provider, std::string_view payload, const tw::Error& decode_err) {
  return Errorf("%s: decode stream: %w (payload %s)", provider, decode_err, PayloadSnippet(payload));
}

StreamScanner::StreamScanner(ReadFn read, size_t max_line)
    : read_(std::move(read)), max_line_(max_line), buf_(new char[kInitialBuffer]), size_(kInitialBuffer) {}

// Makes room and reads once. False means either a read error, with err_ set, or a full line limit,
// with err_ unset; Scan tells the two apart by err_. The move invalidates views into the buffer,
// so a line is valid only until the next Scan.
bool StreamScanner::Fill() {
  if (start_ > 0) {
    // Move the partial line to the front; the buffer is never shrunk.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // One byte beyond the longest line shows that a line is too long.
  const size_t limit = max_line_ + 1;
  // With a limit of 10 bytes per line, 11 buffered bytes without a line feed prove the line too
  // long.
  if (end_ >= limit) return false;
  if (end_ == size_) {
    // Doubling is capped at the limit. As end_ is below the limit here and equals size_, the new
    // buffer is always larger.
    const size_t grown = std::min(limit, size_ * 2);
    std::unique_ptr<char[]> bigger(new char[grown]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    size_ = grown;
  }
  Result<size_t> got = read_(buf_.get() + end_, size_ - end_);
  if (!got.ok()) {
    err_ = got.error();
    return false;
  }
  // A read of zero bytes is the end of input; Scan then hands out what is left in the buffer.
  if (*got == 0) eof_ = true;
  end_ += *got;
  return true;
}

// Returns one line per call, without its line feed and one trailing carriage return. False with
// err_ unset is a normal end; once err_ is set, further calls keep failing.
bool StreamScanner::Scan() {
  line_ = {};
  if (err_) return false;
  // Saves searching a long line again after each read. It counts from start_, so it stays right
  // when Fill moves the data to the front.
  size_t searched = 0;  // bytes after start_ known to hold no line feed
  for (;;) {
    const char* base = buf_.get() + start_;
    const size_t avail = end_ - start_;
    if (const void* nl = std::memchr(base + searched, '\n', avail - searched)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      // The initial buffer can be larger than the limit, so a whole line found in it still needs
      // this test. A carriage return counts towards the length.
      if (len > max_line_) break;
      line_ = std::string_view(base, len);
      if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
      start_ += len + 1;
      unterminated_ = false;
      return true;
    }
    searched = avail;
    if (eof_) {
      if (avail == 0) return false;
      if (avail > max_line_) break;
      line_ = std::string_view(base, avail);
      if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
      start_ = end_;
      // The input ended without a line feed, so this line may be incomplete; DecodeError relies on
      // the flag.
      unterminated_ = true;
      return true;
    }
    if (!Fill()) {
      if (err_) return false;
      break;
    }
  }
  err_ = Error::New("stream line too long");
  return false;
}

// Describes a failure to decode the line last returned by Scan, so it must be called before the
// next Scan changes unterminated_.
tw::Error StreamScanner::DecodeError(std::string_view provider, std::string_view payload,
                                     const tw::Error& decode_err) const {
  tw::Error plain = StreamDecodeError(provider, payload, decode_err);
  std::string text = decode_err.Message();
  bool cut_off = Contains(text, "unexpected end of JSON input") || Contains(text, "unexpected end of input");
  // Both signs are needed. A line that ended in a line feed was received whole, so running out of
  // JSON there is a malformed event, not a cut stream.
  if (!unterminated_ || !cut_off) return plain;
  // Keeps both causes, so that callers can find the unexpected end as well as the decode failure.
  tw::Error both = tw::Error::WithCauses(netclient::kErrUnexpectedEOF.Message() + ": " + plain.Message(),
                                         {netclient::kErrUnexpectedEOF, plain});
  return StreamInterrupt(both, kInterruptPrematureEOF);
}

}  // namespace tw::provider

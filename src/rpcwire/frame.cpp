/*
 * Splits incoming bytes into lines, decodes a line into a Frame, checks its shape and writes
 * outgoing frames. LineReader cuts at line feeds, TrimLine strips the ends, and DecodeFrame sorts
 * the members and checks their JSON types; ShapeOK then applies the stricter rules to the Frame so
 * filled. Lines and raw members are views into the reader's storage, so a Frame's views must be
 * used before the reader is called again. The Encode functions share begin and appendMethod and
 * end each frame with a line feed.
 */
#include "rpcwire/frame.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/json_skip.h"
#include "base/strings.h"

namespace tw::rpcwire {

// Moves the unread bytes to the front so that all free room lies in one run at the end. With
// start_ 10 and end_ 65536, 65526 bytes move and 10 become free. Lines returned earlier as views
// into buf_ no longer hold after this.
char* LineReader::Space() {
  if (start_ > 0) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return buf_ + end_;
}

// A line that fits the buffer is returned as a view into buf_, without a copy; a longer one is
// gathered in long_. A line of 70000 bytes puts 65536 into long_ when the buffer fills and the
// other 4464 when its line feed arrives.
LineReader::Status LineReader::Next(std::string_view* line, Error* err) {
  if (stopped_) return Status::kTooLarge;
  // The previous call returned a view of long_, so it could not be emptied until now. Without
  // this, the next line would be joined to the old one.
  if (long_returned_) {
    long_.clear();
    long_returned_ = false;
  }
  const void* nl = start_ < end_ ? std::memchr(buf_ + start_, '\n', end_ - start_) : nullptr;
  if (nl != nullptr) {
    // One past the line feed, so the line feed counts towards the limit: with a limit of 10, nine
    // characters and a line feed pass.
    const size_t stop = static_cast<const char*>(nl) - buf_ + 1;
    const std::string_view piece(buf_ + start_, stop - start_);
    start_ = stop;
    if (long_.empty()) {
      if (over(piece.size())) {
        stopped_ = true;
        *err = NewFrameTooLargeError("inbound", static_cast<int64_t>(piece.size()), limit_);
        return Status::kTooLarge;
      }
      *line = piece;
      return Status::kLine;
    }
    long_.append(piece);
    if (over(long_.size())) {
      stopped_ = true;
      *err = NewFrameTooLargeError("inbound", static_cast<int64_t>(long_.size()), limit_);
      return Status::kTooLarge;
    }
    long_returned_ = true;
    *line = long_;
    return Status::kLine;
  }
  // With start_ above 0 the buffer is not really full, since Space can still reclaim the bytes
  // before it; kMore is then enough.
  if (start_ == 0 && end_ == kReadBufferBytes) {
    // A full buffer without a line feed is one piece of a longer line.
    long_.append(buf_, end_);
    // Gives the caller room to read into again; otherwise SpaceSize would stay 0 and the line
    // could never be finished.
    start_ = end_ = 0;
    if (over(long_.size())) {
      stopped_ = true;
      *err = NewFrameTooLargeError("inbound", static_cast<int64_t>(long_.size()), limit_);
      return Status::kTooLarge;
    }
  }
  return Status::kMore;
}

// Joins the unread tail to the pieces already in long_. The tail is consumed, so a second call
// returns an empty view.
std::string_view LineReader::Rest() {
  if (stopped_) return {};
  if (long_returned_) {
    long_.clear();
    long_returned_ = false;
  }
  if (start_ < end_) {
    if (long_.empty()) {
      std::string_view rest(buf_ + start_, end_ - start_);
      start_ = end_;
      return rest;
    }
    long_.append(buf_ + start_, end_ - start_);
    start_ = end_;
  }
  long_returned_ = true;
  return long_;
}

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A string member's value: the decoded text, "" for null; false for any
// other JSON type.
bool readText(std::string_view raw, std::string* out) {
  if (raw == "null") {
    out->clear();
    return true;
  }
  if (raw.empty() || raw.front() != '"') return false;
  Result<std::string> text = json::ParseStringLiteral(raw);
  if (!text.ok()) return false;
  *out = std::move(*text);
  return true;
}

bool decodeError(std::string_view raw, Frame* f) {
  // Clears what an earlier error member left, so that with a repeated member the last one alone
  // decides, even when it is null.
  f->error.reset();
  f->error_code_given = false;
  f->error_message_given = false;
  if (raw == "null") return true;
  if (raw.empty() || raw.front() != '{') return false;
  Result<json::Value> v = json::Value::Parse(raw);
  if (!v.ok() || !v->IsObject()) return false;
  ErrorObject e;
  for (size_t i = 0; i < v->size(); ++i) {
    const std::string_view key = v->KeyAt(i);
    const json::Value member = v->ValueAt(i);
    if (EqualFoldASCII(key, "code")) {
      f->error_code_given = true;
      // A null code counts as given but leaves the default 0; a null message likewise stays empty.
      if (member.IsNull()) continue;
      if (!member.IsNumber()) return false;
      Result<int64_t> code = member.AsInt64();
      if (!code.ok()) return false;
      e.code = *code;
    } else if (EqualFoldASCII(key, "message")) {
      f->error_message_given = true;
      if (member.IsNull()) continue;
      if (!member.IsString()) return false;
      e.message = std::string(member.AsString());
    } else if (EqualFoldASCII(key, "data")) {
      // Copied, so the decoded error owns its data, unlike error_raw, which points into the line.
      e.data = json::RawMessage(std::string(member.Raw()));
    }
  }
  f->error = std::move(e);
  return true;
}

// The order must match kNames in nameOf, which casts an index of that array to this type. kOther
// stays last, outside the array.
enum memberName { kJSONRPC, kID, kMethod, kParams, kResult, kError, kOther };

memberName nameOf(std::string_view key) {
  static constexpr std::string_view kNames[] = {"jsonrpc", "id", "method", "params", "result", "error"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (key.size() == kNames[i].size() && EqualFoldASCII(key, kNames[i])) return static_cast<memberName>(i);
  }
  return kOther;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return trimBlanks(line);
}

DecodeStatus DecodeFrame(std::string_view line, Frame* out) {
  *out = Frame();
  std::optional<std::vector<std::pair<std::string, std::string_view>>> members =
      json::ObjectMembers(line, [](std::string_view key) { return nameOf(key) != kOther; });
  // A missing member list does not tell broken JSON from a valid value of another kind, so the
  // line is checked again: [1] gives kNotFrame, a cut-off object kNotJSON.
  if (!members) return json::Valid(line) ? DecodeStatus::kNotFrame : DecodeStatus::kNotJSON;
  for (const auto& [key, raw] : *members) {
    switch (nameOf(key)) {
      case kJSONRPC:
        if (!readText(raw, &out->jsonrpc)) return DecodeStatus::kNotFrame;
        break;
      case kID:
        out->has_id = true;
        out->id = raw;
        break;
      case kMethod:
        out->has_method = true;
        if (!readText(raw, &out->method)) return DecodeStatus::kNotFrame;
        break;
      case kParams:
        out->has_params = true;
        out->params = raw;
        break;
      case kResult:
        out->has_result = true;
        out->result = raw;
        break;
      case kError:
        out->has_error = true;
        out->error_raw = raw;
        if (!decodeError(raw, out)) return DecodeStatus::kNotFrame;
        break;
      case kOther:
        break;
    }
  }
  return DecodeStatus::kOK;
}

bool ValidID(std::string_view raw) {
  if (raw == "null") return true;
  // Only the quotes at both ends are looked at; the text between them is not checked here.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') return true;
  std::string_view digits = raw;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  // The minus is already gone, so 0 and -0 both arrive as a single digit and pass, while 01 and
  // -01 are refused.
  if (digits.size() > 1 && digits.front() == '0') return false;
  for (char c : digits) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::string_view ResponseIDForError(std::string_view raw) {
  const std::string_view id = trimBlanks(raw);
  return ValidID(id) ? id : std::string_view("null");
}

// A method makes the frame a request or, without an id, a notification; a frame without a method
// must be a response. Relies on the has_ flags, because a member given as null still counts as
// present.
bool ShapeOK(const Frame& f) {
  if (f.jsonrpc != "2.0") return false;
  if (f.has_id && !ValidID(trimBlanks(f.id))) return false;
  if (f.has_method) {
    if (f.method.empty() || f.has_result || f.has_error) return false;
    if (f.has_params) {
      const std::string_view p = trimBlanks(f.params);
      if (p.empty() || (p.front() != '{' && p.front() != '[')) return false;
    }
    return true;
  }
  // The two flags are equal when both or neither of result and error are given, so this demands
  // exactly one.
  if (!f.has_id || f.has_params || f.has_result == f.has_error) return false;
  // f.error is empty when the member was null, so a null error is refused although has_error is
  // set.
  if (f.has_error && (!f.error || !f.error_code_given || !f.error_message_given)) return false;
  return true;
}

std::optional<int64_t> ResponseID(std::string_view raw) {
  const std::string_view id = trimBlanks(raw);
  // A 64-bit integer has at most 19 digits and a sign.
  char digits[24];
  // The longest value that fits, -9223372036854775808, takes 20 characters; longer text is turned
  // away before it could overrun digits.
  if (id.empty() || id.size() >= sizeof digits) return std::nullopt;
  id.copy(digits, id.size());
  int64_t v = 0;
  const char* end = digits + id.size();
  auto [at, ec] = std::from_chars(digits, end, v);
  // Parsing must use up the whole text: 12.0 stops at the point and is refused, as is a number
  // outside the 64-bit range.
  if (ec != std::errc() || at != end) return std::nullopt;
  return v;
}

namespace {

// Leaves the object open and writes no comma, so each member added later brings its own leading
// comma and the caller closes the brace. The reserved size is only a hint; escaping may make the
// text grow past it.
void begin(std::string& out, size_t extra) {
  out.reserve(64 + extra);
  out += "{\"jsonrpc\":\"2.0\"";
}

void appendMethod(std::string& out, std::string_view method, std::string_view params) {
  out += ",\"method\":";
  json::AppendQuoted(out, method, /*escape_html=*/false);
  out += ",\"params\":";
  out += params.empty() ? std::string_view("null") : params;
}

}  // namespace

// For id 7, method ping and empty params the line is
// {"jsonrpc":"2.0","id":7,"method":"ping","params":null}.
std::string EncodeRequest(int64_t id, std::string_view method, std::string_view params) {
  std::string out;
  begin(out, method.size() + params.size());
  out += ",\"id\":";
  out += std::to_string(id);
  appendMethod(out, method, params);
  out += "}\n";
  return out;
}

std::string EncodeNotification(std::string_view method, std::string_view params) {
  std::string out;
  begin(out, method.size() + params.size());
  appendMethod(out, method, params);
  out += "}\n";
  return out;
}

std::string EncodeResult(std::string_view id, std::string_view result) {
  std::string out;
  begin(out, id.size() + result.size());
  out += ",\"id\":";
  // Written without quoting, so id must already be JSON text: a string id keeps its own quotes,
  // and an empty one would break the frame.
  out += id;
  out += ",\"result\":";
  out += result.empty() ? std::string_view("null") : result;
  out += "}\n";
  return out;
}

std::string EncodeError(std::string_view id, int64_t code, std::string_view message, std::string_view data) {
  std::string out;
  begin(out, id.size() + message.size() + data.size());
  out += ",\"id\":";
  out += id;
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  json::AppendQuoted(out, message, /*escape_html=*/false);
  if (!data.empty()) {
    out += ",\"data\":";
    out += data;
  }
  // The first brace closes the error object, the second the frame.
  out += "}}\n";
  return out;
}

}  // namespace tw::rpcwire

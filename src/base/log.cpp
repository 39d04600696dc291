/*
 * Turns log calls into text lines and hands them to one process-wide sink. Log, LogAttrs and Print
 * first test the level, then build an Entry and pass it to Emit, which formats it, runs the
 * optional line filter and calls the sink. The sink, filter and level live in a single shared
 * State, so replacing one affects each thread that logs. ScopedCapture swaps in a recording sink
 * for its lifetime and then restores the earlier sink and level.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/humanize.h"
#include "base/strings.h"
#include "base/time.h"

namespace tw::log {
namespace {

using Filter = std::function<std::string(std::string_view)>;

// The mutex guards only the two pointers. The level is atomic so that Enabled can reject an entry
// without taking the lock.
struct State {
  std::mutex mu;
  std::shared_ptr<Sink> sink;            // guarded by mu; never null
  std::shared_ptr<const Filter> filter;  // guarded by mu; null means identity
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
};

// Never destroyed, so that logging stays safe during static destruction.
State& GlobalState() {
  static State* state = [] {
    auto* s = new State;
    s->sink = std::make_shared<StderrSink>();
    return s;
  }();
  return *state;
}

// Go's strconv.FormatFloat(v, 'g', -1, 64): shortest digits, exponent form
// when the exponent is below -4 or at least 6.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = text.find('e');
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is skipped here; a minus sign is left
  // for it to parse. For 1234567.0 the text is "1.234567e+06", exp becomes 6 and the exponent form
  // is kept; for 0.0001 exp is -4 and the number is printed again in fixed form.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Whether a key or value must be quoted to keep the line parseable: empty,
// or holding a space, "=", a quote, a control character, invalid UTF-8 or
// a non-printing character. A backslash alone does not force quoting.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b != '\\' && (b <= ' ' || b == '=' || b == '"' || b == 0x7f)) return true;
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(s);
    // A valid rune at or above 0x80 takes at least two bytes in UTF-8, so a decoded size of 1 here
    // marks an invalid byte.
    if (r.size == 1 || IsSpaceRune(r.rune) || !IsPrintRune(r.rune)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

// Flattens groups by recursion, carrying a prefix that is empty or ends in a dot: a group "http"
// holding status 200 yields " http.status=200". A group with an empty key adds its members under
// the current prefix, and an empty group prints nothing. Prefix and key are quoted together as one
// token.
void AppendAttr(std::string& out, const std::string& prefix, const Attr& attr) {
  if (attr.value.kind() == Value::Kind::kGroup) {
    if (attr.value.group().empty()) return;
    const std::string inner = attr.key.empty() ? prefix : prefix + attr.key + ".";
    for (const Attr& a : attr.value.group()) AppendAttr(out, inner, a);
    return;
  }
  out.push_back(' ');
  AppendMaybeQuoted(out, prefix + attr.key);
  out.push_back('=');
  AppendMaybeQuoted(out, attr.value.Text());
}

// Resolves the same dotted names that AppendAttr prints: "http.status" enters group "http" and
// looks for "status". The first match in order wins, and a group without a match does not end the
// search. A group itself is never returned. The length test keeps the index of the dot in range.
const Value* FindAttr(const std::vector<Attr>& attrs, std::string_view key) {
  for (const Attr& a : attrs) {
    if (a.value.kind() == Value::Kind::kGroup) {
      if (a.key.empty()) {
        if (const Value* v = FindAttr(a.value.group(), key)) return v;
      } else if (key.size() > a.key.size() && key.starts_with(a.key) && key[a.key.size()] == '.') {
        if (const Value* v = FindAttr(a.value.group(), key.substr(a.key.size() + 1))) return v;
      }
    } else if (a.key == key) {
      return &a.value;
    }
  }
  return nullptr;
}

void Emit(Entry entry) {
  State& st = GlobalState();
  std::string line = FormatLine(entry);
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const Filter> filter;
  {
    // Only the pointers are copied under the lock. The filter and sink then run outside it, so
    // they may log or replace the sink without deadlock, and the copies keep both alive if another
    // thread replaces them meanwhile. A replaced sink can therefore still receive a line already
    // on its way.
    std::lock_guard<std::mutex> lock(st.mu);
    sink = st.sink;
    filter = st.filter;
  }
  // The filter sees the whole formatted line, after quoting. The entry passed beside it keeps its
  // original text.
  if (filter) line = (*filter)(line);
  sink->Write(entry, line);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Value::Value(WallTime t)
    : kind_(Kind::kTime), int_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}

Value::Value(std::vector<Attr> group) : kind_(Kind::kGroup), group_(std::move(group)) {}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kString:
      return text_;
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kUint:
      return std::to_string(uint_);
    case Kind::kDouble:
      return FormatFloat(double_);
    case Kind::kBool:
      // Booleans share int_ with the integer, duration and time kinds; kind_ decides how it is
      // read.
      return int_ ? "true" : "false";
    case Kind::kDuration:
      return FormatDuration(Duration(int_));
    case Kind::kTime:
      return FormatRFC3339Millis(
          WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(int_))));
    case Kind::kGroup: {
      // Not used in lines (groups flatten there); a readable form for tests.
      std::string out = "[";
      for (const Attr& a : group_) {
        if (out.size() > 1) out.push_back(' ');
        out += a.key + "=" + a.value.Text();
      }
      return out + "]";
    }
  }
  return {};
}

Attr Group(std::string_view key, std::vector<Attr> attrs) {
  return Attr(key, Value(std::move(attrs)));
}

std::optional<std::string> Entry::AttrText(std::string_view key) const {
  const Value* v = FindAttr(attrs, key);
  if (v == nullptr) return std::nullopt;
  return v->Text();
}

void StderrSink::Write(const Entry&, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  // Line and newline go out in one buffer, so that the usual single write keeps lines from
  // different threads whole. The loop continues after a partial write.
  buf.append(line);
  buf.push_back('\n');
  std::string_view rest = buf;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing stderr
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void CaptureSink::Write(const Entry& entry, std::string_view line) {
  // Both vectors grow under one lock, so entry i always belongs to line i. Entries and Lines lock
  // separately, so logging between the two calls can make their results differ in length.
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(entry);
  lines_.emplace_back(line);
}

std::vector<Entry> CaptureSink::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void CaptureSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  lines_.clear();
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  // Null selects a fresh stderr sink, which keeps the stored pointer non-null for Emit.
  if (!sink) sink = std::make_shared<StderrSink>();
  State& st = GlobalState();
  std::lock_guard<std::mutex> lock(st.mu);
  std::swap(st.sink, sink);
  return sink;
}

void SetLineFilter(std::function<std::string(std::string_view)> filter) {
  std::shared_ptr<const Filter> f;
  // An empty function is stored as a null pointer, which Emit takes as no filter; calling an empty
  // std::function would throw.
  if (filter) f = std::make_shared<const Filter>(std::move(filter));
  State& st = GlobalState();
  std::lock_guard<std::mutex> lock(st.mu);
  st.filter = std::move(f);
}

Level SetLevel(Level level) {
  return static_cast<Level>(GlobalState().level.exchange(static_cast<int>(level)));
}

bool Enabled(Level level) {
  return static_cast<int>(level) >= GlobalState().level.load();
}

// The initialisers depend on member order: sink_ must be declared before previous_sink_, whose
// initialiser installs it. Nested captures must end in reverse order, since each one restores what
// it found.
ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CaptureSink>()),
      previous_sink_(SetSink(sink_)),
      previous_level_(SetLevel(Level::kDebug)) {}

ScopedCapture::~ScopedCapture() {
  SetLevel(previous_level_);
  SetSink(previous_sink_);
}

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  Emit(Entry{RealClock().Now(), level, std::string(message), std::vector<Attr>(attrs), false});
}

void LogAttrs(Level level, std::string_view message, std::vector<Attr> attrs) {
  if (!Enabled(level)) return;
  Emit(Entry{RealClock().Now(), level, std::string(message), std::move(attrs), false});
}

void Print(std::string_view line) {
  if (!Enabled(Level::kInfo)) return;
  Emit(Entry{RealClock().Now(), Level::kInfo, std::string(line), {}, true});
}

std::string FormatLine(const Entry& entry) {
  std::string out;
  // A plain entry is the timestamp and the message as given, without quoting, level or attributes.
  if (entry.plain) {
    out = FormatRFC3339Millis(entry.time);
    out.push_back(' ');
    out += entry.message;
    return out;
  }
  out = "time=" + FormatRFC3339Millis(entry.time);
  out += " level=";
  out += LevelName(entry.level);
  out += " msg=";
  AppendMaybeQuoted(out, entry.message);
  for (const Attr& a : entry.attrs) AppendAttr(out, "", a);
  return out;
}

}  // namespace tw::log

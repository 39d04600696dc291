#pragma once

// Structured logging: a level, a message that begins with its component
// ("agent: compaction failed") and key-value attributes, written as one line
//
//   time=2026-12-17T18:48:57.120Z level=WARN msg="agent: compaction failed" turn=3 err="context canceled"
//
// to a process-wide sink (standard error by default). Values that hold
// spaces, quotes, "=" or control characters are quoted with Go-style escapes.
// Every formatted line passes the process-wide line filter first (the secret
// mask installs itself there).
//
//   log::Warn("agent: compaction failed", {{"turn", 3}, {"err", err}});
//   log::Info("mcp: connected", {log::Group("server", {{"name", name}, {"pid", pid}})});
//
// Everything here is thread-safe. Sinks and filters are called outside the
// logger's lock, possibly from many threads at once, and must not block for long.

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tw::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

struct Attr;

// An attribute value: text, a number, a truth value, an error (its message;
// success prints "<nil>"), a duration (Go style, "1.5s"), a time (RFC 3339)
// or a group of attributes.
class Value {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kDuration, kTime, kGroup };

  // The bodies follow struct Attr: they initialise the std::vector<Attr>
  // member, which needs the complete type.
  Value(const char* s);         // NOLINT(google-explicit-constructor)
  Value(std::string_view s);    // NOLINT
  Value(const std::string& s);  // NOLINT
  Value(std::string&& s);       // NOLINT
  Value(bool b);                // NOLINT
  Value(int v);                 // NOLINT
  Value(long v);                // NOLINT
  Value(long long v);           // NOLINT
  Value(unsigned v);            // NOLINT
  Value(unsigned long v);       // NOLINT
  Value(unsigned long long v);  // NOLINT
  Value(double v);              // NOLINT
  Value(const ::tw::Error& e);  // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d);  // NOLINT(google-explicit-constructor)
  Value(WallTime t);                            // NOLINT
  explicit Value(std::vector<Attr> group);

  Kind kind() const { return kind_; }
  // The value as it appears in a line, before quoting.
  std::string Text() const;
  // The attributes of a group; empty for other kinds.
  const std::vector<Attr>& group() const { return group_; }

 private:
  Kind kind_;
  std::string text_;
  long long int_ = 0;
  unsigned long long uint_ = 0;
  double double_ = 0;
  std::vector<Attr> group_;
};

struct Attr {
  std::string key;
  Value value;

  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}
};

inline Value::Value(const char* s) : kind_(Kind::kString), text_(s ? s : "") {}
inline Value::Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
inline Value::Value(const std::string& s) : kind_(Kind::kString), text_(s) {}
inline Value::Value(std::string&& s) : kind_(Kind::kString), text_(std::move(s)) {}
inline Value::Value(bool b) : kind_(Kind::kBool), int_(b) {}
inline Value::Value(int v) : kind_(Kind::kInt), int_(v) {}
inline Value::Value(long v) : kind_(Kind::kInt), int_(v) {}
inline Value::Value(long long v) : kind_(Kind::kInt), int_(v) {}
inline Value::Value(unsigned v) : kind_(Kind::kUint), uint_(v) {}
inline Value::Value(unsigned long v) : kind_(Kind::kUint), uint_(v) {}
inline Value::Value(unsigned long long v) : kind_(Kind::kUint), uint_(v) {}
inline Value::Value(double v) : kind_(Kind::kDouble), double_(v) {}
inline Value::Value(const ::tw::Error& e) : kind_(Kind::kString), text_(e ? e.Message() : "<nil>") {}
template <class Rep, class Period>
Value::Value(std::chrono::duration<Rep, Period> d)
    : kind_(Kind::kDuration), int_(std::chrono::duration_cast<Duration>(d).count()) {}

// A group attribute: its members print as "key.member=value". A group with
// an empty key prints its members inline; an empty group prints nothing.
Attr Group(std::string_view key, std::vector<Attr> attrs);

// One log record as handed to a sink.
struct Entry {
  WallTime time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
  bool plain = false;  // written with Print: the message is the whole line

  // The text of the attribute under key ("group.key" reaches into groups),
  // as it would print before quoting; nullopt when absent.
  std::optional<std::string> AttrText(std::string_view key) const;
};

// Where lines go. Write receives the record and its formatted line (filtered,
// without the trailing newline). Must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Entry& entry, std::string_view line) = 0;
};

// Writes each line with its newline to standard error in a single write, so
// lines from several threads never interleave.
class StderrSink : public Sink {
 public:
  void Write(const Entry& entry, std::string_view line) override;
};

// Records entries and lines, for tests.
class CaptureSink : public Sink {
 public:
  void Write(const Entry& entry, std::string_view line) override;
  std::vector<Entry> Entries() const;
  // The formatted lines, after the line filter.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;      // guarded by mu_
  std::vector<std::string> lines_;  // guarded by mu_
};

// Replaces the process-wide sink and returns the previous one; nullptr
// restores standard error.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

// Installs the process-wide line filter through which every formatted line
// passes before it reaches the sink; an empty function restores the identity.
void SetLineFilter(std::function<std::string(std::string_view)> filter);

// Sets the lowest level that is written (records below it are dropped before
// formatting) and returns the previous one. The default is kInfo.
Level SetLevel(Level level);
bool Enabled(Level level);

// Installs a CaptureSink for the lifetime of the scope (and lowers the level
// to kDebug), restoring the previous sink and level afterwards. For tests.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_sink_;
  Level previous_level_;
};

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
void LogAttrs(Level level, std::string_view message, std::vector<Attr> attrs);
inline void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kDebug, message, attrs);
}
inline void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, message, attrs);
}
inline void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, message, attrs);
}
inline void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, message, attrs);
}

// Writes a plain line at info level, "<time> <line>", for the few components
// that log untagged text such as "[heartbeat] run-state merge failed: ...".
// It passes the line filter like any other line.
void Print(std::string_view line);

// The line a record formats to, before the filter. Exposed for tests.
std::string FormatLine(const Entry& entry);

}  // namespace tw::log

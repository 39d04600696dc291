#pragma once

// Bounded capture of shell output. Commands can print without end and in
// any encoding; what reaches the model and the user interface is bounded
// and valid UTF-8:
// - BoundedBuffer keeps the whole output up to 10 MiB, beyond that the first
//   10,420,154 bytes, a truncation marker and the final 64 KiB;
// - TailWriter keeps the last 16 KiB for failure reports;
// - ProgressWriter forwards live output to a listener in whole UTF-8
//   characters, at most 64 KiB and then a marker once.
// Every Write accepts the whole input and never fails, whatever is kept.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tw::shellrun {

inline constexpr int64_t kOutputLimit = 10'485'760;  // 10 MiB
inline constexpr int64_t kOutputTailLimit = 65'536;  // 64 KiB
inline constexpr int64_t kShortTailLimit = 16'384;   // 16 KiB
inline constexpr int64_t kProgressLimit = 65'536;    // 64 KiB
// Between head and tail of a truncated output (70 bytes).
extern const std::string_view kTruncationMarker;
// Sent once when the live output reaches its limit (100 bytes).
extern const std::string_view kProgressMarker;

// The whole output up to `limit` bytes; beyond that the head, the marker and
// the last `tail_limit` bytes. Guarded by a mutex that the owner provides
// (shared with sibling writers), which must outlive the buffer.
class BoundedBuffer {
 public:
  // limit <= 0: unlimited; tail_limit <= 0: no tail.
  BoundedBuffer(std::mutex* mu, int64_t limit, int64_t tail_limit, std::string marker);

  void Write(std::string_view data);
  // The kept text as valid UTF-8; characters cut at the truncation edges
  // are dropped.
  std::string String() const;
  bool Truncated() const;

 private:
  std::mutex* mu_;
  int64_t limit_;
  int64_t tail_limit_;
  std::string marker_;
  std::string buf_;         // guarded by *mu_: the head (everything while not truncated)
  std::string tail_;        // guarded by *mu_: its last tail_limit_ bytes are the tail
  bool truncated_ = false;  // guarded by *mu_
};

// The last `limit` bytes of the output (<= 0 keeps everything).
class TailWriter {
 public:
  TailWriter(std::mutex* mu, int64_t limit);
  void Write(std::string_view data);
  // The kept bytes as UTF-8; a character cut at the front is dropped.
  std::string String() const;

 private:
  std::mutex* mu_;
  int64_t limit_;
  std::string buf_;   // guarded by *mu_: its last limit_ bytes are kept
  bool cut_ = false;  // guarded by *mu_
};

// The bounded buffer and the short tail of one run, under one mutex so that
// a read never sees half a write.
class OutputCollector {
 public:
  explicit OutputCollector(bool with_tail = true);
  void Write(std::string_view data);
  std::string String() const { return combined_.String(); }
  // The short tail's text; empty without a tail.
  std::string TailString() const;

 private:
  mutable std::mutex mu_;
  BoundedBuffer combined_;
  std::unique_ptr<TailWriter> tail_;
};

// A bounded buffer with the fixed limits, for the persistent shells. Cheap
// to copy; copies share the buffer. Thread-safe.
class BoundedOutput {
 public:
  BoundedOutput();
  void WriteString(std::string_view text);
  std::string String() const;

 private:
  std::shared_ptr<OutputCollector> collector_;
};

// Forwards output to a listener in whole UTF-8 characters. Thread-safe; the
// listener is called under the writer's lock and must not write into it.
class ProgressWriter {
 public:
  virtual ~ProgressWriter() = default;
  // Returns data.size(); never fails.
  virtual size_t Write(std::string_view data) = 0;
  // Forwards what was held back at the end of a run; a dangling partial
  // character becomes one U+FFFD.
  virtual void Flush() = 0;
};

// A progress writer with the fixed limit and marker. A missing listener
// makes it ignore everything.
std::unique_ptr<ProgressWriter> NewProgressWriter(std::function<void(std::string_view)> emit);
// The same with another limit and marker (for tests).
std::unique_ptr<ProgressWriter> NewProgressWriterWithLimit(std::function<void(std::string_view)> emit, int64_t limit,
                                                           std::string marker);

}  // namespace tw::shellrun

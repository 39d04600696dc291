#pragma once

// The human-readable output of a headless run: the answer as it streams, a
// collapsed thinking marker, one line per tool call, failed tool results,
// notices, phases and a usage line per model response.
//
// Threads: the sink has no lock; the runtime's serialising sink hands it one
// event at a time.

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "event/sink.h"

namespace tw::provider {
struct Usage;
}  // namespace tw::provider
namespace tw::billing {
struct CostQuote;
}  // namespace tw::billing
namespace tw::event {
struct CacheDiagnostics;
}  // namespace tw::event

namespace tw::agent {

// Renders finished Markdown answers for a terminal.
class MarkdownRenderer {
 public:
  virtual ~MarkdownRenderer() = default;
  virtual std::string Render(std::string_view text) = 0;
};

class TextSink : public event::Sink {
 public:
  // `out` stays owned by the caller. Width 80 and no renderer for a file.
  TextSink(std::FILE* out, std::shared_ptr<MarkdownRenderer> renderer, int term_width, bool show_reasoning);
  void Emit(event::Event e) override;
  // Whether the last byte written left a line open (something was written
  // and it did not end in a newline); a failure told after the run then
  // starts on a line of its own.
  bool LineOpen() const { return line_open_.load(std::memory_order_acquire); }

 private:
  void write(std::string_view s);
  void dimLine(std::string_view s);
  void closeText(const std::string& text, const std::string& reasoning);
  void flushPendingUsage();

  std::FILE* out_;
  std::shared_ptr<MarkdownRenderer> renderer_;
  int term_width_;
  bool wrote_reasoning_header_ = false;
  bool wrote_reasoning_body_ = false;
  bool text_written_ = false;
  bool show_reasoning_;
  bool wrote_anything_ = false;
  std::string streamed_;  // the answer written since the last message
  // The usage line of a streamed answer that will be shown rendered: it is
  // written after the rendering, so the rows the rendering replaces are the
  // answer's own.
  std::string pending_usage_;
  std::atomic<bool> line_open_{false};
};

// The usage line "  · N tok · in P (H cached / M new) · out C..." or "".
std::string FormatQuotedUsageLine(const provider::Usage* usage, const billing::CostQuote* quote,
                                  const event::CacheDiagnostics* diag);
// The trimmed arguments, cut to 120 code points followed by "...".
std::string CompactArgs(std::string_view args);
// The display width of a text without its colour sequences.
int visibleWidth(std::string_view text);
// The terminal rows the cursor moved down while the text was written.
int streamedRows(std::string_view text, int width);

}  // namespace tw::agent

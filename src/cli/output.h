#pragma once

// The machine-readable and print-only output of a headless run: the final
// answer alone ("text" with --print), one JSON result record ("json"), or
// every wire event followed by that record ("stream-json"). One JSON value
// per line.

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "billing/ledger.h"
#include "event/sink.h"

namespace tw::cli {

class machineOpaqueLabels;

// How a run ended.
struct RunCompletion {
  std::string turn_outcome;
  std::string subtype;
  std::string outcome;
  bool is_error = false;
  int exit_code = 0;
};
RunCompletion classifyRunCompletion(const Error& err);
// Writes the failure text of a run that ended with `err` (nothing without
// one): for the text format the error line (or, for a run that is not an
// error, the bare text), after a newline when the streamed answer left its
// line open; for the other formats the same error line only when no run
// output sink carries the failure.
void reportRunFailure(std::FILE* out, std::string_view format, bool has_output_sink, const Error& err,
                      const RunCompletion& completion, bool answer_line_open);
std::string runFailureClass(const Error& err);

// Writes stream-json lines as they come; inside an emitting thread's batch
// (event::EmitBatch) the stream is flushed once at the end of the batch,
// otherwise after every line. Hold it in a shared_ptr for the batching.
class RunOutputSink : public event::Sink,
                      public event::BatchFlusher,
                      public std::enable_shared_from_this<RunOutputSink> {
 public:
  RunOutputSink(std::string format, std::FILE* out);
  ~RunOutputSink() override;
  void Emit(event::Event e) override;
  void FlushBatch() override;
  // Writes the closing output; returns the first write error.
  Error Finalize(std::string_view session_id, std::chrono::steady_clock::time_point start, const Error& run_err);

 private:
  void writeLine(const std::string& line);
  void flushLocked();
  // The cost keys of the result record, each with its leading comma.
  std::string costSummary() const;

  std::mutex mu_;
  std::string format_;
  std::FILE* out_;
  std::string final_;
  bool final_from_reasoning_ = false;
  int64_t input_ = 0, output_ = 0, cache_read_ = 0, cache_miss_ = 0;
  bool estimated_ = false;
  // The cost summary: every quote's original amount by currency, and the
  // ledger whose total becomes the record's cost.
  bool saw_quote_ = false;
  std::map<std::string, double> original_costs_;
  std::optional<billing::Ledger> quote_ledger_;
  int turns_ = 0;
  Error err_;
  // events-jsonl: the last sequence number written and the run's labels.
  int64_t sequence_ = 0;
  std::unique_ptr<machineOpaqueLabels> labels_;
};

}  // namespace tw::cli

#pragma once

// The chain of sinks a headless run emits its events into, from the inside
// out: the output (run output sink, or the plain-text sink), the metrics
// sink, the trajectory recorder, the telemetry counter.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "event/event.h"
#include "event/sink.h"

namespace tw::trajectory {
class Recorder;
}
namespace tw::telemetry {
class Reporter;
}
namespace tw::config {
struct Config;
}

namespace tw::agent {
class TextSink;
}  // namespace tw::agent

namespace tw::cli {

class RunOutputSink;
class metricsSink;

struct runSinks {
  event::SinkPtr outer;                            // where the run emits
  std::shared_ptr<RunOutputSink> output;           // none for text output
  std::shared_ptr<agent::TextSink> text;           // the text output's own sink
  std::shared_ptr<metricsSink> metrics;            // with a metrics path
  std::shared_ptr<trajectory::Recorder> recorder;  // with a trajectory path
  Error err;                                       // the trajectory's open error; then no sinks
};

// format: "text", "json", "stream-json" or "events-jsonl". --print or any
// format but "text" gives a run output sink on standard output; otherwise
// the plain-text sink, rendered at the terminal's width on a terminal and
// raw at 80 columns into a pipe or file.
runSinks buildRunSink(const std::string& format, bool print, bool show_thinking, const std::string& metrics_path,
                      const std::string& trajectory_path, const config::Config* cfg,
                      const std::shared_ptr<const telemetry::Reporter>& reporter);

// Holds what a runtime built ahead of its verdict emits (its events, its
// latest runtime state) until Release delivers them in order and lets
// everything after pass straight on, or Discard drops them and everything
// after. Audit records pass at once. Thread-safe.
class heldEventSink final : public event::Sink, public event::CheckedSink, public event::AuditForwarder {
 public:
  explicit heldEventSink(event::SinkPtr inner) : AuditForwarder(std::move(inner)) {}
  void Emit(event::Event e) override;
  Error EmitChecked(event::Event e) override;
  void RuntimeStateChanged(event::RuntimeStateSnapshot snapshot) override;
  void Release();
  void Discard();

 private:
  enum class state { holding, passing, dropping };
  // Answers whether e goes on now; a held one is kept.
  bool admit(event::Event& e);
  std::mutex mu_;
  state state_ = state::holding;                           // guarded by mu_
  std::vector<event::Event> held_;                         // guarded by mu_
  std::optional<event::RuntimeStateSnapshot> held_state_;  // guarded by mu_
};

}  // namespace tw::cli

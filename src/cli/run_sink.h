#pragma once

// The chain of sinks a headless run emits its events into, from the inside
// out: the output (run output sink, or the plain-text sink), the metrics
// sink, the trajectory recorder, the telemetry counter.

#include <memory>
#include <string>

#include "base/error.h"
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

}  // namespace tw::cli

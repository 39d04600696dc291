#include "cli/run_sink.h"

#include <unistd.h>

#include <cstdio>

#include "agent/agent.h"
#include "agent/text_sink.h"
#include "cli/metrics.h"
#include "cli/output.h"
#include "cli/render/markdown.h"
#include "cli/theme.h"
#include "event/event.h"
#include "telemetry/telemetry.h"
#include "termtext/termtext.h"
#include "trajectory/recorder.h"

namespace tw::cli {

namespace {

// On a terminal nothing of the model's or the tools' text may drive it:
// every text the text sink writes passes termtext::Visible first.
class visibleTextSink : public event::Sink {
 public:
  explicit visibleTextSink(event::SinkPtr next) : next_(std::move(next)) {}
  void Emit(event::Event e) override {
    e.text = termtext::Visible(e.text);
    e.reasoning = termtext::Visible(e.reasoning);
    e.tool.name = termtext::Visible(e.tool.name);
    e.tool.args = termtext::Visible(e.tool.args);
    e.tool.err = termtext::Visible(e.tool.err);
    e.compaction.summary = termtext::Visible(e.compaction.summary);
    e.compaction.trigger = termtext::Visible(e.compaction.trigger);
    next_->Emit(std::move(e));
  }

 private:
  event::SinkPtr next_;
};

// The Markdown renderer as the text sink takes it.
class answerRenderer : public agent::MarkdownRenderer {
 public:
  explicit answerRenderer(int width) : md_(width) {}
  std::string Render(std::string_view text) override { return md_.Render(text); }

 private:
  render::mdRenderer md_;
};

}  // namespace

runSinks buildRunSink(const std::string& format, bool print, bool show_thinking, const std::string& metrics_path,
                      const std::string& trajectory_path, const config::Config* /*cfg*/,
                      const std::shared_ptr<const telemetry::Reporter>& reporter) {
  runSinks out;
  event::SinkPtr sink;
  if (print || format != "text") {
    out.output = std::make_shared<RunOutputSink>(format, stdout);
    sink = out.output;
  } else {
    // On a terminal the finished answer is shown rendered at the terminal's
    // width; into a pipe or a file it stays the raw Markdown at 80 columns.
    std::shared_ptr<agent::MarkdownRenderer> renderer;
    int width = 80;
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    if (terminal) {
      if (int w = terminalWidth(STDOUT_FILENO); w > 0) width = w;
      renderer = std::make_shared<answerRenderer>(width);
    }
    out.text = std::make_shared<agent::TextSink>(stdout, renderer, width, show_thinking);
    sink = out.text;
    if (terminal) sink = std::make_shared<visibleTextSink>(sink);
  }
  if (!metrics_path.empty()) {
    out.metrics = std::make_shared<metricsSink>(sink, metrics_path + ".partial");
    sink = out.metrics;
  }
  if (!trajectory_path.empty()) {
    Result<std::shared_ptr<trajectory::Recorder>> made = trajectory::Recorder::New(sink, trajectory_path);
    if (!made.ok()) {
      runSinks failed;
      failed.err = made.error();
      return failed;
    }
    out.recorder = *made;
    sink = out.recorder;
  }
  if (reporter) sink = telemetry::Wrap(reporter, sink);
  out.outer = sink;
  return out;
}

bool heldEventSink::admit(event::Event& e) {
  std::lock_guard lock(mu_);
  if (state_ == state::holding) held_.push_back(std::move(e));
  return state_ == state::passing;
}

void heldEventSink::Emit(event::Event e) {
  if (admit(e) && inner_) inner_->Emit(std::move(e));
}

Error heldEventSink::EmitChecked(event::Event e) {
  if (!admit(e)) return Error();
  return event::EmitChecked(inner_, std::move(e));
}

void heldEventSink::RuntimeStateChanged(event::RuntimeStateSnapshot snapshot) {
  {
    std::lock_guard lock(mu_);
    if (state_ == state::dropping) return;
    if (state_ == state::holding) {
      held_state_ = std::move(snapshot);
      return;
    }
  }
  AuditForwarder::RuntimeStateChanged(std::move(snapshot));
}

void heldEventSink::Release() {
  std::lock_guard lock(mu_);
  if (state_ != state::holding) return;
  // Delivered under the lock, so that an event emitted meanwhile cannot
  // overtake the held ones.
  for (event::Event& e : held_) {
    if (inner_) inner_->Emit(std::move(e));
  }
  held_.clear();
  if (held_state_) AuditForwarder::RuntimeStateChanged(std::move(*held_state_));
  held_state_.reset();
  state_ = state::passing;
}

void heldEventSink::Discard() {
  std::lock_guard lock(mu_);
  state_ = state::dropping;
  held_.clear();
  held_state_.reset();
}

}  // namespace tw::cli

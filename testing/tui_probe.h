#pragma once

// The probe program of the terminal UI toolkit's tests and benchmarks: a
// text area under a viewport of 10,000 lines, a status row and a few keys.
//
//   ctrl+c quit · pgup/pgdown scroll · ctrl+z suspend · f2 Exec of
//   `stty -a` into $TW_PROBE_STTY · f5 100 Println lines (inline mode)
//
// Every message of type ProbeEcho (sent from outside, as a chat's events
// are) lands in the status row. The model runs on the alternate screen with
// cell-motion mouse reporting, or inline with a 10-row live area.

#include <string>
#include <vector>

#include "tui/program.h"
#include "tui/widgets.h"

namespace tw::testing {

struct ProbeEcho {
  int n = 0;
};

class ProbeModel : public tui::Model {
 public:
  struct Options {
    bool inline_mode = false;
    int lines = 10000;
  };
  explicit ProbeModel(Options options);
  ProbeModel() : ProbeModel(Options{}) {}

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  tui::Frame View() const override;

  const tui::TextArea& composer() const { return input_; }
  const tui::Viewport& viewport() const { return view_; }
  int keys() const { return keys_; }
  int echoes() const { return echoes_; }

 private:
  void Layout();
  Options opts_;
  int width_ = 80, height_ = 24;
  tui::TextArea input_;
  tui::Viewport view_;
  int keys_ = 0;
  int echoes_ = 0;
  std::string status_;
};

}  // namespace tw::testing

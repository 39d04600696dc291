/*
 * A small interactive model that gives terminal tests something to scroll, type into and click.
 * Update turns each message into a change of the viewport, composer or counters and in most cases
 * a new status text, which tests can look for on the screen. Layout shares the height between
 * viewport and composer, and View draws from those sizes, so Layout has to run after a change to
 * either the window or the composer text.
 */
#include "testing/tui_probe.h"

#include <cstdlib>
#include <cstring>

#include "termtext/termtext.h"

namespace tw::testing {
namespace {
// Carries the outcome of the f2 command back into Update, which shows it as the status.
struct ExecDone {
  std::string text;
};
}  // namespace

ProbeModel::ProbeModel(Options options) : opts_(options) {
  input_.SetPrompt([](int row, bool) { return row == 0 ? std::string("\xe2\x9d\xaf ") : std::string(); }, 2);
  input_.SetCharLimit(16384);
  input_.SetDynamicHeight(true);
  input_.SetMaxHeight(8);
  input_.Keys().SetKeys(tui::action::kInsertNewline, {"alt+enter", "ctrl+j", "shift+enter"});
  input_.Focus();
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(opts_.lines));
  for (int i = 0; i < opts_.lines; ++i) {
    std::string line = "\x1b[38;5;244m" + std::to_string(i) + "\x1b[0m line of the probe transcript";
    if (i % 97 == 5) line += " " + std::string(300, 'w') + " END";
    lines.push_back(std::move(line));
  }
  view_.SetContent(std::move(lines));
  status_ = "probe ready";
}

tui::Cmd ProbeModel::Init() {
  return tui::Cmd();
}

void ProbeModel::Layout() {
  input_.SetWidth(width_);
  // A one-row composer gives 3 bottom rows: 21 of 24 remain for the viewport, or 7 of 10 inline.
  // With 8 composer rows the inline remainder is 0, and the viewport is held at 1.
  int bottom = input_.Height() + 2;  // rule, composer, status
  view_.width = width_;
  view_.height = std::max(1, height_ - bottom);
  if (opts_.inline_mode) view_.height = std::max(1, 10 - bottom);
}

tui::Cmd ProbeModel::Update(const tui::Msg& msg) {
  if (const auto* ws = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    // Tested before the size is overwritten, since it compares against the default 80x24. The jump
    // to the bottom comes after Layout, when the viewport has its new height.
    bool first = view_.yOffset == 0 && width_ == 80 && height_ == 24;
    width_ = ws->width;
    height_ = ws->height;
    Layout();
    if (first) view_.GotoBottom();
    status_ = "size " + std::to_string(width_) + "x" + std::to_string(height_);
    return tui::Cmd();
  }
  if (const auto* e = std::any_cast<ProbeEcho>(&msg)) {
    ++echoes_;
    status_ = "echo " + std::to_string(e->n);
    return tui::Cmd();
  }
  if (const auto* d = std::any_cast<ExecDone>(&msg)) {
    status_ = d->text;
    return tui::Cmd();
  }
  if (std::any_cast<tui::ResumeMsg>(&msg)) {
    status_ = "resumed";
    return tui::Cmd();
  }
  if (const auto* k = std::any_cast<tui::KeyMsg>(&msg)) {
    ++keys_;
    const std::string& key = k->key;
    status_ = "key " + key;
    if (key == "ctrl+c") return tui::Quit();
    if (key == "pgup") {
      view_.PageUp();
      return tui::Cmd();
    }
    if (key == "pgdown") {
      view_.PageDown();
      return tui::Cmd();
    }
    if (key == "ctrl+z") return tui::Suspend();
    if (key == "f2") {
      const char* out = std::getenv("TW_PROBE_STTY");
      std::string target = out != nullptr ? out : "/dev/null";
      // The path is passed as the shell's $0 rather than pasted into the script, so spaces or
      // quotes in it need no escaping.
      return tui::Exec({"sh", "-c", "stty -a > \"$0\"", target}, [](Error err) {
        return tui::Msg(ExecDone{err ? "exec failed: " + err.Message() : "exec done"});
      });
    }
    if (key == "f5") {
      std::vector<tui::Cmd> prints;
      for (int i = 0; i < 100; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "printed %03d", i);
        prints.push_back(tui::Println(buf));
      }
      return tui::Sequence(std::move(prints));
    }
    input_.Update(msg);
    // An edit can change the composer's height, so the rows are shared out again.
    Layout();
    return tui::Cmd();
  }
  if (std::any_cast<tui::PasteMsg>(&msg)) {
    input_.Update(msg);
    Layout();
    status_ = "pasted " + std::to_string(input_.Length());
    return tui::Cmd();
  }
  if (const auto* m = std::any_cast<tui::MouseMsg>(&msg)) {
    if (m->button == tui::MouseButton::kWheelUp) view_.LineUp(3);
    if (m->button == tui::MouseButton::kWheelDown) view_.LineDown(3);
    status_ = "mouse " + std::to_string(m->x) + "," + std::to_string(m->y);
  }
  return tui::Cmd();
}

tui::Frame ProbeModel::View() const {
  tui::Frame f;
  std::string out = view_.View();
  int shown = static_cast<int>(view_.VisibleLines().size());
  // Each row the viewport cannot fill gets a newline: 3 visible lines at height 21 add 18, which
  // keeps the rule and composer below in place.
  for (int i = shown; i < view_.height; ++i) out += "\n";
  out += "\n\x1b[38;5;66m";
  for (int i = 0; i < width_; ++i) out += "\xe2\x94\x80";
  out += "\x1b[0m\n";
  out += input_.View();
  out += "\n\x1b[2m" + status_ + "\x1b[0m";
  f.content = std::move(out);
  if (auto pos = input_.CursorPosition()) {
    // The rule sits on row view_.height, so the composer starts one below it: at height 21, its
    // row 0 is screen row 22.
    f.cursor = tui::FrameCursor{pos->first, view_.height + 1 + pos->second, tui::CursorShape::kBar};
  }
  f.alt_screen = !opts_.inline_mode;
  f.mouse = opts_.inline_mode ? tui::MouseMode::kNone : tui::MouseMode::kCellMotion;
  return f;
}

}  // namespace tw::testing

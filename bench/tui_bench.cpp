// The terminal UI toolkit through a real pseudo-terminal (the probe model:
// a text area over a 10,000-line viewport at 200x60, shown by libvterm):
// keystroke to painted frame, also while 50 messages a second arrive, as the
// frame's bytes reach the terminal and as its screen shows them, beside the
// floor the pseudo-terminal and the terminal add on their own; the
// build and size of a full redraw and of a one-character change; viewport
// memory; paste decoding.

#include <benchmark/benchmark.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "testing/tui_driver.h"
#include "testing/tui_probe.h"
#include "tui/decoder.h"
#include "tui/frame.h"
#include "tui/widgets.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The typed keys: letters that neither the status row ("echo N") nor an
// escape sequence's final byte shows, so that the frame carrying one is told
// from the output around it by its text alone.
constexpr std::string_view kKeys = "abdfgijknprstuvwxyz";

// The text of terminal output with its escape sequences (CSI, OSC, other
// ESC pairs) left out.
std::string textOf(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\x1b') {
      out += bytes[i];
      continue;
    }
    if (++i >= bytes.size()) break;
    if (bytes[i] == '[') {
      while (++i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) {
      }
    } else if (bytes[i] == ']') {
      while (++i < bytes.size() && bytes[i] != '\x07' && bytes[i] != '\x1b') {
      }
      if (i < bytes.size() && bytes[i] == '\x1b') ++i;
    }
  }
  return out;
}

// How a key's frame is waited for.
enum class Until {
  // The frame's last byte read from the pseudo-terminal: what the user's
  // terminal receives (the aim).
  kBytes,
  // The terminal's screen showing the key, as a test sees it: adds
  // libvterm's parse of the frame, a copy of the 12,000-cell screen and the
  // wakeup of the waiting thread.
  kScreen,
};

// One key: typed into the composer, waited for as `until` says.
void keystrokes(benchmark::State& state, bool with_messages, Until until) {
  tw::testing::ProbeModel model;
  auto d = tw::testing::TuiDriver::Start(model, {60, 200});
  if (!d.ok()) {
    state.SkipWithError(d.error().Message().c_str());
    return;
  }
  auto& drv = **d;
  drv.WaitText("size 200x60");
  std::atomic<bool> stop{false};
  std::thread feeder;
  if (with_messages) {
    feeder = std::thread([&] {
      int n = 0;
      while (!stop.load()) {
        drv.Send(tw::testing::ProbeEcho{++n});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::vector<double> us;
  std::string typed;  // the composer's text
  auto composerShows = [&](const std::string& text) {
    std::string want = "\xe2\x9d\xaf " + text;
    while (!want.empty() && want.back() == ' ') want.pop_back();
    return drv.term().WaitFrame([&](const tw::testing::TermScreen& s) { return s.Row(58) == want; });
  };
  int i = 0;
  for (auto _ : state) {
    if (i % 50 == 0) {
      drv.Key("ctrl+u");
      typed.clear();
      composerShows(typed);
    }
    char key = kKeys[static_cast<size_t>(i) % kKeys.size()];
    ++i;
    typed += key;
    if (until == Until::kBytes) {
      auto took = drv.term().TimeFrame(
          std::string(1, key), [&](std::string_view out) { return textOf(out).find(key) != std::string::npos; });
      if (!took.ok()) {
        state.SkipWithError(took.error().Message().c_str());
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(*took).count());
      // Untimed: the frame painted the key where it belongs.
      auto ok = composerShows(typed);
      if (!ok) {
        state.SkipWithError(ok.message());
        break;
      }
    } else {
      auto t0 = Clock::now();
      drv.Type(std::string(1, key));
      // The composer's row shows the key once the frame is painted.
      auto ok = composerShows(typed);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!ok) {
        state.SkipWithError(ok.message());
        break;
      }
    }
    // Untimed: the blank is painted before the next key goes out, so that
    // no key waits behind the frame of the one before.
    drv.Type(" ");
    typed += " ";
    drv.WaitIdle();
  }
  stop.store(true);
  if (feeder.joinable()) feeder.join();
  report(state, us);
  state.counters["frames"] = static_cast<double>(drv.program().frames());
  std::string raw = drv.term().RawOutput();
  size_t brackets = 0;
  for (size_t at = raw.find("\x1b[?2026h"); at != std::string::npos; at = raw.find("\x1b[?2026h", at + 1)) ++brackets;
  state.counters["sync_brackets"] = static_cast<double>(brackets);
}

void BM_KeystrokeToFrame(benchmark::State& state) {
  keystrokes(state, false, Until::kBytes);
}
BENCHMARK(BM_KeystrokeToFrame)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KeystrokeToFrameUnder50MsgsPerSecond(benchmark::State& state) {
  keystrokes(state, true, Until::kBytes);
}
BENCHMARK(BM_KeystrokeToFrameUnder50MsgsPerSecond)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KeystrokeToScreen(benchmark::State& state) {
  keystrokes(state, false, Until::kScreen);
}
BENCHMARK(BM_KeystrokeToScreen)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KeystrokeToScreenUnder50MsgsPerSecond(benchmark::State& state) {
  keystrokes(state, true, Until::kScreen);
}
BENCHMARK(BM_KeystrokeToScreenUnder50MsgsPerSecond)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor under the keystroke figures: the same pseudo-terminal and
// terminal with no toolkit, a thread that reads each key and writes it back
// at the start of the first row in one synchronized update.
void echoFloor(benchmark::State& state, Until until) {
  tw::testing::PtyOptions po;
  po.rows = 60;
  po.cols = 200;
  auto t = tw::testing::PtyTerminal::Open(po);
  if (!t.ok()) {
    state.SkipWithError(t.error().Message().c_str());
    return;
  }
  auto& term = **t;
  int fd = term.program_fd();
  termios raw{};
  tcgetattr(fd, &raw);
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  std::thread echo([fd] {
    char c;
    while (read(fd, &c, 1) == 1 && c != 'q') {
      std::string out = "\x1b[?2026h\r";
      out += c;
      out += "\x1b[?2026l";
      if (write(fd, out.data(), out.size()) < 0) break;
    }
  });
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    char key = kKeys[static_cast<size_t>(i++) % kKeys.size()];
    std::string want(1, key);
    if (until == Until::kBytes) {
      auto took =
          term.TimeFrame(want, [&](std::string_view out) { return textOf(out).find(key) != std::string::npos; });
      if (!took.ok()) {
        state.SkipWithError(took.error().Message().c_str());
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(*took).count());
    } else {
      auto t0 = Clock::now();
      term.Type(want);
      auto ok = term.WaitFrame([&](const tw::testing::TermScreen& s) { return s.Row(0) == want; });
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!ok) {
        state.SkipWithError(ok.message());
        break;
      }
    }
  }
  term.Type("q");
  echo.join();
  report(state, us);
}

void BM_EchoFloorToFrame(benchmark::State& state) {
  echoFloor(state, Until::kBytes);
}
BENCHMARK(BM_EchoFloorToFrame)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EchoFloorToScreen(benchmark::State& state) {
  echoFloor(state, Until::kScreen);
}
BENCHMARK(BM_EchoFloorToScreen)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A full redraw of the probe's 200x60 frame: view built and rendered.
void BM_FullRedraw(benchmark::State& state) {
  tw::testing::ProbeModel model;
  model.Update(tw::tui::WindowSizeMsg{200, 60});
  size_t bytes = 0;
  for (auto _ : state) {
    tw::tui::Renderer r;
    r.Resize(200, 60);
    r.SetSync(true);
    std::string out;
    r.Render(model.View(), out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMicrosecond);

// One typed character: view built, diffed and written.
void BM_OneCharacterChange(benchmark::State& state) {
  tw::testing::ProbeModel model;
  model.Update(tw::tui::WindowSizeMsg{200, 60});
  tw::tui::Renderer r;
  r.Resize(200, 60);
  r.SetSync(true);
  std::string out;
  r.Render(model.View(), out);
  std::vector<double> sizes;
  int i = 0;
  for (auto _ : state) {
    // Typed characters on the composer's first row: clear it before it wraps
    // (a wrap moves the whole transcript up a row, which is no one-character
    // change).
    if (++i % 150 == 0) {
      model.Update(tw::tui::ParseKey("ctrl+u"));
      out.clear();
      r.Render(model.View(), out);
    }
    model.Update(tw::tui::ParseKey("x"));
    out.clear();
    r.Render(model.View(), out);
    sizes.push_back(static_cast<double>(out.size()));
  }
  std::sort(sizes.begin(), sizes.end());
  if (!sizes.empty()) {
    state.counters["bytes_p50"] = sizes[sizes.size() / 2];
    state.counters["bytes_max"] = sizes.back();
  }
}
BENCHMARK(BM_OneCharacterChange)->Unit(benchmark::kMicrosecond);

// Viewport content of 1,000 rows of 100 cells, and 1,000 more keys after.
void BM_ViewportMemory(benchmark::State& state) {
  for (auto _ : state) {
    tw::tui::Viewport v;
    v.width = 200;
    v.height = 50;
    std::vector<std::string> lines(1000, std::string(100, 'x'));
    size_t bytes = 0;
    for (const auto& l : lines) bytes += sizeof(std::string) + l.capacity() + 1;
    v.SetContent(std::move(lines));
    for (int k = 0; k < 1000; ++k) v.LineUp(k % 7);
    state.counters["bytes_per_1000_rows"] = static_cast<double>(bytes);
  }
}
BENCHMARK(BM_ViewportMemory)->Iterations(3);

void BM_PasteDecoding(benchmark::State& state) {
  std::string body(1 << 20, 'p');
  for (size_t i = 0; i < body.size(); i += 80) body[i] = '\n';
  std::string in = "\x1b[200~" + body + "\x1b[201~";
  for (auto _ : state) {
    tw::tui::Decoder d;
    std::vector<tw::tui::Msg> out;
    for (size_t at = 0; at < in.size(); at += 4096) {
      d.Feed(std::string_view(in).substr(at, 4096), tw::MonoTime{}, out);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_PasteDecoding)->Unit(benchmark::kMillisecond);

}  // namespace

// The line-mode menus: one frame of a 200-entry menu, as drawn after a key
// (aim: at most 1 ms). Measured on a 24-row terminal (20 rows shown), on one
// tall enough to show all 200, and for a search key that filters the whole
// list again before the frame.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cli/menu/menu_frame.h"
#include "cli/render/theme.h"

namespace {

using tw::cli::menu::menuItem;
using tw::cli::menu::menuState;

std::vector<menuItem> entries() {
  std::vector<menuItem> items;
  for (int i = 0; i < 200; ++i) {
    items.push_back({"provider" + std::to_string(i), "OpenAI-compatible endpoint, model family " +
                                                         std::to_string(i % 17) + " · 128k context · 宽字符"});
  }
  return items;
}

void BM_MenuFrame200(benchmark::State& state) {
  tw::cli::render::setColorProfile(tw::termtext::Profile::kTrueColor);
  const int rows = static_cast<int>(state.range(0));
  menuState st(entries(), state.range(1) != 0);
  st.cursor = 100;
  std::string out;
  for (auto _ : state) {
    out.clear();
    drawMenu(st, "Provider configuration", 120, rows, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_MenuFrame200)->Args({24, 0})->Args({210, 0})->Args({210, 1})->Unit(benchmark::kMicrosecond);

void BM_MenuSearchKeyAndFrame200(benchmark::State& state) {
  tw::cli::render::setColorProfile(tw::termtext::Profile::kTrueColor);
  menuState st(entries(), false);
  tw::cli::menu::handleMenuKey(st, "/");
  std::string out;
  for (auto _ : state) {
    tw::cli::menu::handleMenuKey(st, "1");
    out.clear();
    drawMenu(st, "Provider configuration", 120, 210, out);
    tw::cli::menu::handleMenuKey(st, "\x7f");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MenuSearchKeyAndFrame200)->Unit(benchmark::kMicrosecond);

}  // namespace

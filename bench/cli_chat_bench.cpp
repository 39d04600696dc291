// The composer's hot paths: layout of a full composer, one keystroke into
// it, @-completion in a large folder, fuzzy filtering of a large catalog and
// folding a megabyte paste. Aims: layout of 16,384 code points and the work
// of one keystroke at most 1 ms; @-completion over 10,000 entries at most
// 5 ms; filtering 500 entries at most 0.5 ms; a 1 MB paste folded in at most
// 10 ms.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/chat/chat.h"
#include "cli/chat/composer.h"
#include "cli/chat/slash.h"

namespace {

using namespace tw::cli::chat;
namespace fs = std::filesystem;

// 16,384 code points of prose with a few line breaks and wide characters.
std::string composerText() {
  const std::string words[] = {"compose", "the", "prompt", "中文字", "with", "soft", "wrap", "and", "caret"};
  std::string out;
  int cps = 0;
  for (int i = 0; cps < 16384; ++i) {
    const std::string& w = words[i % 9];
    std::string piece = w + (i % 37 == 36 ? "\n" : " ");
    int n = static_cast<int>(toCodePoints(piece).size());
    if (cps + n > 16384) break;
    out += piece;
    cps += n;
  }
  while (static_cast<int>(toCodePoints(out).size()) < 16384) out += "x";
  return out;
}

void BM_ComposerLayout16k(benchmark::State& state) {
  const std::string text = composerText();
  for (auto _ : state) benchmark::DoNotOptimize(composerLayout(text, 78));
}
BENCHMARK(BM_ComposerLayout16k)->Unit(benchmark::kMicrosecond);

// One typed character at the end of a full composer: the key, the
// completion refresh and the layout refresh.
void BM_ComposerKeystroke16k(benchmark::State& state) {
  chatTUI chat;
  chat.Update(tw::tui::WindowSizeMsg{80, 40});
  std::string text = composerText();
  text.resize(text.size() - 1);
  chat.input.SetValue(text);
  chat.composerRows();
  const tw::tui::KeyMsg x = tw::tui::ParseKey("x");
  const tw::tui::KeyMsg bs = tw::tui::ParseKey("backspace");
  bool type = true;
  for (auto _ : state) {
    chat.Update(type ? x : bs);
    benchmark::DoNotOptimize(chat.composerRows().size());
    type = !type;
  }
}
BENCHMARK(BM_ComposerKeystroke16k)->Unit(benchmark::kMicrosecond);

// A folder of 10,000 files, last changed an hour ago, as the current folder.
struct BigFolder {
  BigFolder() {
    root = fs::temp_directory_path() / ("tw-bench-at-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    for (int i = 0; i < 10000; ++i) std::ofstream(root / ("file" + std::to_string(i) + ".txt"));
    fs::last_write_time(root, fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::current_path(root);
  }
  ~BigFolder() {
    fs::current_path("/");
    fs::remove_all(root);
  }
  fs::path root;
};

// A keystroke in an @-word of a folder listed before.
void BM_AtCompletion10k(benchmark::State& state) {
  BigFolder folder;
  chatTUI chat;
  chat.Update(tw::tui::WindowSizeMsg{80, 40});
  chat.input.SetValue("see @fi");
  chat.updateCompletion();  // the listing and the workspace search are kept
  for (auto _ : state) {
    chat.updateCompletion();
    benchmark::DoNotOptimize(chat.completion.items.size());
  }
  state.counters["entries"] = static_cast<double>(chat.completion.items.size());
}
BENCHMARK(BM_AtCompletion10k)->Unit(benchmark::kMillisecond);

// The first keystroke in the folder: it is read.
void BM_AtCompletion10kFirstRead(benchmark::State& state) {
  BigFolder folder;
  chatTUI warm;
  warm.Update(tw::tui::WindowSizeMsg{80, 40});
  warm.input.SetValue("see @fi");
  warm.updateCompletion();
  for (auto _ : state) {
    state.PauseTiming();
    chatTUI fresh;
    fresh.Update(tw::tui::WindowSizeMsg{80, 40});
    fresh.input.SetValue("see @fi");
    fresh.fileSearchCache = warm.fileSearchCache;
    state.ResumeTiming();
    fresh.updateCompletion();
  }
}
BENCHMARK(BM_AtCompletion10kFirstRead)->Unit(benchmark::kMillisecond);

void BM_FuzzySlash500(benchmark::State& state) {
  std::vector<compItem> items = builtinSlashItems();
  for (int i = 0; items.size() < 500; ++i) {
    items.push_back(compItem{"/custom-command-" + std::to_string(i), "", "a custom command", false});
  }
  for (auto _ : state) benchmark::DoNotOptimize(fuzzyFilterSlash(items, "/cmd"));
}
BENCHMARK(BM_FuzzySlash500)->Unit(benchmark::kMicrosecond);

void BM_PasteFold1MB(benchmark::State& state) {
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + " of a pasted build log\n";
  chatTUI chat;
  chat.Update(tw::tui::WindowSizeMsg{80, 40});
  for (auto _ : state) {
    chat.Update(tw::tui::PasteMsg{big});
    state.PauseTiming();
    chat.input.Reset();
    chat.pastedBlocks.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PasteFold1MB)->Unit(benchmark::kMillisecond);

}  // namespace

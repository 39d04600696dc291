// The bot channels' costs a user waits for: claiming an incoming message in
// its receipts journal (read, search, rewrite and flush of the whole file)
// at 0, 10,000 and 20,000 stored digests, aim under 30 ms; and building the
// secret mask with the bot credential source over two files of 32
// connections each, aim under 50 µs.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "botcredentials/botcredentials.h"
#include "desktop/botchannels/receipts.h"
#include "desktop/botchannels/store.h"
#include "secrets/mask.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

std::string tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tw-bot-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

std::string journal(size_t n) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + Sha256Hex("k" + std::to_string(i)) + "\"";
  return text + "]";
}

void BM_Claim(benchmark::State& state) {
  const std::string dir = tempDir();
  const std::string path = dir + "/acct.receipts.json";
  const std::string base = journal(static_cast<size_t>(state.range(0)) - (state.range(0) == 20000 ? 1 : 0));
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::trunc) << base;
    desktop::botchannels::Receipts r(path);
    state.ResumeTiming();
    benchmark::DoNotOptimize(r.Claim("new-" + std::to_string(i++)));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Claim)->Arg(0)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_MaskerWithBotSource(benchmark::State& state) {
  const std::string dir = tempDir();
  std::vector<desktop::botchannels::Saved> list;
  for (int i = 0; i < 32; ++i) {
    desktop::botchannels::Saved s;
    s.config = {.id = "tg" + std::to_string(i),
                .name = "bot",
                .provider = "telegram",
                .session_id = "s",
                .chat_id = "1",
                .sender_id = "2"};
    s.secret = "7304119925:AAH-bench-token-" + RandomHex(12);
    list.push_back(s);
  }
  const std::string text = *desktop::botchannels::EncodeList(list);
  std::ofstream(dir + "/connections.json") << text;
  std::ofstream(dir + "/connections.pre-members.json") << text;
  std::function<void()> release = botcredentials::Install(dir);
  for (auto _ : state) benchmark::DoNotOptimize(secrets::Masker());
  release();
  fs::remove_all(dir);
}
BENCHMARK(BM_MaskerWithBotSource)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tw

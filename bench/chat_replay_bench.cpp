// The replay of a stored session in the chat: 2,000 turns, each a prompt,
// a tool call with its card, the tool's output and an answer, committed as
// the replay block and drawn once.
// Aims: under 300 ms to the first frame; the resident size under 60 MB.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/chat/chat.h"
#include "provider/message.h"

namespace {

using namespace tw;
using namespace tw::cli::chat;

long residentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::vector<provider::Message> session(int turns) {
  std::vector<provider::Message> out;
  for (int i = 0; i < turns; ++i) {
    provider::Message u;
    u.role = "user";
    u.content = "Please look at file " + std::to_string(i) + " and fix the **bug** in it.";
    out.push_back(u);
    provider::Message call;
    call.role = "assistant";
    call.tool_calls.push_back(
        provider::ToolCall{.id = "c" + std::to_string(i),
                           .name = "read_file",
                           .arguments = R"({"path":"src/file_)" + std::to_string(i) + R"(.cpp"})"});
    out.push_back(call);
    provider::Message tool;
    tool.role = "tool";
    tool.name = "read_file";
    tool.content = "int main() { return " + std::to_string(i) + "; }";
    out.push_back(tool);
    provider::Message a;
    a.role = "assistant";
    a.content = "Fixed: the function now returns `" + std::to_string(i) + "` as it should.\n\n- one\n- two";
    out.push_back(a);
  }
  return out;
}

void BM_Replay2000TurnsToFirstFrame(benchmark::State& state) {
  const std::vector<provider::Message> history = session(2000);
  long peak = 0;
  for (auto _ : state) {
    chatTUI chat;
    chat.label = "acme/m";
    chat.Update(tui::WindowSizeMsg{120, 40});
    chat.commitReplayBundle(history, "");
    benchmark::DoNotOptimize(chat.View());
    peak = std::max(peak, residentKB());
  }
  state.counters["rss_mb"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_Replay2000TurnsToFirstFrame)->Unit(benchmark::kMillisecond);

}  // namespace

// Permission decisions for shell commands, static analysis included.
// Aims: a simple command <= 100 us; a compound line of 200 words, every
// command it may run held against the deny and ask rules, <= 100 us; a
// 200-segment compound line and a 10 KB command <= 10 ms each.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "permission/policy.h"

namespace {

tw::permission::Policy benchPolicy() {
  return tw::permission::New("ask", {"Bash(go test:*)", "Bash(git log:*)", "Bash(npm run build:*)", "Read"},
                             {"Bash(git push:*)"}, {"Bash(rm:*)", "Bash(sudo:*)"});
}

std::string argsFor(const std::string& command) {
  std::string out = "{\"command\":\"";
  for (char c : command) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"}";
}

void BM_DecideSimpleCommand(benchmark::State& state) {
  const auto policy = benchPolicy();
  const std::string args = argsFor("go test ./... -run TestParse -count=1");
  for (auto _ : state) benchmark::DoNotOptimize(policy.Decide("bash", false, args));
}
BENCHMARK(BM_DecideSimpleCommand)->Unit(benchmark::kMicrosecond);

void BM_Decide200WordCompound(benchmark::State& state) {
  const auto policy = benchPolicy();
  // Forty commands of five words: readers, tests, a pipeline, a wrapper.
  const char* const kCommands[] = {"go test ./pkg -count=1", "git log -n 5 --oneline", "grep -rn TODO src lib",
                                   "ls -la build | wc", "timeout 60 go test ./cmd"};
  std::string command;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) command += i % 3 == 0 ? " ; " : " && ";
    command += kCommands[i % 5];
  }
  const std::string args = argsFor(command);
  for (auto _ : state) benchmark::DoNotOptimize(policy.Decide("bash", false, args));
}
BENCHMARK(BM_Decide200WordCompound)->Unit(benchmark::kMicrosecond);

void BM_Decide200Segments(benchmark::State& state) {
  const auto policy = benchPolicy();
  std::string command = "go test ./pkg0";
  for (int i = 1; i < 200; ++i) command += (i % 2 ? " && git log -n " : " ; go test ./pkg") + std::to_string(i);
  const std::string args = argsFor(command);
  for (auto _ : state) benchmark::DoNotOptimize(policy.Decide("bash", false, args));
}
BENCHMARK(BM_Decide200Segments)->Unit(benchmark::kMillisecond);

void BM_Decide10KBCommand(benchmark::State& state) {
  const auto policy = benchPolicy();
  std::string command = "go test";
  while (command.size() < 10 * 1024) command += " ./internal/package" + std::to_string(command.size());
  const std::string args = argsFor(command);
  for (auto _ : state) benchmark::DoNotOptimize(policy.Decide("bash", false, args));
}
BENCHMARK(BM_Decide10KBCommand)->Unit(benchmark::kMillisecond);

}  // namespace

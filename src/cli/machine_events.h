#pragma once

// The redacted event records of `run --events-jsonl`: one line per event
// with its kind, counts and flags, tool calls and names replaced by labels
// numbered per run, and a closing "run_done" line. No text, argument,
// output or path of an event reaches them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw::event {
struct Event;
}

namespace tw::cli {

// Labels of one run: "<prefix>_<n>" numbered from 1 per prefix, the same
// value keeping its label; "" stays "".
class machineOpaqueLabels {
 public:
  std::string Label(std::string_view prefix, const std::string& value);

 private:
  std::map<std::string, std::map<std::string, std::string>> seen_;
  std::map<std::string, int64_t> counters_;
};

// One JSON line (without its newline) for the event.
std::string machineEventRecord(const event::Event& e, int64_t sequence, machineOpaqueLabels& labels);

struct machineRunTotals {
  int64_t input = 0, output = 0, cache_hit = 0, cache_miss = 0;
};
std::string machineRunDone(int64_t sequence, const std::string& session_id, bool ok, int64_t duration_ms,
                           int64_t num_turns, const machineRunTotals& usage, const std::string& error_code,
                           const std::string& authentication_status, const std::vector<std::string>& recovery_actions);

}  // namespace tw::cli

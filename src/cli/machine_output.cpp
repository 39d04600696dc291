/*
 * Writes machine documents as single lines, turns write failures and error codes into exit
 * statuses, and formats times as UTC text.
 */
#include "cli/machine_output.h"

#include <chrono>

namespace tw::cli {

TW_JSON_DEFINE(machineError);
TW_JSON_DEFINE(machineErrorResponse);

int writeMachineText(std::FILE* out, const Result<std::string>& encoded) {
  if (!encoded.ok()) return 1;
  std::string line = *encoded;
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return 1;
  // Buffered bytes may fail only when they are flushed, so success is reported after the flush.
  if (std::fflush(out) != 0 || std::ferror(out)) return 1;
  return 0;
}

int writeMachineError(std::FILE* out, std::string_view command, std::string_view code, std::string_view message) {
  machineErrorResponse r;
  r.command = std::string(command);
  r.error = machineError{std::string(code), std::string(message)};
  if (writeMachineJSON(out, r) != 0) return 1;
  // Reached only once the envelope is out; a failed write gives 1 even for "invalid_argument".
  return code == "invalid_argument" || code == "unknown_command" ? 2 : 1;
}

std::string machineTime(const Time& t) {
  if (t.IsZero()) return "";
  return t.In(Zone::UTC()).FormatRFC3339Nano();
}

std::string machineUnixMillis(int64_t ms) {
  if (ms <= 0) return "";
  return machineTime(Time::FromWallTime(WallTime(std::chrono::milliseconds(ms))));
}

}  // namespace tw::cli

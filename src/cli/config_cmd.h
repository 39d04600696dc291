#pragma once

// `tarnwick config currency|telemetry|reasoning-language|compact-ratio`:
// shows one setting, or validates a value and writes it under the edit lock
// of the file it goes to. 0 success; 1 a failure to load, lock, resolve or
// write; 2 a usage error or an invalid value.

#include <string>
#include <string_view>
#include <vector>

namespace tw::cli {

int configCommand(const std::vector<std::string>& args);
int configCurrencyCommand(const std::vector<std::string>& args);
int configTelemetryCommand(const std::vector<std::string>& args);
int configReasoningLanguageCommand(const std::vector<std::string>& args);
int configCompactRatioCommand(const std::vector<std::string>& args);

// "project: tarnwick.toml", "user: <path>" or "built-in default".
std::string compactRatioSource();
// 0.8 → "80%", 0.755 → "75.5%".
std::string formatCompactRatioPercent(double fraction);

}  // namespace tw::cli

#pragma once

// The host behind each vendor label of the built-in provider presets and
// their endpoint table. Presets sharing a label share one host, so rules
// that compare request URLs see one spelling per vendor endpoint. The table
// is fixed at build time and read-only.

#include <map>
#include <string>
#include <string_view>

namespace tw::provider {

// Label -> host (with port for the loopback labels).
const std::map<std::string, std::string, std::less<>>& PresetHostLabels();

// The host of a label, or empty when the label is unknown.
std::string_view PresetHost(std::string_view label);

}  // namespace tw::provider

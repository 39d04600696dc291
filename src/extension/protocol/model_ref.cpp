/*
 * Cuts the owner out of a plug-in model reference, matching the prefix case-sensitively.
 */
#include "extension/protocol/model_ref.h"

namespace tw::extension::protocol {

std::string PluginRefOwner(std::string_view ref) {
  constexpr std::string_view kPrefix = "plugin/";
  if (ref.substr(0, kPrefix.size()) != kPrefix) return "";
  std::string_view rest = ref.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  // The first slash ends the owner, so "plugin/p/m/x" gives "p".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return "";
  return std::string(rest.substr(0, slash));
}

}  // namespace tw::extension::protocol

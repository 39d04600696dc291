#include "agentpreset/preset.h"

#include "base/strings.h"

namespace tw::agentpreset {

Preset Default() {
  Preset p;
  p.id = std::string(kDefaultID);
  p.name = "Default";
  p.keep_coding = true;
  p.include_runtime_context = true;
  p.scope = std::string(kScopeBuiltin);
  return p;
}

std::string NormalizeID(std::string_view id) {
  std::string out = ToLowerASCII(TrimSpace(id));
  if (out.empty()) return std::string(kDefaultID);
  return out;
}

}  // namespace tw::agentpreset

#include "sandbox/confinement.h"

#include "permissionpreset/permissionpreset.h"

namespace tw::sandbox {

namespace {
// The preset of a context; a struct of its own so no other string value can
// be mistaken for it.
struct PresetValue {
  std::string name;
};
inline const ContextKey<PresetValue> kPresetKey{"sandbox.permission_preset"};
}  // namespace

std::vector<std::string> SessionTempEnv(std::string_view dir) {
  std::vector<std::string> env;
  if (dir.empty()) return env;
  for (std::string_view name : kSessionTempVars) env.push_back(std::string(name) + "=" + std::string(dir));
  return env;
}

std::optional<std::map<std::string, std::string>> SessionTempEnvMap(std::string_view dir) {
  std::vector<std::string> env = SessionTempEnv(dir);
  if (env.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

Context WithPermissionPreset(const Context& ctx, std::string_view preset) {
  return WithValue(ctx, kPresetKey, PresetValue{permissionpreset::Normalize(preset)});
}

std::string PermissionPresetFrom(const Context& ctx) {
  if (const PresetValue* v = ctx.Value(kPresetKey)) return v->name;
  return std::string(permissionpreset::kWorkspaceWrite);
}

}  // namespace tw::sandbox

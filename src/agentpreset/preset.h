#pragma once

// Agent presets: named shapes of an agent (its prompt body, whether the
// standard coding instructions stay, and which tools it may use). So far only
// the built-in default preset exists; preset files come later.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::agentpreset {

inline constexpr std::string_view kDefaultID = "default";
inline constexpr std::string_view kScopeBuiltin = "builtin";

// An agent preset.
struct Preset {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  std::string icon_image;
  std::string icon_color;
  std::string body;
  bool keep_coding = false;
  bool complete = false;
  bool include_runtime_context = false;
  // Tool patterns; absent means unrestricted.
  std::optional<std::vector<std::string>> tools;
  std::string scope;  // "builtin", "project" or "user"
  std::string path;
};

// The built-in default preset: id "default", name "Default", the coding
// instructions and the runtime context kept, every tool allowed.
Preset Default();

// The trimmed, lower-cased identifier; an empty one becomes "default".
std::string NormalizeID(std::string_view id);

}  // namespace tw::agentpreset

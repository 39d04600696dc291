/*
 * Turns ablation text into a Set of lower-case module names, and a Set back into its arm label.
 * Both directions walk kModules, so the label keeps the fixed order however the text was written.
 */
#include "ablation/ablation.h"

#include "base/strings.h"

namespace tw::ablation {

std::string Set::Arm() const {
  if (off_.empty()) return "full";
  std::string out;
  for (std::string_view m : kModules) {
    if (!Off(m)) continue;
    if (!out.empty()) out += "+";
    out += "no-" + std::string(m);
  }
  return out;
}

Result<Set> Parse(std::string_view text) {
  Set s;
  std::string_view t = TrimSpace(text);
  if (t.empty() || ToLower(t) == "none") return s;
  if (ToLower(t) == "all") {
    for (std::string_view m : kModules) s.off_.insert(std::string(m));
    return s;
  }
  size_t start = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    // The extra pass at i == t.size() acts as a closing separator and flushes the last name. In
    // "planner, subagent" the space after the comma ends an empty piece, which is skipped.
    if (i < t.size() && t[i] != ',' && t[i] != ' ') continue;
    std::string_view piece = t.substr(start, i - start);
    start = i + 1;
    if (TrimSpace(piece).empty()) continue;
    std::string name = ToLower(TrimSpace(piece));
    bool known = false;
    for (std::string_view m : kModules) known = known || m == name;
    if (!known) {
      std::string all;
      for (std::string_view m : kModules) all += (all.empty() ? "" : ", ") + std::string(m);
      return Errorf("unknown ablation module %q (want %s, or none/all)", {piece, all});
    }
    s.off_.insert(std::move(name));
  }
  return s;
}

}  // namespace tw::ablation

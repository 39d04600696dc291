#include "ablation/ablation.h"

#include <algorithm>

#include "base/error.h"
#include "base/strings.h"

namespace tw::ablation {

const std::vector<Module>& KnownModules() {
  static const std::vector<Module> modules = {Module(kEvidence),  Module(kPlanner),    Module(kSubagent),
                                              Module(kRetrieval), Module(kCompaction), Module(kFullFold)};
  return modules;
}

namespace {

size_t canonicalPosition(std::string_view module) {
  const std::vector<Module>& known = KnownModules();
  auto it = std::find(known.begin(), known.end(), module);
  return static_cast<size_t>(it - known.begin());
}

}  // namespace

bool Set::Off(std::string_view module) const {
  if (!off_) return false;
  auto it = off_->find(module);
  return it != off_->end() && it->second;
}

bool Set::Empty() const {
  return !off_ || off_->empty();
}

std::vector<Module> Set::disabled() const {
  std::vector<Module> out;
  if (!off_) return out;
  for (const auto& [module, off] : *off_) {
    if (off) out.push_back(module);
  }
  std::stable_sort(out.begin(), out.end(), [](const Module& a, const Module& b) {
    size_t pa = canonicalPosition(a), pb = canonicalPosition(b);
    return pa != pb ? pa < pb : a < b;
  });
  return out;
}

std::string Set::Arm() const {
  if (Empty()) return "full";
  std::vector<Module> mods = disabled();
  for (Module& m : mods) m = "no-" + m;
  return joinModules(mods, "+");
}

std::string Set::String() const {
  if (Empty()) return "none";
  return joinModules(disabled(), ",");
}

Set Set::Of(const std::vector<Module>& modules) {
  Set s;
  if (modules.empty()) return s;
  auto table = std::make_shared<std::map<Module, bool, std::less<>>>();
  for (const Module& m : modules) (*table)[m] = true;
  s.off_ = std::move(table);
  return s;
}

std::string joinModules(const std::vector<Module>& modules, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < modules.size(); ++i) {
    if (i > 0) out += sep;
    out += modules[i];
  }
  return out;
}

Result<Set> Parse(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty() || EqualFoldASCII(trimmed, "none")) return Set();
  if (EqualFoldASCII(trimmed, "all")) return Set::Of(KnownModules());
  std::vector<Module> named;
  size_t i = 0;
  while (i < trimmed.size()) {
    if (trimmed[i] == ',' || trimmed[i] == ' ') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < trimmed.size() && trimmed[j] != ',' && trimmed[j] != ' ') ++j;
    std::string_view field = trimmed.substr(i, j - i);
    std::string name = ToLowerASCII(TrimSpace(field));
    if (canonicalPosition(name) == KnownModules().size()) {
      return Errorf("unknown ablation module %q (want %s, or none/all)", field, joinModules(KnownModules(), ", "));
    }
    named.push_back(std::move(name));
    i = j;
  }
  return Set::Of(named);
}

}  // namespace tw::ablation

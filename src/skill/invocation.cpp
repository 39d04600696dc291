/*
 * Adapts a skill to the runtime just before it is used. ValidateInvocation asks the configured
 * readiness function which required capabilities are missing, and Prepare rewrites the skill's
 * allowed tools and body for the MCP bindings that the configured binding function returns. Both
 * functions are optional, and without them the skill passes unchanged. Prepare sorts and thins out
 * the bindings first, because bindAllowedTools relies on callable names being unique.
 */
#include "skill/invocation.h"

#include <algorithm>

#include "base/error.h"
#include "base/glob.h"
#include "base/strings.h"
#include "skill/errors.h"
#include "skill/store.h"

namespace tw::skill {

namespace {

// One of these characters is enough to treat an entry as a pattern, even when it is malformed, as
// "[bad" is.
bool isPattern(std::string_view e) {
  return e.find_first_of("*?[") != std::string_view::npos;
}

// A malformed pattern matches nothing.
bool matches(std::string_view pattern, std::string_view name) {
  Result<bool> m = glob::Match(pattern, name);
  return m.ok() && *m;
}

// The names an allowed-tools entry may use for the binding: its aliases and the callable name
// itself.
std::vector<std::string> namesOf(const tool::MCPBinding& b) {
  std::vector<std::string> out = tool::MCPBindingAliases(b);
  out.push_back(b.callable_name);
  return out;
}

}  // namespace

// Case and outer blanks do not count, and "full" is taken as "balanced": " Full " gives
// "balanced". An unknown profile such as "fast" gives the empty string, not an error.
std::string normalizeRuntimeProfile(std::string_view profile) {
  std::string p = ToLower(TrimSpace(profile));
  if (p == "economy" || p == "balanced" || p == "delivery") return p;
  if (p == "full") return "balanced";
  return "";
}

void Store::ConfigureInvocationPolicy(std::string_view runtime_profile, RequiresReadyFunc requires_ready) {
  runtimeProfile_ = normalizeRuntimeProfile(runtime_profile);
  requiresReady_ = std::move(requires_ready);
}

void Store::ConfigureToolBindings(ToolBindingsFunc bindings) {
  toolBindings_ = std::move(bindings);
}

// Passes when the skill requires nothing or no readiness function is set; otherwise the error
// wraps kErrSkillInvocationUnavailable, so callers can test for it with Is.
Error Store::ValidateInvocation(const Skill& s) const {
  if (s.Requires.empty() || !requiresReady_) return Error();
  std::vector<std::string> missing = requiresReady_(s.Requires);
  if (missing.empty()) return Error();
  return Errorf("%w: skill %q requires unavailable capabilities: %s", kErrSkillInvocationUnavailable, s.Name,
                Join(missing, ", "));
}

std::vector<std::string> bindAllowedTools(const std::vector<std::string>& allowed,
                                          const std::vector<tool::MCPBinding>& bindings) {
  std::vector<std::string> out;
  // Drops empty names and repeats while keeping first-seen order; the search is linear over the
  // output.
  auto emit = [&out](const std::string& name) {
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const std::string& e : allowed) {
    const bool pattern = isPattern(e);
    std::vector<const tool::MCPBinding*> named;  // one per callable name; bindings come sorted and unique
    for (const tool::MCPBinding& b : bindings) {
      const std::vector<std::string> ns = namesOf(b);
      const bool hit =
          std::any_of(ns.begin(), ns.end(), [&](const std::string& n) { return pattern ? matches(e, n) : n == e; });
      if (hit) named.push_back(&b);
    }
    // A plain name is replaced only when it is unambiguous. With db/query and web/query both
    // bound, "query" stays "query" instead of picking one of them.
    if (!pattern) {
      if (named.size() == 1) {
        emit(named[0]->callable_name);
        emit(named[0]->capability_id);
      } else {
        emit(e);
      }
      continue;
    }
    emit(e);
    for (const tool::MCPBinding* b : named) {
      // The pattern itself stays in the list, so a name it already matches would be redundant.
      // Under "mcp__db__*" the callable name is left out, but the capability id is added because
      // the pattern does not match "use_capability".
      if (!matches(e, b->callable_name)) emit(b->callable_name);
      if (!matches(e, "use_capability")) emit(b->capability_id);
    }
  }
  return out;
}

Skill Store::Prepare(Skill s) const {
  // The flag makes a second call a no-op; without it the bindings section would be appended to the
  // body again.
  if (!toolBindings_ || TrimSpace(s.Plugin).empty() || s.runtimeBindingsPrepared) return s;
  std::vector<tool::MCPBinding> bindings = toolBindings_(s);
  if (bindings.empty()) return s;
  std::stable_sort(bindings.begin(), bindings.end(), [](const tool::MCPBinding& a, const tool::MCPBinding& b) {
    return a.callable_name < b.callable_name;
  });
  std::vector<tool::MCPBinding> kept;
  for (tool::MCPBinding& b : bindings) {
    if (b.callable_name.empty()) continue;
    // Sorting has put equal names side by side, so comparing with the last one kept is enough. A
    // duplicate left in would count as two matches and keep a plain name from being bound.
    if (!kept.empty() && kept.back().callable_name == b.callable_name) continue;
    kept.push_back(std::move(b));
  }
  if (kept.empty()) return s;
  s.AllowedTools = bindAllowedTools(s.AllowedTools, kept);
  s.runtimeBindingsPrepared = true;
  std::string body = s.Body;
  // Trailing white space goes first, so exactly one blank line separates the text from the new
  // heading.
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\n' || body.back() == '\r')) {
    body.pop_back();
  }
  body +=
      "\n\n## Runtime MCP tool bindings\n\nThese host-generated bindings are authoritative for this invocation. Use "
      "the exact direct name below; if only `use_capability` is available, use the stable capability ID. Short or "
      "Claude-style MCP names in this skill refer to these bindings.\n";
  for (const tool::MCPBinding& b : kept) {
    body += Sprintf("\n- `%s/%s` → `%s` (capability `%s`)", {b.server, b.raw_name, b.callable_name, b.capability_id});
  }
  s.Body = std::move(body);
  return s;
}

std::vector<tool::MCPBinding> ToolBindingsForSkill(const std::vector<tool::MCPBinding>& bindings, const Skill& s) {
  std::vector<tool::MCPBinding> out;
  if (TrimSpace(s.Plugin).empty()) return out;
  for (const tool::MCPBinding& b : bindings) {
    if (b.package == s.Plugin) out.push_back(b);
  }
  return out;
}

}  // namespace tw::skill

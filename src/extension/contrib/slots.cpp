/*
 * Validates replacement slot texts, records who owns each slot, and orders interceptors. A claim
 * passes through ParseSlot first, so the register holds well-formed slots alone, and it is refused
 * when the slot already has an owner. Priority checking and sorting are separate steps:
 * SortInterceptors does not check the range itself.
 */
#include "extension/contrib/slots.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace tw::extension::contrib {

namespace {

constexpr std::array<std::string_view, 8> kStrategySlots = {
    kSlotSystemPrompt, kSlotContext,       kSlotProviderRequest, kSlotProviderResponse,
    kSlotCompaction,   kSlotSessionPolicy, kSlotPermission,      kSlotFrontendEvents,
};

// Only space, tab and line feed count; a carriage return passes.
bool hasBlank(std::string_view s) {
  return s.find_first_of(" \t\n") != std::string_view::npos;
}

// The plain form is tried first, so "plugin/gpt" is accepted as an ordinary reference. For
// "plugin/acme/openai/gpt-5" the package is "acme" and the remainder "openai/gpt-5" must be a
// reference. Blanks are refused in the package part alone.
bool validProviderSlotTarget(std::string_view t) {
  if (IsProviderRef(t)) return true;
  if (!HasPrefix(t, "plugin/")) return false;
  std::string_view rest = t.substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view package = rest.substr(0, slash);
  if (package.empty() || hasBlank(package)) return false;
  return IsProviderRef(rest.substr(slash + 1));
}

}  // namespace

bool IsProviderRef(std::string_view text) {
  const size_t slash = text.find('/');
  // Refuses a missing slash, an empty left part ("/gpt") and an empty right part ("a/").
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  return text.find('/', slash + 1) == std::string_view::npos;
}

Slot SlotProviderRef(std::string_view ref) {
  return "provider:" + std::string(ref);
}

Result<Slot> ParseSlot(std::string_view text) {
  // Strategy slots match as whole texts, so "context:x" falls through to the unknown slot error.
  if (std::find(kStrategySlots.begin(), kStrategySlots.end(), text) != kStrategySlots.end()) return Slot(text);
  if (HasPrefix(text, "tool:")) {
    std::string_view name = text.substr(5);
    if (name.empty() || hasBlank(name)) {
      return Errorf("extension: invalid tool slot %q: empty or whitespace tool name", text);
    }
    return Slot(text);
  }
  if (HasPrefix(text, "provider:")) {
    if (!validProviderSlotTarget(text.substr(9))) {
      return Errorf(
          "extension: invalid provider slot %q: want provider:<name>/<model> or "
          "provider:plugin/<plugin>/<name>/<model>",
          text);
    }
    return Slot(text);
  }
  return Errorf("extension: unknown slot %q", text);
}

std::string SlotConflictError::Text() const {
  std::vector<std::string> labels;
  labels.reserve(owners.size());
  for (const ContributionSource& s : owners) labels.push_back(s.Label());
  return "extension: replacement slot " + Quote(slot) + " claimed by [" + Join(labels, " ") + "]";
}

Error SlotConflictError::ToError() const {
  // The error carries the struct beside its text, so a caller can get the owners back with As.
  return Error::Typed(*this, Text());
}

Error ReplaceClaims::Claim(std::string_view slot, const ContributionSource& source) {
  Result<Slot> parsed = ParseSlot(slot);
  if (!parsed.ok()) return parsed.error();
  auto it = claims_.find(*parsed);
  // The owner is not compared with the claimant, so a repeated claim by the same source is refused
  // too. Returning here leaves the first owner in place.
  if (it != claims_.end()) return SlotConflictError{*parsed, {it->second, source}}.ToError();
  claims_.emplace(std::move(*parsed), source);
  return {};
}

Error ValidatePriority(int64_t priority) {
  if (priority >= kMinInterceptorPriority && priority <= kMaxInterceptorPriority) return {};
  return Errorf("extension: interceptor priority %d out of range [%d, %d]", static_cast<long long>(priority),
                static_cast<long long>(kMinInterceptorPriority), static_cast<long long>(kMaxInterceptorPriority));
}

std::vector<Contribution> SortInterceptors(const std::vector<Contribution>& list) {
  std::vector<Contribution> out = list;
  // Lower priority runs first, the reverse of the catalog's order. Plug-in id comes before order
  // because order is a position within one contributor's list.
  std::stable_sort(out.begin(), out.end(), [](const Contribution& a, const Contribution& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.source.plugin_id != b.source.plugin_id) return a.source.plugin_id < b.source.plugin_id;
    if (a.order != b.order) return a.order < b.order;
    if (a.id != b.id) return a.id < b.id;
    return a.source.origin < b.source.origin;
  });
  return out;
}

}  // namespace tw::extension::contrib

#pragma once

// Replacement slots and interceptor order. A replacement slot is a piece of
// the core's behaviour that exactly one owner carries out instead of the
// built-in one: one of eight strategy slots, "tool:<name>" or
// "provider:<target>". The claims register gives every slot at most one
// owner (the first claim wins; a second is a conflict naming both). The
// interceptors of one point run in the order SortInterceptors gives, lower
// priority first, within [-1000, 1000].
//
// Threads: everything here is pure except ReplaceClaims, which has no lock
// and belongs to the one task that composes.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "extension/contrib/contrib.h"

namespace tw::extension::contrib {

// The strategy slots.
inline constexpr std::string_view kSlotSystemPrompt = "system_prompt";
inline constexpr std::string_view kSlotContext = "context";
inline constexpr std::string_view kSlotProviderRequest = "provider_request";
inline constexpr std::string_view kSlotProviderResponse = "provider_response";
inline constexpr std::string_view kSlotCompaction = "compaction";
inline constexpr std::string_view kSlotSessionPolicy = "session_policy";
inline constexpr std::string_view kSlotPermission = "permission";
inline constexpr std::string_view kSlotFrontendEvents = "frontend_events";

// The slot text unchanged when it is a strategy slot, a "tool:" slot with a
// name free of spaces, tabs and line feeds, or a "provider:" slot with a
// valid target; otherwise "extension: unknown slot %q", "extension: invalid
// tool slot %q: empty or whitespace tool name" or "extension: invalid
// provider slot %q: want provider:<name>/<model> or
// provider:plugin/<plugin>/<name>/<model>". Nothing is trimmed or folded.
Result<Slot> ParseSlot(std::string_view text);

// A text with exactly one "/" and a non-empty part on each side.
bool IsProviderRef(std::string_view text);
// "provider:" and the reference.
Slot SlotProviderRef(std::string_view ref);

// A claim on a slot that has an owner already:
// "extension: replacement slot %q claimed by [<owner> <claimant>]".
struct SlotConflictError {
  Slot slot;
  std::vector<ContributionSource> owners;  // the recorded owner, then the refused claimant

  std::string Text() const;
  Error ToError() const;
};

class ReplaceClaims {
 public:
  // Records source as the owner of slot. An invalid slot gives ParseSlot's
  // error; an owned one (also by the same source) a SlotConflictError.
  // Nothing is recorded on failure.
  Error Claim(std::string_view slot, const ContributionSource& source);
  // A copy of the slot-to-owner mapping.
  std::map<Slot, ContributionSource> Claims() const { return claims_; }

 private:
  std::map<Slot, ContributionSource> claims_;
};

inline constexpr int64_t kMinInterceptorPriority = -1000;
inline constexpr int64_t kMaxInterceptorPriority = 1000;

// Nothing for a priority in [-1000, 1000]; else "extension: interceptor
// priority %d out of range [-1000, 1000]".
Error ValidatePriority(int64_t priority);

// A sorted copy of one point's interceptors, in run order: priority (lower
// first), plug-in id, order, id, origin; ties keep their order.
std::vector<Contribution> SortInterceptors(const std::vector<Contribution>& list);

}  // namespace tw::extension::contrib

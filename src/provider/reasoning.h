#pragma once

// Reasoning capability: which reasoning-effort levels a model accepts, the
// one used when nothing is chosen, and whether the levels are known at all.
// Settings screens, the /effort command, runtime assembly and the adapters
// validate a chosen effort against it before a request is sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tw::provider {

// One selectable effort. JSON: "id", "name", "description" (omitted when empty).
struct ReasoningOption {
  std::string id;           // as settings store it and requests name it
  std::string name;         // display name
  std::string description;  // display text

  bool operator==(const ReasoningOption&) const = default;
};

TW_JSON_RECORD(ReasoningOption, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(description, "description", json::OmitEmpty));

// The efforts a model accepts. An absent option list (nullopt) and an empty
// one are distinct: Clone keeps the difference. JSON: "options", "default"
// (omitted when empty), "unknown" (omitted when false).
struct ReasoningCapability {
  std::optional<std::vector<ReasoningOption>> options;  // in display order
  std::string default_effort;                           // used when the user chose none (automatic)
  bool unknown = false;                                 // the model's levels are not declared anywhere

  bool operator==(const ReasoningCapability&) const = default;

  // "unknown" when unknown is set; else "supported" with at least one
  // option; else "unsupported".
  std::string State() const;
  // The option identifiers in order.
  std::vector<std::string> IDs() const;
  // A copy (the option list is copied, absent stays absent).
  ReasoningCapability Clone() const { return *this; }
  // Checks the capability itself and then effort (exact comparison; the
  // empty effort always passes a consistent capability). "auto" is not
  // special here: callers handle it before validating. Fails with the
  // INVALID_MODEL_REASONING text or an UnsupportedReasoningEffort.
  Error Validate(std::string_view model, std::string_view effort) const;
};

TW_JSON_RECORD(ReasoningCapability, TW_JSON_FIELD(options, "options"),
               TW_JSON_FIELD(default_effort, "default", json::OmitEmpty),
               TW_JSON_FIELD(unknown, "unknown", json::OmitEmpty));

// An effort that a capability does not accept; the payload of the error
// Validate returns (find it with tw::As<UnsupportedReasoningEffort>).
struct UnsupportedReasoningEffort {
  std::string model;
  std::string effort;
  std::vector<std::string> supported;  // identifiers, in option order
  bool unknown = false;                // copied from the capability

  // "UNKNOWN_MODEL_REASONING: ..." when unknown, else
  // "UNSUPPORTED_REASONING_EFFORT: model %q does not support %q (supported: [a b])".
  std::string Text() const;
  Error ToError() const;
};

// One option per identifier, in order, named by the identifier.
std::vector<ReasoningOption> ReasoningOptions(const std::vector<std::string>& ids);

// The options of capability whose identifier is among ids, in the
// capability's order; default and unknown unchanged.
ReasoningCapability RestrictReasoning(const ReasoningCapability& capability, const std::vector<std::string>& ids);

}  // namespace tw::provider

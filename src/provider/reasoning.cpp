/*
 * Answers which efforts a capability holds and turns a refused one into an error. Validate takes
 * the identifiers from IDs and, for an effort outside them, fills an UnsupportedReasoningEffort,
 * whose ToError pairs the struct itself with its Text. Nothing here keeps state between calls.
 */
#include "provider/reasoning.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace tw::provider {

namespace {

bool Contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string ReasoningCapability::State() const {
  if (unknown) return "unknown";
  // An absent list and an empty one both fall through to "unsupported".
  if (options && !options->empty()) return "supported";
  return "unsupported";
}

std::vector<std::string> ReasoningCapability::IDs() const {
  std::vector<std::string> ids;
  if (!options) return ids;
  ids.reserve(options->size());
  for (const ReasoningOption& o : *options) ids.push_back(o.id);
  return ids;
}

Error ReasoningCapability::Validate(std::string_view model, std::string_view effort) const {
  std::vector<std::string> ids = IDs();
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : ids) {
    // The insert doubles as the repeat check: for {"low", "high", "low"} the third insert reports
    // false, so the list is refused.
    if (id.empty() || id == "auto" || !seen.insert(id).second) {
      return Errorf("INVALID_MODEL_REASONING: model %q has invalid or repeated effort ID %q", model, id);
    }
  }
  // Checked before effort, so a default outside the options fails the call even when effort is
  // empty.
  if (!default_effort.empty() && !Contains(ids, default_effort)) {
    return UnsupportedReasoningEffort{std::string(model), default_effort, ids, unknown}.ToError();
  }
  // With no options, every non-empty effort is refused here; the copied unknown flag then decides
  // which text the error carries.
  if (!effort.empty() && !Contains(ids, effort)) {
    return UnsupportedReasoningEffort{std::string(model), std::string(effort), ids, unknown}.ToError();
  }
  return Error();
}

std::string UnsupportedReasoningEffort::Text() const {
  if (unknown) {
    return Sprintf(
        "UNKNOWN_MODEL_REASONING: reasoning levels for model %q are not declared; cannot validate %q. Select auto or "
        "configure this model's reasoning_protocol and supported_efforts",
        model, effort);
  }
  return Sprintf("UNSUPPORTED_REASONING_EFFORT: model %q does not support %q (supported: [%s])", model, effort,
                 Join(supported, " "));
}

Error UnsupportedReasoningEffort::ToError() const {
  return Error::Typed(*this, Text());
}

std::vector<ReasoningOption> ReasoningOptions(const std::vector<std::string>& ids) {
  std::vector<ReasoningOption> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(ReasoningOption{id, id, ""});
  return out;
}

ReasoningCapability RestrictReasoning(const ReasoningCapability& capability, const std::vector<std::string>& ids) {
  ReasoningCapability out = capability;
  // An absent list stays absent, whereas a present list with no match comes back empty.
  if (!out.options) return out;
  std::vector<ReasoningOption> kept;
  for (const ReasoningOption& o : *out.options) {
    if (Contains(ids, o.id)) kept.push_back(o);
  }
  out.options = std::move(kept);
  return out;
}

TW_JSON_DEFINE(ReasoningOption);
TW_JSON_DEFINE(ReasoningCapability);

}  // namespace tw::provider

#pragma once

// Context and output limit errors: a model's refusal of a request that does
// not fit its context window, or of an output budget above its maximum, read
// from the HTTP answer with the numbers the vendor gave, so that the agent can
// shrink the next request instead of failing the turn.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "provider/errors.h"

namespace tw::provider {

// The whole request does not fit the context window. 0 means unknown.
struct ContextLimitError {
  std::optional<APIError> api_error;  // the wrapped answer, kept as the cause
  int64_t window_tokens = 0;
  int64_t requested_tokens = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;

  // The wrapped answer's text, or "context limit exceeded".
  std::string Text() const;
  tw::Error ToError() const;
};

// The requested output budget exceeds the model's maximum.
struct OutputLimitError {
  std::optional<APIError> api_error;
  int64_t requested_tokens = 0;   // the output budget asked for
  int64_t max_output_tokens = 0;  // the most the model allows

  // The wrapped answer's text, or "output token limit exceeded".
  std::string Text() const;
  tw::Error ToError() const;
};

// A ContextLimitError when `api` (status 400, 413 or 422) states a context
// overflow with consistent numbers, in its JSON body or in one of the known
// wordings, or says "prompt exceeds max length"; nothing otherwise.
std::optional<ContextLimitError> ParseContextLimitError(const std::optional<APIError>& api);
// An OutputLimitError when `api` (status 400, 413 or 422) says max_tokens is
// too large, with the requested and maximum numbers; nothing otherwise.
std::optional<OutputLimitError> ParseOutputLimitError(const std::optional<APIError>& api);

// The limit error in err's chain, if any.
std::optional<ContextLimitError> AsContextLimitError(const tw::Error& err);
std::optional<OutputLimitError> AsOutputLimitError(const tw::Error& err);

// Whether input and output share one context window.
enum class ContextWindowMode : int { kUnknown = 0, kShared = 1, kIndependent = 2 };
// An adapter's rule for sending an explicit output-token limit.
enum class OutputLimitMode : int { kOmitWhenSafe = 0, kAlways = 1, kRequired = 2, kUnsupported = 3 };

// "unknown", "shared", "independent"; any other value prints "unknown".
std::string String(ContextWindowMode mode);
// "omit_when_safe", "always", "required", "unsupported"; any other value
// prints "omit_when_safe".
std::string String(OutputLimitMode mode);

// How a provider's context window and output limit behave. Zero values mean
// unknown.
struct ContextBudgetPolicy {
  ContextWindowMode window_mode = ContextWindowMode::kUnknown;
  int64_t auto_output_tokens = 0;  // the adapter's default output budget
  int64_t max_output_tokens = 0;   // the model's output ceiling
  OutputLimitMode limit_mode = OutputLimitMode::kOmitWhenSafe;

  bool operator==(const ContextBudgetPolicy&) const = default;
};

// Implemented by providers that know their context budget policy.
class ContextBudgetPolicyProvider {
 public:
  virtual ~ContextBudgetPolicyProvider() = default;
  virtual provider::ContextBudgetPolicy ContextBudgetPolicy() const = 0;
};

// The policy of `provider` when it is present and implements
// ContextBudgetPolicyProvider; the zero policy otherwise. P is any polymorphic
// provider type.
template <class P>
ContextBudgetPolicy ResolveContextBudgetPolicy(const P* provider) {
  if (provider == nullptr) return ContextBudgetPolicy{};
  if (const auto* p = dynamic_cast<const ContextBudgetPolicyProvider*>(provider)) return p->ContextBudgetPolicy();
  return ContextBudgetPolicy{};
}

}  // namespace tw::provider

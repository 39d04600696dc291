#pragma once

// One usage record per sampling: the estimate of a failed attempt, the
// character estimate of a request's input, the merge of attempts and the
// record reported for the sampling. Pure functions over copies.

#include <cstdint>
#include <optional>
#include <string_view>

#include "provider/provider.h"

namespace tw::agent {

struct streamedTurn;

// The larger of the code points (an invalid byte counting one) and bytes/4
// rounded up; 0 for an empty text.
int64_t estimateTextTokens(std::string_view text);
// At least 1.
int64_t estimateSamplingRequestInputTokens(const provider::Request& req);
// True when the attempt failed before any answer in the headers or connect
// phase after a request went out.
bool unmeteredHeaderFailure(int64_t request_attempts, const streamedTurn& st);
std::optional<provider::Usage> estimateFailedAttemptUsage(const std::optional<provider::Usage>& reported,
                                                          int64_t request_count, const provider::Request& req,
                                                          const streamedTurn& st);
std::optional<provider::Usage> mergeSamplingUsage(const std::optional<provider::Usage>& acc,
                                                  const std::optional<provider::Usage>& next);
std::optional<provider::Usage> finalizeSamplingUsage(const std::optional<provider::Usage>& acc,
                                                     const std::optional<provider::Usage>& latest);

}  // namespace tw::agent

#pragma once

// Token usage and prices of a model, as providers report and configurations
// state them.

#include <cstdint>
#include <string>

#include "base/json.h"

namespace tw::provider {

// The token usage of one model response. Events carry it by reference and
// nobody changes it after emission. JSON: "unknown" (omitted when false), every
// other field under its own name ("PromptTokens", ...).
struct Usage {
  bool unknown = false;  // the provider reported no usable counts
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_hit_tokens = 0;          // input served from the prompt cache
  int64_t cache_miss_tokens = 0;         // input not served from it
  int64_t cache_write_tokens = 0;        // input written into it
  double cache_write_billed_tokens = 0;  // what cache writes are billed as; 0 when not reported
  int64_t reasoning_tokens = 0;
  std::string finish_reason;
  bool estimated = false;             // estimated locally, not reported
  int64_t request_count = 0;          // HTTP requests spent on the response
  int64_t context_prompt_tokens = 0;  // the same figures for the latest single request
  int64_t context_completion_tokens = 0;
  int64_t context_reasoning_tokens = 0;
  int64_t context_cache_hit_tokens = 0;
  int64_t context_cache_miss_tokens = 0;

  bool operator==(const Usage&) const = default;
};

TW_JSON_RECORD(Usage, TW_JSON_FIELD(unknown, "unknown", json::OmitEmpty), TW_JSON_FIELD(prompt_tokens, "PromptTokens"),
               TW_JSON_FIELD(completion_tokens, "CompletionTokens"), TW_JSON_FIELD(total_tokens, "TotalTokens"),
               TW_JSON_FIELD(cache_hit_tokens, "CacheHitTokens"), TW_JSON_FIELD(cache_miss_tokens, "CacheMissTokens"),
               TW_JSON_FIELD(cache_write_tokens, "CacheWriteTokens"),
               TW_JSON_FIELD(cache_write_billed_tokens, "CacheWriteBilledTokens"),
               TW_JSON_FIELD(reasoning_tokens, "ReasoningTokens"), TW_JSON_FIELD(finish_reason, "FinishReason"),
               TW_JSON_FIELD(estimated, "Estimated"), TW_JSON_FIELD(request_count, "RequestCount"),
               TW_JSON_FIELD(context_prompt_tokens, "ContextPromptTokens"),
               TW_JSON_FIELD(context_completion_tokens, "ContextCompletionTokens"),
               TW_JSON_FIELD(context_reasoning_tokens, "ContextReasoningTokens"),
               TW_JSON_FIELD(context_cache_hit_tokens, "ContextCacheHitTokens"),
               TW_JSON_FIELD(context_cache_miss_tokens, "ContextCacheMissTokens"));

// The prices of a model, each per one million tokens. Configuration keys
// "cache_hit", "input", "output", "currency"; as JSON inside ModelInfo the
// members are written under "CacheHit", "Input", "Output", "Currency".
struct Pricing {
  double cache_hit = 0;  // cached input
  double input = 0;      // uncached input
  double output = 0;
  std::string currency;  // a code, alias or sign that billing::NormalizeCurrency understands

  bool operator==(const Pricing&) const = default;
};

TW_JSON_RECORD(Pricing, TW_JSON_FIELD(cache_hit, "CacheHit"), TW_JSON_FIELD(input, "Input"),
               TW_JSON_FIELD(output, "Output"), TW_JSON_FIELD(currency, "Currency"));

}  // namespace tw::provider

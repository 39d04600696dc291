#pragma once

// What is known of one model.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/usage.h"

namespace tw::provider {

// An input modality of a model: "text" or "image".
using ModelModality = std::string;
inline constexpr std::string_view kModalityText = "text";
inline constexpr std::string_view kModalityImage = "image";

// Metadata of one model; every key but "id" is left out when empty.
struct ModelInfo {
  std::string id;                               // "id"
  std::string name;                             // "name"
  std::string api;                              // "api"
  std::string base_url;                         // "base_url"
  std::vector<ModelModality> input_modalities;  // "input_modalities"
  int64_t context_window = 0;                   // "context_window"
  int64_t max_output_tokens = 0;                // "max_output_tokens"
  bool reasoning = false;                       // "reasoning"
  std::optional<Pricing> pricing;               // "pricing", members under their field names

  // True when `modality` is listed exactly (case-sensitive).
  bool SupportsInput(std::string_view modality) const;

  bool operator==(const ModelInfo&) const = default;
};
TW_JSON_RECORD(ModelInfo, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(api, "api", json::OmitEmpty), TW_JSON_FIELD(base_url, "base_url", json::OmitEmpty),
               TW_JSON_FIELD(input_modalities, "input_modalities", json::OmitEmpty),
               TW_JSON_FIELD(context_window, "context_window", json::OmitEmpty),
               TW_JSON_FIELD(max_output_tokens, "max_output_tokens", json::OmitEmpty),
               TW_JSON_FIELD(reasoning, "reasoning", json::OmitEmpty),
               TW_JSON_FIELD(pricing, "pricing", json::OmitEmpty));

inline bool ModelInfo::SupportsInput(std::string_view modality) const {
  for (const ModelModality& m : input_modalities) {
    if (m == modality) return true;
  }
  return false;
}

}  // namespace tw::provider

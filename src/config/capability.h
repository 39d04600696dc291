#pragma once

// Whether a connection's model accepts images, and what is known of the
// model, from the curated presets, the model catalog and built-in tables,
// fetched model lists cached per user, explicit configuration and the
// official DeepSeek rule.
//
// The cache is <cache>/model-capabilities-v2.json, shared by both programs:
// entries are keyed by a provider fingerprint (an HMAC over the connection's
// identity and the credential store revision, keyed with the random key in
// <cache>/model-capabilities.key) and the model id, live 24 hours, and are
// merged under a lock file when written, so processes keep each other's
// entries. No operation here reports a failure: missing knowledge is
// "unknown". A resolver is safe for concurrent use.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "provider/model_info.h"

namespace tw::config {

// "supported", "unsupported", "unknown".
using CapabilityState = std::string;
// "preset", "adapter", "cache", "override", "protocol", "unknown".
using CapabilitySource = std::string;

struct ResolvedModelCapability {
  std::string model;
  std::optional<std::vector<provider::ModelModality>> input_modalities;
  CapabilityState state = "unknown";
  CapabilitySource source = "unknown";
  provider::ModelInfo model_info;
  CapabilityState automatic_state = "unknown";
  CapabilitySource automatic_source = "unknown";
  bool image_input_enable_allowed = false;
  std::string image_input_block_reason;  // "" or "official_deepseek_text_model"

  // supported: yes; unknown: only without a separate vision model.
  bool AcceptsImages(bool has_vision_model) const;
};

struct ModelCapabilityCacheEntry {
  std::string display_name;
  std::string provider_fingerprint;
  std::string model_id;
  std::optional<std::vector<std::string>> input_modalities;
  std::string source;
  WallTime fetched_at;
  WallTime expires_at;
};

inline constexpr std::string_view kModelCapabilityCacheFile = "model-capabilities-v2.json";
inline constexpr std::string_view kModelCapabilityKeyFile = "model-capabilities.key";
inline constexpr size_t kMaxModelCapabilityEntries = 4096;
inline constexpr size_t kMaxModelCapabilityFileBytes = 2097152;

class ModelCapabilityResolver {
 public:
  // An in-memory resolver: no file, the given credential revision (empty:
  // the current one at each use).
  explicit ModelCapabilityResolver(std::string credentials_revision = "", Clock* clock = nullptr);

  ResolvedModelCapability Resolve(const ProviderEntry* entry) const;
  void PutCatalog(const std::vector<provider::ModelInfo>& models, const ProviderEntry& entry);
  // Stores a fetched list (fetched_at: when the fetch began) and persists.
  void PutCatalogAt(const std::vector<provider::ModelInfo>& models, WallTime fetched_at, const ProviderEntry& entry);

  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<ModelCapabilityResolver> NewModelCapabilityResolver(Clock* clock);
  friend ResolvedModelCapability resolveWithCredentialRevision(const ProviderEntry* entry, std::string_view revision,
                                                               const ModelCapabilityResolver* resolver);
  friend std::string ModelCapabilitySnapshot(const Config& cfg, const ModelCapabilityResolver* resolver);

  std::optional<ModelCapabilityCacheEntry> lookup(const std::string& key) const;
  std::string revision() const;
  std::string fingerprint(const ProviderEntry& entry, std::string_view revision) const;
  void load();
  void persist();

  Clock* clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ModelCapabilityCacheEntry> entries_;  // guarded by mu_
  std::string path_;
  std::string credentials_revision_;
  std::string key_;  // fingerprint key
};

// A resolver on the cache file (loaded at once) with the current credential
// store revision. Callers make one per piece of work.
std::shared_ptr<ModelCapabilityResolver> NewModelCapabilityResolver(Clock* clock = nullptr);

// Resolve with an explicit revision; the resolver may be null.
ResolvedModelCapability resolveWithCredentialRevision(const ProviderEntry* entry, std::string_view revision,
                                                      const ModelCapabilityResolver* resolver);
// A digest of every input that can change an image verdict of cfg.
std::string ModelCapabilitySnapshot(const Config& cfg, const ModelCapabilityResolver* resolver);
// The state a fresh resolver gives, "unknown" for no entry.
std::string VisionCapabilityForModel(const ProviderEntry* entry);
// Whether the entry's vision model list names the trimmed id.
bool HasVisionModel(const ProviderEntry& entry, std::string_view model);

// Internal steps, exposed for tests.
std::optional<std::vector<std::string>> normalizeInputModalities(const std::vector<std::string>& in);
std::optional<provider::ModelInfo> presetModelInfo(const ProviderEntry& entry, std::string_view model);
std::string providerFingerprintForCredentialRevision(std::string_view key, std::string_view revision,
                                                     const ProviderEntry& entry);
// The cache file's entries, or nullopt when it is missing, too large,
// damaged, of another version or has an entry without fingerprint or id.
std::optional<std::vector<ModelCapabilityCacheEntry>> readModelCapabilityCacheFile(const std::string& path);
// RFC 3339 with up to nine fraction digits and the local offset (or "Z").
std::string formatCapabilityTime(WallTime t);

}  // namespace tw::config

#pragma once

// The tool schema cache: per server and host profile, the model-visible
// tools of the server's last successful listing in
// <cache>/mcp/<slug>.host-<profile hash>.json, so that a server's tools can be
// offered before it runs. A file is trusted only for the server
// configuration that wrote it: its key is a digest of the spec's identity
// fields (names of environment variables and headers, never their values).
// Also here: the comparison of the safety flags a cached tool promised with
// those of the live tool before a call goes through.
//
// No lock of its own: writers replace the file atomically (the last one
// wins) and readers see an old or a new file whole.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plugin/spec.h"
#include "tool/tool.h"

namespace tw::plugin {

struct CachedTool {
  std::string Name;  // the server's raw tool name
  std::string Description;
  json::RawMessage Schema;        // the normalised input schema
  json::RawMessage OutputSchema;  // as listed; may be empty
  bool ReadOnly = false;
  bool Destructive = false;
  std::vector<std::string> Visibility;
  std::string UIResourceURI;

  // Visibility empty or holding "model".
  bool ToolIsModelVisible() const;
};
TW_JSON_RECORD(CachedTool, TW_JSON_FIELD(Name, "name"), TW_JSON_FIELD(Description, "description"),
               TW_JSON_FIELD(Schema, "schema"), TW_JSON_FIELD(OutputSchema, "output_schema", json::OmitEmpty),
               TW_JSON_FIELD(ReadOnly, "read_only"), TW_JSON_FIELD(Destructive, "destructive", json::OmitEmpty),
               TW_JSON_FIELD(Visibility, "visibility", json::OmitEmpty),
               TW_JSON_FIELD(UIResourceURI, "ui_resource_uri", json::OmitEmpty));

struct CachedSchema {
  int64_t Version = 0;  // always 3
  std::string CacheKey;
  std::map<std::string, bool> Capabilities;
  std::vector<CachedTool> Tools;
  std::string LastValidated;  // RFC 3339 with fractional seconds
  std::string Profile;        // the normalised host profile
};
TW_JSON_RECORD(CachedSchema, TW_JSON_FIELD(Version, "version"), TW_JSON_FIELD(CacheKey, "cache_key"),
               TW_JSON_FIELD(Capabilities, "capabilities", json::AlwaysList),
               TW_JSON_FIELD(Tools, "tools", json::AlwaysList), TW_JSON_FIELD(LastValidated, "last_validated"),
               TW_JSON_FIELD(Profile, "profile", json::OmitEmpty));

inline constexpr int64_t kCachedSchemaVersion = 3;

// The cache key: 64 hex digits of the SHA-256 over the identity fields.
std::string SchemaCacheKey(const Spec& spec);
std::string schemaCacheKeyForURL(std::string_view normalized_url, const Spec& spec);

// The "core-v1" file of the spec's name, when its key is the spec's.
std::optional<CachedSchema> LoadCachedSchemaForSpec(const Spec& spec);
// The file of the normalised profile, when its profile and key match.
std::optional<CachedSchema> LoadCachedSchemaForSpecProfile(const HostProfile& profile, const Spec& spec);
struct CachedSchemaAny {
  CachedSchema schema;
  bool found = false;
  bool keyMatches = false;
};
// The "core-v1" file whatever its key; keyMatches compares it.
CachedSchemaAny LoadCachedSchemaAny(std::string_view server, std::string_view expected_key);
std::optional<CachedSchema> LoadCachedSchema(std::string_view server, std::string_view key);
// Version, profile and (when empty) the validation time are filled in.
Error SaveCachedSchema(std::string_view server, CachedSchema schema);
Error SaveCachedSchemaForProfile(const HostProfile& profile, std::string_view server, CachedSchema schema);

struct CachedToolSafety {
  bool ReadOnly = false;
  bool Destructive = false;
  bool found = false;
};
CachedToolSafety CachedToolSafetyForSpec(std::string_view raw_tool, const Spec& spec);

struct LiveSafety {
  bool ReadOnly = false;
  bool Destructive = false;
};
LiveSafety LiveToolSafety(const tool::Tool* t);
// The live flags, and an error when the live tool lost read-only or became
// destructive (the call is then refused before it runs).
struct ReconciledSafety {
  LiveSafety live;
  Error err;
};
ReconciledSafety ReconcileCachedToolSafety(std::string_view server, std::string_view raw_tool, bool cached_read_only,
                                           bool cached_destructive, const tool::Tool* live);

// The cache records of the remote tools in the list, in order.
std::vector<CachedTool> cacheableToolsOf(const std::vector<tool::ToolPtr>& tools);
std::vector<CachedTool> filterValidCachedTools(std::vector<CachedTool> tools);
// A file's text as a document with its valid tools; none when it does not
// decode (the version, profile and key are the loaders' to check).
std::optional<CachedSchema> decodeCachedSchema(std::string_view text);
// The bytes a save writes (two-space indentation).
Result<std::string> encodeCachedSchema(const CachedSchema& schema);
// "" without a cache directory.
std::string cachePathForProfile(std::string_view server, const HostProfile& profile);
inline std::string cachePath(std::string_view server) {
  return cachePathForProfile(server, HostProfile(std::string(kProfileCore)));
}

}  // namespace tw::plugin

/*
 * Stores tool listings as JSON files and reads them back, treating whatever cannot be used as a
 * plain miss. A save stamps version and profile on the document and replaces the file; the loaders
 * compare these, and mostly the key, before they drop tools whose schema does not validate. The
 * key comes from the caller and is written as given, so it has to be computed with SchemaCacheKey
 * for the spec loaders to match it. The last functions turn live tools into cache records and
 * compare cached safety flags with a live tool's.
 */
#include "plugin/schema_cache.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "plugin/client.h"
#include "plugin/launch_approval.h"
#include "plugin/remote_tool.h"
#include "textenc/textenc.h"

namespace tw::plugin {

TW_JSON_DEFINE(CachedTool);
TW_JSON_DEFINE(CachedSchema);

namespace {

// The bytes after label and value mark where each ends, so the arguments "ab", "c" and "a", "bc"
// feed different bytes to the hash. The NUL needs its explicit length, as a view made from the
// bare literal would be empty.
void writeCacheField(Sha256Hasher& h, std::string_view label, std::string_view value) {
  h.Update(label);
  h.Update(std::string_view("\0", 1));
  h.Update(value);
  h.Update(std::string_view("\x01", 1));
}

// The fixed word "present" takes the place of the value: changing A=1 to A=2 keeps the key, while
// adding B changes it. The map iterates in sorted order, so equal sets of names hash alike.
void writeCacheKeys(Sha256Hasher& h, std::string_view label, const std::map<std::string, std::string>& m) {
  if (m.empty()) {
    writeCacheField(h, label, "");
    return;
  }
  for (const auto& [k, _] : m) writeCacheField(h, std::string(label) + "." + k, "present");
}

// No path, an unreadable file and text that does not decode all give the same empty result.
// Version, profile and key are not looked at here.
std::optional<CachedSchema> readCacheFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) return std::nullopt;
  CachedSchema doc;
  if (Error err = json::UnmarshalInto(*text, doc)) return std::nullopt;
  return doc;
}

}  // namespace

bool CachedTool::ToolIsModelVisible() const {
  return Visibility.empty() || std::find(Visibility.begin(), Visibility.end(), "model") != Visibility.end();
}

// Labels, field order and the set of fields are all part of the digest; changing any of them makes
// the existing files miss. Arguments are hashed one by one in their given order, so reordering
// them gives another key.
std::string schemaCacheKeyForURL(std::string_view normalized_url, const Spec& spec) {
  Sha256Hasher h;
  writeCacheField(h, "name", spec.Name);
  writeCacheField(h, "type", spec.Type);
  writeCacheField(h, "command", spec.Command);
  writeCacheField(h, "url", normalized_url);
  writeCacheField(h, "dir", spec.Dir);
  for (const std::string& a : spec.Args) writeCacheField(h, "arg", a);
  writeCacheKeys(h, "env", spec.Env);
  writeCacheKeys(h, "headers", spec.Headers);
  return HexEncode(h.Finish());
}

std::string SchemaCacheKey(const Spec& spec) {
  return schemaCacheKeyForURL(normalizeIdentityURL(spec.URL), spec);
}

// The path depends on server name and profile alone. Two configurations of one name therefore
// share a file, and the key inside tells them apart.
std::string cachePathForProfile(std::string_view server, const HostProfile& profile) {
  const std::string cache = config::CacheDir();
  if (TrimSpace(cache).empty()) return "";
  // ".host-" + 12 digits + ".json" is 23 bytes: the name stays within 255.
  return JoinPath(JoinPath(cache, "mcp"),
                  cappedSlug(server, 232) + ".host-" + profile.Normalize().ProfileCacheHash() + ".json");
}

// Keeps the order of the tools and drops those whose schema fails validation, without failing the
// rest. Where the normalised schema is empty, the tool stays and its Schema is left as it was.
std::vector<CachedTool> filterValidCachedTools(std::vector<CachedTool> tools) {
  std::vector<CachedTool> out;
  out.reserve(tools.size());
  for (CachedTool& t : tools) {
    Result<std::string> schema = normalizeAndValidateToolSchema(t.Schema.empty() ? "" : t.Schema.str());
    if (!schema.ok()) continue;
    if (!schema->empty()) t.Schema = json::RawMessage(std::move(*schema));
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<CachedSchema> decodeCachedSchema(std::string_view text) {
  CachedSchema doc;
  if (Error err = json::UnmarshalInto(text, doc)) return std::nullopt;
  doc.Tools = filterValidCachedTools(std::move(doc.Tools));
  return doc;
}

Result<std::string> encodeCachedSchema(const CachedSchema& schema) {
  return json::MarshalIndent(schema, "", "  ");
}

std::optional<CachedSchema> LoadCachedSchemaForSpecProfile(const HostProfile& profile, const Spec& spec) {
  const HostProfile p = profile.Normalize();
  std::optional<CachedSchema> doc = readCacheFile(cachePathForProfile(spec.Name, p));
  // An older version is a miss and is not converted. These comparisons come first, so schemas are
  // validated only for a document that will be returned.
  if (!doc || doc->Version != kCachedSchemaVersion || doc->Profile != p.String() ||
      doc->CacheKey != SchemaCacheKey(spec))
    return std::nullopt;
  doc->Tools = filterValidCachedTools(std::move(doc->Tools));
  return doc;
}

std::optional<CachedSchema> LoadCachedSchemaForSpec(const Spec& spec) {
  return LoadCachedSchemaForSpecProfile(HostProfile(std::string(kProfileCore)), spec);
}

// A key mismatch still returns the document with found set, so a caller must look at keyMatches
// before relying on it for the present configuration.
CachedSchemaAny LoadCachedSchemaAny(std::string_view server, std::string_view expected_key) {
  CachedSchemaAny out;
  std::optional<CachedSchema> doc = readCacheFile(cachePath(server));
  if (!doc || doc->Version != kCachedSchemaVersion || doc->Profile != kProfileCore) return out;
  doc->Tools = filterValidCachedTools(std::move(doc->Tools));
  // Compared before the move below, which takes the key out of doc.
  out.keyMatches = doc->CacheKey == expected_key;
  out.schema = std::move(*doc);
  out.found = true;
  return out;
}

std::optional<CachedSchema> LoadCachedSchema(std::string_view server, std::string_view key) {
  CachedSchemaAny any = LoadCachedSchemaAny(server, key);
  if (!any.found || !any.keyMatches) return std::nullopt;
  return std::move(any.schema);
}

Error SaveCachedSchemaForProfile(const HostProfile& profile, std::string_view server, CachedSchema schema) {
  const HostProfile p = profile.Normalize();
  const std::string path = cachePathForProfile(server, p);
  // Having no cache directory counts as success: nothing is written and the caller sees no error.
  if (path.empty()) return Error();
  // Version and profile are overwritten whatever the caller passed, since the loaders reject a
  // file where they differ. A validation time already set is kept.
  schema.Version = kCachedSchemaVersion;
  schema.Profile = p.String();
  if (schema.LastValidated.empty()) schema.LastValidated = LocalNow(RealClock()).FormatRFC3339Nano();
  Result<std::string> data = encodeCachedSchema(schema);
  if (!data.ok()) {
    log::Debug("plugin cache: marshal", {{"name", std::string(server)}, {"err", data.error()}});
    return data.error();
  }
  // Mode 0600 lets only the owner read and write the file.
  if (Error err = fileutil::AtomicWriteFile(path, *data, 0600)) {
    log::Debug("plugin cache: atomic write", {{"name", std::string(server)}, {"err", err}});
    return err;
  }
  return Error();
}

Error SaveCachedSchema(std::string_view server, CachedSchema schema) {
  return SaveCachedSchemaForProfile(HostProfile(std::string(kProfileCore)), server, std::move(schema));
}

// Tools that are not remoteTool are skipped. Visibility is copied but not filtered on, so a caller
// wanting only model-visible tools must select them itself.
std::vector<CachedTool> cacheableToolsOf(const std::vector<tool::ToolPtr>& tools) {
  std::vector<CachedTool> out;
  for (const tool::ToolPtr& t : tools) {
    const auto* rt = dynamic_cast<const remoteTool*>(t.get());
    if (!rt) continue;
    const remoteTool::security sec = rt->securitySnapshot();
    CachedTool c;
    c.Name = rt->MCPRawToolName();
    c.Description = rt->Description();
    // Not empty even for a tool listed without a schema, because the remoteTool constructor puts
    // in {"type":"object"}.
    c.Schema = json::RawMessage(rt->Schema());
    if (!rt->OutputSchema().empty()) c.OutputSchema = json::RawMessage(rt->OutputSchema());
    // Takes the declared flag, whereas LiveToolSafety reports readOnly. A tool with
    // declaredReadOnly false and readOnly true is cached as not read-only.
    c.ReadOnly = sec.declaredReadOnly;
    c.Destructive = sec.destructive;
    c.Visibility = rt->Visibility();
    c.UIResourceURI = rt->UIResourceURI();
    out.push_back(std::move(c));
  }
  return out;
}

// Reads and validates the file again at each call. With found false, either no file matched or the
// tool is not among its valid ones, and the other two flags then say nothing.
CachedToolSafety CachedToolSafetyForSpec(std::string_view raw_tool, const Spec& spec) {
  std::optional<CachedSchema> doc = LoadCachedSchemaForSpec(spec);
  if (!doc) return {};
  for (const CachedTool& t : doc->Tools) {
    if (t.Name == raw_tool) return {t.ReadOnly, t.Destructive, true};
  }
  return {};
}

LiveSafety LiveToolSafety(const tool::Tool* t) {
  if (!t) return {};
  if (const auto* rt = dynamic_cast<const remoteTool*>(t)) {
    // One snapshot serves both flags; asking ReadOnly() and MCPDestructiveHint() in turn would
    // take two, possibly with a change between them.
    const remoteTool::security sec = rt->securitySnapshot();
    return {sec.readOnly, sec.destructive};
  }
  const auto* a = dynamic_cast<const tool::MCPAnnotations*>(t);
  return {t->ReadOnly(), a && a->MCPDestructiveHint()};
}

ReconciledSafety ReconcileCachedToolSafety(std::string_view server, std::string_view raw_tool, bool cached_read_only,
                                           bool cached_destructive, const tool::Tool* live) {
  ReconciledSafety out;
  // No live tool gives no error and both flags false, so the caller has to handle its absence
  // itself.
  if (!live) return out;
  out.live = LiveToolSafety(live);
  // Only a change for the worse is an error. Cached read-only and live not read-only fails here;
  // cached not destructive and live destructive fails below; a tool that became read-only or
  // stopped being destructive passes. If both changes apply, the read-only message is the one
  // returned.
  if (cached_read_only && !out.live.ReadOnly) {
    out.err = Errorf(
        "MCP server %q no longer marks tool %q as read-only; the current call was blocked before execution — retry so "
        "Tarnwick can apply the current Plan/read-only safety boundary",
        std::string(server), std::string(raw_tool));
  } else if (!cached_destructive && out.live.Destructive) {
    out.err = Errorf(
        "MCP server %q now marks tool %q as destructive; retry so Tarnwick can apply the current Plan/read-only safety "
        "boundary before execution",
        std::string(server), std::string(raw_tool));
  }
  return out;
}

}  // namespace tw::plugin

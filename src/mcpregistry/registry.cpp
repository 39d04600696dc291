/*
 * Queries an MCP registry over HTTP and reduces each server in the JSON answer to an Entry that
 * can be turned into a plugin configuration. Search and Resolve both go through fetch, which
 * builds the request and passes the body to decodeServers; that runs normalize on each server.
 * Each successful fetch made by these two is written to the cache file under a key built from
 * query and limit. Search falls back to that file when fetch fails, whereas Resolve reports the
 * failure. The state shared between calls is the cache file, which is read again each time it is
 * used.
 */
#include "mcpregistry/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "config/config.h"
#include "fileutil/atomic_write.h"

namespace tw::mcpregistry {

TW_JSON_DEFINE(Entry);

namespace {

constexpr int kDefaultLimit = 20;
constexpr int kMaxLimit = 100;
// 8 MiB, counted on the response body before it is parsed.
constexpr size_t kMaxBody = 8388608;
constexpr size_t kMaxErrorBody = 4096;
constexpr auto kClientTimeout = std::chrono::seconds(15);
// 720 hours, measured from the fetch time stored beside each cached list.
constexpr auto kCacheLife = std::chrono::hours(24 * 30);

// The registry's answer; members not listed are ignored, the lists that
// only count are kept unparsed.
struct APITransport {
  std::string type;
};
TW_JSON_FIELDS(APITransport, TW_JSON_FIELD(type, "type"));
struct APIPackage {
  std::string registry_type, identifier, version;
  APITransport transport;
  std::vector<json::RawMessage> environment_variables, package_arguments, runtime_arguments;
};
TW_JSON_FIELDS(APIPackage, TW_JSON_FIELD(registry_type, "registryType"), TW_JSON_FIELD(identifier, "identifier"),
               TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(transport, "transport"),
               TW_JSON_FIELD(environment_variables, "environmentVariables"),
               TW_JSON_FIELD(package_arguments, "packageArguments"),
               TW_JSON_FIELD(runtime_arguments, "runtimeArguments"));
struct APIRemote {
  std::string type, url;
  std::vector<json::RawMessage> headers;
  std::map<std::string, json::RawMessage> variables;
};
TW_JSON_FIELDS(APIRemote, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(url, "url"), TW_JSON_FIELD(headers, "headers"),
               TW_JSON_FIELD(variables, "variables"));
struct APIRepo {
  std::string url;
};
TW_JSON_FIELDS(APIRepo, TW_JSON_FIELD(url, "url"));
struct APIServer {
  std::string name, title, description, version;
  // A server without a repository leaves repository_url empty in its Entry.
  std::optional<APIRepo> repository;
  std::vector<APIPackage> packages;
  std::vector<APIRemote> remotes;
};
TW_JSON_FIELDS(APIServer, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(title, "title"),
               TW_JSON_FIELD(description, "description"), TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(repository, "repository"), TW_JSON_FIELD(packages, "packages"),
               TW_JSON_FIELD(remotes, "remotes"));
struct APIItem {
  APIServer server;
};
TW_JSON_FIELDS(APIItem, TW_JSON_FIELD(server, "server"));
struct APIResponse {
  std::vector<APIItem> servers;
};
TW_JSON_FIELDS(APIResponse, TW_JSON_FIELD(servers, "servers"));

// The cache file.
struct CacheFile {
  std::map<std::string, std::string> query_fetched_at;
  std::map<std::string, std::vector<Entry>> queries;
};
TW_JSON_FIELDS(CacheFile, TW_JSON_FIELD(query_fetched_at, "queryFetchedAt", json::OmitEmpty),
               TW_JSON_FIELD(queries, "queries", json::AlwaysList));

// Strips "-", "." and "_" from both ends and keeps them inside: "-a.b_" becomes "a.b". A string
// made up of separators alone comes back empty.
std::string trimSeparators(std::string s) {
  auto sep = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!s.empty() && sep(s.back())) s.pop_back();
  size_t b = 0;
  while (b < s.size() && sep(s[b])) ++b;
  return s.substr(b);
}

// Picks the first way to start the server that needs no input from the user, trying remotes before
// packages. It returns nullopt for a blank name alone; a named server that can't be started is
// kept, with installable false and a reason. The argument's strings are moved from, so the caller
// must not use them afterwards.
std::optional<Entry> normalize(APIServer&& s) {
  if (TrimSpace(s.name).empty()) return std::nullopt;
  Entry e;
  // Has to come before the next line, which moves the name away.
  e.suggested_name = SuggestedName(s.name);
  e.name = std::move(s.name);
  e.title = std::move(s.title);
  e.description = std::move(s.description);
  // Copied, not moved, because the package loop below falls back to s.version.
  e.version = s.version;
  if (s.repository) e.repository_url = std::move(s.repository->url);
  std::vector<std::string> reasons;
  for (const APIRemote& r : s.remotes) {
    const std::string type = ToLowerASCII(TrimSpace(r.type));
    // Remotes of another type or without a URL are skipped without recording a reason, so they
    // can't hide a more useful one.
    if ((type != "streamable-http" && type != "http" && type != "sse") || TrimSpace(r.url).empty()) continue;
    if (r.headers.empty() && r.variables.empty()) {
      e.installable = true;
      // Both "streamable-http" and "http" become "http"; PluginEntry accepts no other spelling
      // besides "sse" and "stdio".
      e.transport = type == "sse" ? "sse" : "http";
      e.url = r.url;
      return e;
    }
    reasons.push_back("remote transport requires headers or URL variables");
  }
  for (const APIPackage& p : s.packages) {
    const std::string transport = ToLowerASCII(TrimSpace(p.transport.type));
    // A package that names no transport is taken as stdio.
    if (!transport.empty() && transport != "stdio") continue;
    if (!p.environment_variables.empty() || !p.package_arguments.empty() || !p.runtime_arguments.empty()) {
      reasons.push_back("package requires environment variables or arguments");
      continue;
    }
    const std::string id(TrimSpace(p.identifier));
    if (id.empty()) continue;
    std::string version(TrimSpace(p.version));
    // The package's own version wins over the server's. With no package version and server version
    // "0.4", a PyPI package "pyserver" gives "pyserver==0.4"; with neither, the identifier stands
    // alone.
    if (version.empty()) version = std::string(TrimSpace(s.version));
    const std::string type = ToLowerASCII(TrimSpace(p.registry_type));
    if (type == "npm") {
      e.command = "npx";
      e.args = {"-y", version.empty() ? id : id + "@" + version};
    } else if (type == "pypi") {
      e.command = "uvx";
      e.args = {version.empty() ? id : id + "==" + version};
    } else {
      continue;
    }
    e.installable = true;
    e.transport = "stdio";
    return e;
  }
  // Sorting makes the reported reason independent of the order in the answer. "package
  // requires..." sorts before "remote transport...", so a server with both reports the package
  // one, although remotes are examined first.
  std::sort(reasons.begin(), reasons.end());
  e.unavailable_reason = reasons.empty() ? "no supported stdio, Streamable HTTP, or SSE transport" : reasons.front();
  return e;
}

}  // namespace

std::string SuggestedName(std::string_view registry_name) {
  std::string s(TrimSpace(registry_name));
  // Only the part after the last slash counts: "io.x/npm-one" gives "npm-one".
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  // Every run of characters other than a-z, 0-9, ".", "_" and "-" becomes
  // one "-" (what the pattern [^a-z0-9._-]+ replaces).
  std::string kept;
  kept.reserve(s.size());
  bool in_run = false;
  // The loop works on bytes, so a multi-byte UTF-8 character also collapses into one "-". "My
  // Server!" turns into "my-server-" here and loses its last dash in the trim below.
  for (char c : ToLowerASCII(s)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      kept += c;
      in_run = false;
    } else if (!in_run) {
      kept += '-';
      in_run = true;
    }
  }
  s = trimSeparators(std::move(kept));
  if (s.empty()) return "mcp-server";
  // The cut can leave a separator at the end, hence the second trim: 63 letters followed by "-b"
  // are cut to 64 characters ending in "-", then trimmed to the 63 letters. The result can't
  // become empty, since the first trim left a non-separator at the front.
  if (s.size() > 64) s = trimSeparators(s.substr(0, 64));
  return s;
}

// The NUL keeps query and limit apart; without it "x1" with limit 5 and "x" with limit 15 would
// both give "x15". It is appended as a one-character string because the literal "\0" would add
// nothing.
std::string cacheKey(std::string_view query, int limit) {
  return ToLower(TrimSpace(query)) + std::string(1, '\0') + std::to_string(limit);
}

Result<std::vector<Entry>> decodeServers(std::string_view body) {
  APIResponse resp;
  if (Error err = json::UnmarshalInto(body, resp)) return Errorf("decode MCP Registry response: %w", err);
  std::vector<Entry> out;
  out.reserve(resp.servers.size());
  for (APIItem& item : resp.servers) {
    // Each server is moved into normalize, so resp is spent after the loop.
    if (std::optional<Entry> e = normalize(std::move(item.server))) out.push_back(std::move(*e));
  }
  return out;
}

Result<config::PluginEntry> Entry::PluginEntry(std::string_view local_name) const {
  // Refuses before anything is filled in, and passes on the reason normalize recorded.
  if (!installable) {
    return Errorf(
        "registry server %q requires manual setup: %s", name,
        unavailable_reason.empty() ? "the registry entry has no directly installable transport" : unavailable_reason);
  }
  config::PluginEntry p;
  p.name = std::string(TrimSpace(local_name));
  if (p.name.empty()) p.name = SuggestedName(name);
  if (transport == "http" || transport == "sse") {
    p.type = transport;
    p.url = url;
  } else if (transport == "stdio") {
    p.command = command;
    p.args = args;
  } else {
    // Reachable for entries not built by normalize, such as those read back from the cache file,
    // whose transport can be any string.
    return Errorf("registry server %q has unsupported transport %q", name, transport);
  }
  return p;
}

WallTime Client::clock() const {
  return now ? now() : std::chrono::system_clock::now();
}

Result<std::vector<Entry>> Client::fetch(const Context& ctx, std::string_view query, int limit) const {
  std::string base(TrimSpace(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = std::string(kPublicBaseURL);
  TW_ASSIGN_OR_RETURN(url::URL u, url::Parse(base + "/v0.1/servers"));
  url::Values q = u.Query();
  q.Set("limit", std::to_string(limit));
  // A blank query sends no search parameter at all.
  if (!query.empty()) q.Set("search", query);
  q.Set("version", "latest");
  u.raw_query = q.Encode();
  netclient::Request req;
  req.method = "GET";
  req.url = u.String();
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", "tarnwick-mcp-registry/dev");
  netclient::Client client = http ? *http : netclient::DefaultClient().WithTimeout(kClientTimeout);
  auto resp = client.Do(ctx, std::move(req));
  if (!resp.ok()) return Errorf("query MCP Registry: %w", resp.error());
  // Redirect statuses that reach this point count as failures too. The start of the body goes into
  // the message; if it can't be read, the text is left empty.
  if (resp->status < 200 || resp->status > 299) {
    auto body = resp->ReadAll(kMaxErrorBody);
    const std::string text = body.ok() ? std::string(TrimSpace(*body)) : std::string();
    return Errorf("query MCP Registry: http %d: %s", resp->status, text);
  }
  // Reading one byte past the limit tells a body of exactly kMaxBody bytes, which is accepted,
  // from a longer one, which is refused instead of being parsed cut short.
  auto body = resp->ReadAll(kMaxBody + 1);
  if (!body.ok()) return Errorf("decode MCP Registry response: %w", body.error());
  if (body->size() > kMaxBody) {
    return Errorf("decode MCP Registry response: body exceeds %d bytes", static_cast<int64_t>(kMaxBody));
  }
  return decodeServers(*body);
}

// Every problem is a plain miss: no path, an unreadable or malformed file, an absent key, a bad
// time stamp or an answer that is too old. The caller then reports its own fetch error.
std::optional<std::vector<Entry>> Client::loadCache(const std::string& key) const {
  if (TrimSpace(cache_path).empty()) return std::nullopt;
  std::ifstream in(cache_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  CacheFile file;
  if (json::UnmarshalInto(ss.str(), file)) return std::nullopt;
  auto list = file.queries.find(key);
  auto at = file.query_fetched_at.find(key);
  if (list == file.queries.end() || at == file.query_fetched_at.end()) return std::nullopt;
  auto fetched = ParseRFC3339(at->second);
  if (!fetched.ok()) return std::nullopt;
  // An answer exactly 30 days old is still served.
  if (clock() - *fetched > kCacheLife) return std::nullopt;
  return list->second;
}

// Rewrites the whole file with one key replaced. Failures are dropped silently, so a cache that
// can't be written never fails a query that succeeded.
void Client::storeCache(const std::string& key, const std::vector<Entry>& entries) const {
  if (TrimSpace(cache_path).empty()) return;
  CacheFile file;
  {
    std::ifstream in(cache_path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      // A failed parse may have filled part of the struct, so it starts again from empty.
      if (json::UnmarshalInto(ss.str(), file)) file = CacheFile{};
    }
  }
  file.query_fetched_at[key] = FormatRFC3339Nano(clock());
  file.queries[key] = entries;
  auto text = json::MarshalIndent(file, "", "  ");
  if (!text.ok()) return;
  const std::string dir = Dir(cache_path);
  std::error_code ec;
  // Permissions are set only on a directory created here; an existing one keeps its mode.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  (void)fileutil::AtomicWriteFile(cache_path, *text, 0600);
}

Result<QueryResult> Client::Search(const Context& ctx, std::string_view query_in, int limit) const {
  const std::string query(TrimSpace(query_in));
  if (limit <= 0) limit = kDefaultLimit;
  // Clamping comes before the key is built, so limits 500 and 100 share one cache entry.
  if (limit > kMaxLimit) limit = kMaxLimit;
  const std::string key = cacheKey(query, limit);
  auto got = fetch(ctx, query, limit);
  if (got.ok()) {
    // Must precede the return, which moves the entries out.
    storeCache(key, *got);
    return QueryResult{std::move(*got), false, ""};
  }
  // Any fetch failure leads here, including an error status or an undecodable body, not just a
  // lost connection. The failure travels along as the warning.
  if (std::optional<std::vector<Entry>> cached = loadCache(key)) {
    return QueryResult{std::move(*cached), true, got.error().Message()};
  }
  return got.error();
}

Result<Client::Resolved> Client::Resolve(const Context& ctx, std::string_view name_in) const {
  const std::string name(TrimSpace(name_in));
  if (name.empty()) return Error::New("registry server name is required");
  // The name is sent as search text with the largest limit, to give the exact match the best
  // chance of being among the results. A failure returns at once, without consulting the cache.
  TW_ASSIGN_OR_RETURN(std::vector<Entry> entries, fetch(ctx, name, kMaxLimit));
  // Stored under the key Search would use, so a later Search for this name with limit 100 can fall
  // back to it.
  storeCache(cacheKey(name, kMaxLimit), entries);
  for (const Entry& e : entries) {
    // The search may return other servers too, so the full name is compared; the first match wins.
    if (ToLower(e.name) == ToLower(name)) return Resolved{e, QueryResult{entries, false, ""}};
  }
  return Errorf("MCP Registry has no server named %q", name);
}

}  // namespace tw::mcpregistry

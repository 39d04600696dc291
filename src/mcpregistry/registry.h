#pragma once

// mcpregistry: the public MCP Registry's list of servers, each reduced to an
// Entry that says whether and how it starts without manual setup (a local
// command through npx or uvx, or a header-free HTTP or SSE endpoint), with a
// suggested local name. Answers are kept in a cache file and served from it,
// for up to 30 days, when the registry cannot be reached.
//
// A Client holds no state between calls; concurrent calls are safe. The
// cache file is shared by the programs of one user without a lock: it is
// replaced atomically and the last complete write wins.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "netclient/http.h"

namespace tw::config {
struct PluginEntry;
}  // namespace tw::config

namespace tw::mcpregistry {

inline constexpr std::string_view kPublicBaseURL = "https://registry.modelcontextprotocol.io";
inline constexpr std::string_view kCacheFileName = "mcp-registry-v0.1.json";

// One server of the registry as the user sees it.
struct Entry {
  std::string name;  // the registry's name, as given
  std::string suggested_name;
  std::string title;
  std::string description;
  std::string version;
  std::string repository_url;
  bool installable = false;
  std::string unavailable_reason;
  std::string transport;  // "stdio", "http" or "sse"
  std::string command;    // "npx" or "uvx"
  std::vector<std::string> args;
  std::string url;

  // The configuration entry for this server under local_name (trimmed; the
  // suggested name when blank).
  Result<config::PluginEntry> PluginEntry(std::string_view local_name) const;
};
TW_JSON_RECORD(
    Entry, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(suggested_name, "suggestedName"),
    TW_JSON_FIELD(title, "title", json::OmitEmpty), TW_JSON_FIELD(description, "description", json::OmitEmpty),
    TW_JSON_FIELD(version, "version", json::OmitEmpty), TW_JSON_FIELD(repository_url, "repositoryUrl", json::OmitEmpty),
    TW_JSON_FIELD(installable, "installable"), TW_JSON_FIELD(unavailable_reason, "unavailableReason", json::OmitEmpty),
    TW_JSON_FIELD(transport, "transport", json::OmitEmpty), TW_JSON_FIELD(command, "command", json::OmitEmpty),
    TW_JSON_FIELD(args, "args", json::OmitEmpty), TW_JSON_FIELD(url, "url", json::OmitEmpty));

struct QueryResult {
  std::vector<Entry> entries;
  bool cached = false;  // the entries come from the cache file
  std::string warning;  // when cached: the failure of the query
};

class Client {
 public:
  std::string base_url;                     // blank: kPublicBaseURL
  const netclient::Client* http = nullptr;  // none: a client with a 15-second time-out
  std::string cache_path;                   // blank: no cache
  std::function<WallTime()> now;            // none: the system clock

  // A search of at most limit servers (0 or less: 20; above 100: 100).
  Result<QueryResult> Search(const Context& ctx, std::string_view query, int limit) const;
  // The server of that name (ignoring case), with everything the query found.
  struct Resolved {
    Entry entry;
    QueryResult result;
  };
  Result<Resolved> Resolve(const Context& ctx, std::string_view name) const;

  // Exposed for tests and the fuzz target.
  Result<std::vector<Entry>> fetch(const Context& ctx, std::string_view query, int limit) const;
  std::optional<std::vector<Entry>> loadCache(const std::string& key) const;
  void storeCache(const std::string& key, const std::vector<Entry>& entries) const;

 private:
  WallTime clock() const;
};

// The local name proposed for a registry name.
std::string SuggestedName(std::string_view registry_name);
// The key of a query in the cache: the query trimmed and lower-cased, NUL,
// the limit.
std::string cacheKey(std::string_view query, int limit);
// The servers of a registry answer, in answer order, those with a name.
Result<std::vector<Entry>> decodeServers(std::string_view body);

}  // namespace tw::mcpregistry

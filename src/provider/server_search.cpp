/*
 * Decodes provider search payloads into ServerSearchCall records and turns records back into
 * display text. A responses item becomes a fresh record with an empty sources_status;
 * MergeServerSearch then computes that status and folds the record into a list by id.
 * ServerSearchDisplayOutput reads the stored status instead of computing it again, so a record has
 * to be merged before its output can report missing sources. Undecodable input gives empty values
 * or nullopt, not an error. The one piece of shared state is the atomic switch, which
 * NativeToolSearchEnabled combines with the provider's own answer before deferred schemas are
 * added.
 */
#include "provider/server_search.h"

#include <atomic>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace tw::provider {

namespace {

constexpr std::string_view kOpenAIHost = "api.openai.com";
constexpr std::string_view kOpenAIDomain = "openai.com";
constexpr std::string_view kAnthropicHost = "api.anthropic.com";
constexpr std::string_view kAnthropicDomain = "anthropic.com";

// Atomic, so that requests on other threads can read the switch without a lock.
std::atomic<bool> g_native_tool_search{false};

bool UsableURL(std::string_view raw) {
  Result<url::URL> u = url::Parse(raw);
  // A URL without a scheme, such as "x.test/a", is turned down here or by the scheme test below.
  if (!u.ok() || u->host.empty() || u->user.has_value()) return false;
  return u->scheme == "http" || u->scheme == "https";
}

// Gives "" for an absent key and for a value of another type alike, so callers cannot tell the two
// apart.
std::string StringMember(const json::Value& object, std::string_view key) {
  std::optional<json::Value> v = object.Find(key);
  return v && v->IsString() ? std::string(v->AsString()) : std::string();
}

bool FirstParty(std::string_view raw_url, std::string_view host, std::string_view domain) {
  Result<url::URL> u = url::Parse(raw_url);
  if (!u.ok()) return false;
  std::string h = ToLowerASCII(u->Hostname());
  // The dot put before the domain makes the suffix end at a label: "eu.api.openai.com" matches
  // ".openai.com", while "notopenai.com" does not. The bare domain does not match either.
  return h == host || HasSuffix(h, "." + std::string(domain));
}

}  // namespace

bool HasUsableSearchSources(const std::vector<ServerSearchHit>& hits) {
  for (const ServerSearchHit& h : hits) {
    if (UsableURL(h.url)) return true;
  }
  return false;
}

std::string ServerSearchSourcesStatus(const ServerSearchCall& call) {
  // Usable hits decide first, so the raw payload is parsed only when there are none.
  if (HasUsableSearchSources(call.results)) return std::string(kSourcesAvailable);
  if (call.raw.empty()) return "";
  Result<json::Value> v = json::Value::Parse(call.raw.str());
  if (!v.ok()) return "";
  // The array's entries are not looked at: whatever it holds, no usable hit reached call.results.
  if (v->IsArray()) return std::string(kSourcesNotProvided);
  if (v->IsObject()) {
    std::optional<json::Value> type = v->Find("type");
    std::optional<json::Value> status = v->Find("status");
    // A call still in progress falls through to "", which MergeServerSearch takes as no news and
    // so keeps the earlier status.
    if (type && type->IsString() && type->AsString() == "web_search_call" && status && status->IsString() &&
        status->AsString() == "completed") {
      return std::string(kSourcesNotProvided);
    }
  }
  return "";
}

std::string ServerSearchDisplayOutput(const ServerSearchCall& call) {
  // The stored status wins over the hits: a record marked not_provided shows the fixed JSON even
  // if its results hold a URL.
  if (call.sources_status == kSourcesNotProvided) return R"({"sources":[],"sources_status":"not_provided"})";
  return FormatServerSearchOutput(call.results);
}

std::vector<ServerSearchHit> ParseServerSearchHits(std::string_view raw) {
  if (raw.empty()) return {};
  // The array is decoded as a whole, so one entry that fails to decode empties the result.
  Result<std::vector<ServerSearchHit>> hits = json::Unmarshal<std::vector<ServerSearchHit>>(raw);
  if (!hits.ok()) return {};
  std::vector<ServerSearchHit> out;
  for (ServerSearchHit& h : *hits) {
    if (!h.title.empty() || !h.url.empty()) out.push_back(std::move(h));
  }
  return out;
}

std::string ParseServerSearchQuery(std::string_view arguments) {
  std::string_view trimmed = TrimSpace(arguments);
  if (trimmed.empty()) return "";
  Result<json::Value> v = json::Value::Parse(trimmed);
  if (!v.ok() || !v->IsObject()) return "";
  std::optional<json::Value> q = v->Find("query");
  if (!q || q->IsNull()) return "";
  if (!q->IsString()) return "";
  return std::string(TrimSpace(q->AsString()));
}

std::string FormatServerSearchArgs(std::string_view query) {
  std::string_view trimmed = TrimSpace(query);
  // A blank query gives no text at all instead of an object with an empty query, mirroring what
  // ParseServerSearchQuery returns for a blank one.
  if (trimmed.empty()) return "";
  json::Writer w;
  w.BeginObject().Key("query").String(trimmed).EndObject();
  return w.Take();
}

std::string FormatServerSearchOutput(const std::vector<ServerSearchHit>& hits) {
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += "\n";
    out += hits[i].title;
    if (!hits[i].title.empty() && !hits[i].url.empty()) out += "\n";
    out += hits[i].url;
  }
  return out;
}

std::optional<ServerSearchCall> ServerSearchFromResponsesItem(std::string_view item) {
  Result<json::Value> v = json::Value::Parse(item);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  if (StringMember(*v, "type") != "web_search_call") return std::nullopt;
  std::string id = StringMember(*v, "id");
  // Trimming serves the blank test alone; the id is stored as received, because MergeServerSearch
  // compares ids exactly.
  if (TrimSpace(id).empty()) return std::nullopt;
  ServerSearchCall call;
  call.id = id;
  // The item's text is kept unchanged; ServerSearchSourcesStatus parses it again to see whether
  // the call completed.
  call.raw = json::RawMessage(std::string(item));
  std::optional<json::Value> action = v->Find("action");
  if (action && action->IsObject()) {
    call.query = std::string(TrimSpace(StringMember(*action, "query")));
    // The list is a fallback for a blank single query: " " with queries ["a","b"] gives "a\nb".
    if (call.query.empty()) {
      std::vector<std::string> queries;
      if (std::optional<json::Value> qs = action->Find("queries"); qs && qs->IsArray()) {
        for (const json::Value& q : qs->Elements()) {
          if (q.IsString()) queries.emplace_back(q.AsString());
        }
      }
      call.query = Join(queries, "\n");
    }
    std::string action_type = StringMember(*action, "type");
    std::string action_url = StringMember(*action, "url");
    // A page that was opened or searched within counts as a hit of its own once the call has
    // completed. The URL of any other action type, such as "search", is ignored.
    if (StringMember(*v, "status") == "completed" && (action_type == "open_page" || action_type == "find_in_page") &&
        !action_url.empty()) {
      call.results.push_back(ServerSearchHit{"", action_url});
    }
    // Listed sources follow the page hit in their given order, and a URL present in both places is
    // kept twice.
    if (std::optional<json::Value> sources = action->Find("sources"); sources && sources->IsArray()) {
      for (const json::Value& s : sources->Elements()) {
        if (!s.IsObject()) continue;
        ServerSearchHit hit{StringMember(s, "title"), StringMember(s, "url")};
        if (!hit.title.empty() || !hit.url.empty()) call.results.push_back(std::move(hit));
      }
    }
  }
  return call;
}

void WalkServerSearchEstimate(const std::function<void(std::string_view)>& fn, const ServerSearchCall& call) {
  // Calling an empty std::function would throw.
  if (!fn) return;
  fn(call.id);
  fn(call.query);
  for (const ServerSearchHit& h : call.results) {
    fn(h.title);
    fn(h.url);
  }
}

void MergeServerSearch(std::vector<ServerSearchCall>& list, const ServerSearchCall& update) {
  // The status comes from the update alone, not from the merged record. An update with raw "[]"
  // and no hits therefore turns "available" into "not_provided" while the earlier hits stay.
  std::string status = ServerSearchSourcesStatus(update);
  if (TrimSpace(update.id).empty()) return;
  for (ServerSearchCall& existing : list) {
    if (existing.id != update.id) continue;
    // Each non-empty part replaces the old one outright; results are not appended to those already
    // held.
    if (!update.query.empty()) existing.query = update.query;
    if (!status.empty()) existing.sources_status = status;
    if (!update.results.empty()) existing.results = update.results;
    if (!update.raw.empty()) existing.raw = update.raw;
    return;
  }
  ServerSearchCall added;
  added.sources_status = std::move(status);
  added.id = update.id;
  added.query = update.query;
  added.results = update.results;
  added.raw = update.raw;
  list.push_back(std::move(added));
}

bool NativeToolSearchSupported(const Provider* p) {
  if (p == nullptr) return false;
  // A cast across to a sibling interface: it gives null for a provider that does not also derive
  // from NativeToolSearchProvider.
  const auto* n = dynamic_cast<const NativeToolSearchProvider*>(p);
  return n != nullptr && n->NativeToolSearchAvailable();
}

bool NativeToolSearchEnabled(const Provider* p) {
  return g_native_tool_search.load() && NativeToolSearchSupported(p);
}

std::vector<ToolSchema> ApplyNativeToolSearch(const std::vector<ToolSchema>& schemas,
                                              const std::vector<ToolSchema>& deferred, const Provider* p) {
  if (!NativeToolSearchEnabled(p) || deferred.empty()) return schemas;
  std::vector<ToolSchema> out = schemas;
  std::set<std::string, std::less<>> names;
  for (const ToolSchema& s : schemas) names.insert(s.name);
  for (const ToolSchema& d : deferred) {
    // The set starts with the names in schemas and grows with each addition, so a name repeated
    // within deferred is dropped too. With schemas {read} and deferred {read, rare}, the result is
    // read, then rare.
    if (!names.insert(d.name).second) continue;
    ToolSchema copy = d;
    copy.deferred = true;
    out.push_back(std::move(copy));
  }
  return out;
}

bool SetNativeToolSearchSwitchForTesting(bool on) {
  return g_native_tool_search.exchange(on);
}

bool IsFirstPartyOpenAI(std::string_view raw_url) {
  return FirstParty(raw_url, kOpenAIHost, kOpenAIDomain);
}
bool IsFirstPartyAnthropic(std::string_view raw_url) {
  return FirstParty(raw_url, kAnthropicHost, kAnthropicDomain);
}

}  // namespace tw::provider

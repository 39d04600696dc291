// Search of use_capability: a local, ranked lookup over the capability
// catalog, matching identifiers, names, descriptions and the argument names
// and descriptions of the input schemas known locally (live lists of
// connected servers, the host's lists, the schema cache and the registry's
// MCP tools). It never starts a server or touches the network. Also the
// local MCP tool lookup that inspect shares and the skills' argument
// contract.

#include <utf8proc.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "capability/mcp_availability.h"
#include "capability/mcp_runtime.h"
#include "capability/use_capability.h"
#include "capability/use_capability_internal.h"
#include "plugin/host.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "tool/registry.h"

namespace tw::capability {

namespace {

// Written into each search result, so the model knows that the hits say nothing about whether a
// server is reachable.
constexpr std::string_view kSearchNote =
    "Local catalog search only; no MCP process, network request, or tools/list call was made. Inspect one exact "
    "capability_id before calling when its argument contract is unfamiliar.";

// The NUL byte keeps the two parts apart: server "a" with tool "bc" and server "ab" with tool "c"
// would otherwise share the key "abc". Building the index and looking it up must both go through
// this function.
std::string indexKey(std::string_view server, std::string_view raw) {
  std::string k(server);
  k.push_back('\0');
  k.append(raw);
  return k;
}

// The registry's MCP tools of one server (or every server when empty), as
// cached-tool records with their server names.
std::vector<std::pair<std::string, plugin::CachedTool>> registryMCPTools(const std::shared_ptr<tool::Registry>& reg,
                                                                         std::string_view only_server) {
  std::vector<std::pair<std::string, plugin::CachedTool>> out;
  if (!reg) return out;
  for (const std::string& name : reg->AllNames()) {
    tool::ToolPtr t = reg->Get(name);
    const auto* meta = tool::Ability<tool::MCPMetadata>(t);
    if (!meta) continue;
    std::string server = meta->MCPServerName();
    // The server name must match exactly; an empty filter lets the tools of all servers through.
    if (!only_server.empty() && server != only_server) continue;
    std::string raw = meta->MCPRawToolName();
    if (raw.empty()) continue;
    plugin::CachedTool c;
    // The record carries the raw name and not the model-facing one, to line up with the live and
    // cached lists.
    c.Name = std::move(raw);
    c.Description = t->Description();
    c.Schema = json::RawMessage(t->Schema());
    c.ReadOnly = t->ReadOnly();
    out.emplace_back(std::move(server), std::move(c));
  }
  return out;
}

struct searchHit {
  std::string id;
  std::string kind;
  std::string name;
  std::string description;
  std::string status;
  bool read_only = false;
  std::vector<std::string> arguments;
  std::string unavailable_reason;
  // Used to order and drop hits; it is not part of the JSON given to the model.
  int64_t score = 0;
};

// Letters and decimal digits form words. Other categories, combining marks included, act as
// separators in normalizeSearchText.
bool isLetterOrDigit(utf8proc_category_t c) {
  switch (c) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Brings text to lowercase words with single spaces between them, splitting camel case on the way.
// "mcp-tool:gitHub/listIssues2" becomes "mcp tool git hub list issues2". Queries and catalog text
// must both pass through here, or the comparisons in the score would not line up.
std::string normalizeSearchText(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  utf8proc_category_t prev = UTF8PROC_CATEGORY_CN;
  bool first = true;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // Removes at least one byte per turn, so the loop ends even if the decoder reports a size of
    // zero.
    text.remove_prefix(std::max<size_t>(d.size, 1));
    const auto cp = static_cast<utf8proc_int32_t>(d.rune);
    const utf8proc_category_t cat = utf8proc_category(cp);
    // A word starts at an uppercase letter that follows a lowercase letter or a digit: "v2Beta"
    // gives "v2 beta". A run of capitals is not split, so "HTTPServer" gives "httpserver".
    if (cat == UTF8PROC_CATEGORY_LU && !first && (prev == UTF8PROC_CATEGORY_LL || prev == UTF8PROC_CATEGORY_ND)) {
      spaced.push_back(' ');
    }
    if (isLetterOrDigit(cat)) {
      AppendRune(spaced, static_cast<char32_t>(utf8proc_tolower(cp)));
    } else {
      spaced.push_back(' ');
    }
    // Keeps the category of the original character; after lowercasing, the change from small to
    // capital letter could no longer be seen.
    prev = cat;
    first = false;
  }
  std::string out;
  // Separators left runs of spaces behind, and possibly some at the ends; splitting and joining
  // again reduces them to single spaces.
  for (const std::string& w : Fields(spaced)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// Repeated words are kept, so a word given twice in the query also adds its points twice.
std::vector<std::string> searchTokens(std::string_view normalized) {
  return Fields(normalized);
}

// A token may match inside a word: "hub" is found in "github". An empty token would match any
// word, which is why the scoring loop skips it.
bool containsSearchToken(std::string_view normalized, std::string_view token) {
  for (const std::string& w : Fields(normalized)) {
    if (w.find(token) != std::string::npos) return true;
  }
  return false;
}

// Adds one score for the whole query and one for each token. For the query "list issues", an id
// "mcp-tool:github/list_issues" contains the phrase and both words: 3000 + 300 + 300 = 3600. For
// "issues list" the phrase is missing there, which leaves 600. The caller must pass hay and q
// already normalized.
int64_t capabilitySearchScore(std::string_view hay, std::string_view q, const std::vector<std::string>& tokens,
                              const Entry& entry) {
  const std::string id = normalizeSearchText(entry.id);
  const std::string name = normalizeSearchText(entry.name);
  int64_t score = 0;
  // Tested from strongest to weakest, and the first match decides. An empty q is found at position
  // 0 of any id, so such a query gives every entry at least 3000.
  if (id == q) {
    score = 10000;
  } else if (name == q) {
    score = 8000;
  } else if (id.find(q) != std::string::npos) {
    score = 3000;
  } else if (name.find(q) != std::string::npos) {
    score = 2000;
  } else if (hay.find(q) != std::string_view::npos) {
    score = 1000;
  }
  for (const std::string& t : tokens) {
    if (t.empty()) continue;
    // A token counts once, at its best place: id before name before the remaining text.
    if (containsSearchToken(id, t)) {
      score += 300;
    } else if (containsSearchToken(name, t)) {
      score += 200;
    } else if (containsSearchToken(hay, t)) {
      score += 80;
    }
  }
  return score;
}

// Extracts the argument names and a searchable text from the top-level properties of an input
// schema. {"properties":{"path":{"description":"File to read"},"max":{}}} gives the names max and
// path and a text with both names and the description. Nested properties are not visited.
std::pair<std::vector<std::string>, std::string> schemaSearchData(std::string_view schema) {
  Result<json::Value> v = json::Value::Parse(schema);
  // A schema that cannot be parsed or has no properties is no error: the entry stays searchable by
  // its other fields.
  if (!v.ok() || !v->IsObject()) return {};
  std::optional<json::Value> props = v->Find("properties");
  if (!props || !props->IsObject() || props->size() == 0) return {};
  // The sorted map puts the names in alphabetical order, whatever order the schema lists them in.
  std::map<std::string, std::string> byName;
  for (const auto& [k, p] : props->Members()) {
    std::string desc;
    if (p.IsObject()) {
      // A missing or non-string description leaves the text empty, but the argument name is still
      // indexed.
      if (std::optional<json::Value> d = p.Find("description"); d && d->IsString()) desc = std::string(d->AsString());
    }
    byName[std::string(k)] = std::move(desc);
  }
  std::vector<std::string> names;
  std::string text;
  for (const auto& [k, d] : byName) {
    names.push_back(k);
    if (!text.empty()) text.push_back(' ');
    text += k + " " + d;
  }
  return {std::move(names), std::move(text)};
}

// Skills have no input schema of their own in the catalog, so one is built here along with a
// sample call. Both the kind and the id prefix must say skill; otherwise there is no contract.
std::optional<argumentContract> capabilityArgumentContract(const Entry& entry) {
  if (entry.kind != kKindSkill || !HasPrefix(entry.id, "skill:")) return std::nullopt;
  argumentContract c;
  // The outer object is left open on purpose so that the "required" member can be appended; the
  // closing brace follows below.
  c.schema =
      R"({"type":"object","properties":{"arguments":{"type":"string","description":"Concrete task or inline skill arguments."}})";
  // A skill that runs as a subagent must be given a task, so the argument is required there and
  // optional elsewhere.
  if (entry.skill_run_as == "subagent") c.schema += R"(,"required":["arguments"])";
  c.schema += "}";
  json::Writer w;
  w.BeginObject();
  w.Key("action").String("call");
  // The nesting is intended: the outer member holds the call's arguments, the inner one is the
  // skill's own. When such a call is resolved, the inner member is kept and the skill name is
  // added beside it.
  w.Key("arguments").BeginObject();
  w.Key("arguments").String("specific task for " + entry.name);
  w.EndObject();
  w.Key("capability_id").String(entry.id);
  w.EndObject();
  c.example = w.Take();
  return c;
}

// Part of the lookup for schemas cached on disk; without a host, a fixed default takes its place.
std::string UseCapabilityTool::hostProfile() const {
  return parts_.host ? parts_.host->Profile().String() : std::string("core-v1");
}

// Returns the list of the first source that knows the server, with a label for its origin; lists
// are not merged. Live lists come before the registry, and the schema cache looked up by spec
// comes last.
std::pair<std::vector<plugin::CachedTool>, std::string> UseCapabilityTool::localMCPTools(
    std::string_view server) const {
  if (parts_.runtime) {
    if (std::optional<CachedTools> live = parts_.runtime->ConnectedProxyTools()) {
      // A live entry is final even if its list is empty: a connected server without tools does not
      // fall back to cached ones.
      if (auto it = live->find(server); it != live->end()) return {it->second, "shared_host"};
    }
    for (const MCPRuntimeServer& s : parts_.runtime->configuredServers()) {
      if (s.entry.name == server && !s.cached.empty()) return {s.cached, "disk_cache"};
    }
  } else {
    if (std::optional<CachedTools> live = parts_.state->snapshotLiveTools()) {
      if (auto it = live->find(server); it != live->end()) return {it->second, "shared_host"};
    }
    if (parts_.host) {
      if (std::optional<std::vector<tool::ToolPtr>> host_tools = parts_.host->CachedTools(std::string(server));
          host_tools && !host_tools->empty()) {
        std::vector<plugin::CachedTool> list = snapshotMCPTools(*host_tools);
        // Stored in the shared state, from which the snapshot above is taken, before the list is
        // moved into the result.
        parts_.state->setLiveTools(server, list);
        return {std::move(list), "shared_host"};
      }
    }
  }
  std::vector<std::pair<std::string, plugin::CachedTool>> reg = registryMCPTools(registry(), server);
  if (!reg.empty()) {
    std::vector<plugin::CachedTool> list;
    for (auto& [_, c] : reg) list.push_back(std::move(c));
    // Sorted by raw name, so the order does not depend on that of the registry.
    std::sort(list.begin(), list.end(),
              [](const plugin::CachedTool& a, const plugin::CachedTool& b) { return a.Name < b.Name; });
    return {std::move(list), "shared_host"};
  }
  plugin::Spec spec;
  if (specFor(server, spec)) {
    if (std::optional<plugin::CachedSchema> cached = plugin::LoadCachedSchemaForSpecProfile(hostProfile(), spec);
        cached && !cached->Tools.empty()) {
      return {cached->Tools, "disk_cache"};
    }
  }
  // The empty label tells the caller that no local source had a list for this server.
  return {{}, ""};
}

// Finds one tool by its exact raw name. The source is set even when the tool is missing, so a
// caller can tell a known list without this tool from a server with no known list. On false, out
// is left unchanged.
bool UseCapabilityTool::localMCPTool(std::string_view server, std::string_view raw_tool, plugin::CachedTool& out,
                                     std::string& source) const {
  auto [tools, label] = localMCPTools(server);
  source = std::move(label);
  for (plugin::CachedTool& t : tools) {
    if (t.Name == raw_tool) {
      out = std::move(t);
      return true;
    }
  }
  return false;
}

// Merges the local sources into one map for a whole search, unlike localMCPTools, which stops at
// the first source for one server.
std::map<std::string, plugin::CachedTool, std::less<>> UseCapabilityTool::mcpSearchSchemaIndex() const {
  std::map<std::string, plugin::CachedTool, std::less<>> index;
  auto addAll = [&](const std::string& server, const std::vector<plugin::CachedTool>& tools) {
    // try_emplace keeps the record already there, so the order in which sources are added is their
    // precedence: live lists first, then cached schemas, then the registry. Moving a block changes
    // which schema wins.
    for (const plugin::CachedTool& t : tools) index.try_emplace(indexKey(server, t.Name), t);
  };
  if (parts_.runtime) {
    MCPCatalogState st = parts_.runtime->CapabilityCatalogState();
    if (st.proxy_tools) {
      for (const auto& [server, tools] : *st.proxy_tools) addAll(server, tools);
    }
    if (st.cached) {
      for (const auto& [server, tools] : *st.cached) addAll(server, tools);
    }
  } else {
    if (std::optional<CachedTools> live = parts_.state->snapshotLiveTools()) {
      for (const auto& [server, tools] : *live) addAll(server, tools);
    }
    const std::vector<MCPRuntimeServer> servers = configuredServers();
    if (parts_.host) {
      for (const MCPRuntimeServer& s : servers) {
        // These lists are used for this index and, unlike in localMCPTools, are not stored in the
        // shared state.
        if (std::optional<std::vector<tool::ToolPtr>> t = parts_.host->CachedTools(s.spec.Name)) {
          addAll(s.spec.Name, snapshotMCPTools(*t));
        }
      }
    }
    const std::string profile = hostProfile();
    for (const MCPRuntimeServer& s : servers) {
      if (std::optional<plugin::CachedSchema> c = plugin::LoadCachedSchemaForSpecProfile(profile, s.spec)) {
        addAll(s.spec.Name, c->Tools);
      }
    }
  }
  // Added last, so the registry fills gaps without replacing a live or cached schema.
  for (auto& [server, c] : registryMCPTools(registry(), "")) index.try_emplace(indexKey(server, c.Name), c);
  return index;
}

// Scores every catalog entry against the query, drops those without a match, sorts and cuts the
// rest, and writes them as JSON. The second value of the pair is the number of hits written after
// the cut.
Result<std::pair<std::string, int64_t>> UseCapabilityTool::searchCapabilities(const Context& ctx,
                                                                              std::string_view raw_query,
                                                                              int64_t limit) const {
  const std::string query(TrimSpace(raw_query));
  // Two forms are kept: the normalized one is for matching, while the trimmed original is echoed
  // in the result.
  const std::string q = normalizeSearchText(query);
  const std::vector<std::string> tokens = searchTokens(q);
  Catalog catalog = parts_.catalog ? parts_.catalog() : Catalog{};
  // Built once before the loop, so that cached schemas are not loaded again for each entry.
  const auto index = mcpSearchSchemaIndex();
  std::shared_ptr<tool::Registry> reg = registry();
  std::vector<searchHit> hits;
  for (const Entry& raw_entry : catalog.entries) {
    const Entry e = contextualEntry(ctx, raw_entry);
    std::string schema;
    bool have_schema = false;
    if (e.kind == kKindMCPTool) {
      // An MCP entry whose id does not parse, or whose tool is in no local list, goes on without a
      // schema and can still match by its name or description.
      if (Result<mcpToolID> id = parseMCPCapabilityID(e.id); id.ok()) {
        if (auto it = index.find(indexKey(id->server, id->tool)); it != index.end()) {
          schema = it->second.Schema.str();
          have_schema = true;
        }
      }
    } else if (HasPrefix(e.id, "skill:")) {
      if (std::optional<argumentContract> c = capabilityArgumentContract(e)) {
        schema = c->schema;
        have_schema = true;
      }
    } else if (reg) {
      std::string name(TrimSpace(e.tool_name));
      // Without a tool name, the id stands in for it: "tool:bash" is looked up as "bash". Other
      // prefixes are left on.
      if (name.empty()) {
        std::string_view id = TrimSpace(e.id);
        if (HasPrefix(id, "tool:")) id.remove_prefix(5);
        name = std::string(id);
      }
      if (tool::ToolPtr t = reg->Get(name)) {
        schema = t->Schema();
        have_schema = true;
      }
    }
    auto [args, schema_text] =
        have_schema ? schemaSearchData(schema) : std::pair<std::vector<std::string>, std::string>{};
    // The spaces keep the last word of one field from running into the first of the next. The
    // schema text is included, so a query can find a tool by an argument it takes.
    const std::string hay = normalizeSearchText(e.id + " " + e.name + " " + e.source + " " + e.tool_name + " " +
                                                e.description + " " + schema_text);
    const int64_t score = capabilitySearchScore(hay, q, tokens, e);
    if (score == 0) continue;
    searchHit h;
    h.id = e.id;
    h.kind = e.kind;
    h.name = e.name;
    // Shortened for the output alone; the score above was computed from the full description.
    h.description = shortenForModel(TrimSpace(e.description));
    h.status = e.status;
    h.read_only = e.read_only;
    h.arguments = std::move(args);
    if (e.kind == kKindTool) h.unavailable_reason = e.failure_reason;
    h.score = score;
    hits.push_back(std::move(h));
  }
  // Equal scores are ordered by id, because std::sort does not keep the order of equal elements
  // and the same query could otherwise list them differently.
  std::sort(hits.begin(), hits.end(), [](const searchHit& a, const searchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });
  // Zero stands for the default of 5. With 8 hits and limit 0, five are written and truncated is
  // true.
  if (limit == 0) limit = 5;
  // Must be computed before the resize, which would hide that hits were cut.
  const bool truncated = static_cast<int64_t>(hits.size()) > limit;
  if (truncated) hits.resize(static_cast<size_t>(limit));

  json::Writer w(modelJSON());
  w.BeginObject();
  w.Key("query").String(query);
  w.Key("results").BeginArray();
  for (const searchHit& h : hits) {
    w.BeginObject();
    w.Key("capability_id").String(h.id);
    w.Key("kind").String(h.kind);
    w.Key("name").String(h.name);
    // Empty optional members are left out to keep the result short; read_only is written even when
    // false.
    if (!h.description.empty()) w.Key("description").String(h.description);
    if (!h.status.empty()) w.Key("status").String(h.status);
    w.Key("read_only").Bool(h.read_only);
    if (!h.arguments.empty()) {
      w.Key("argument_names").BeginArray();
      for (const std::string& a : h.arguments) w.String(a);
      w.EndArray();
    }
    if (!h.unavailable_reason.empty()) w.Key("unavailable_reason").String(h.unavailable_reason);
    w.EndObject();
  }
  w.EndArray();
  w.Key("catalog_version").String(catalog.fingerprint);
  w.Key("truncated").Bool(truncated);
  // Taken over from the catalog, so the model can judge a missing hit: the snapshot may be old or
  // may lack entries.
  w.Key("snapshot_stale").Bool(catalog.stale);
  w.Key("incomplete").Bool(catalog.incomplete);
  w.Key("note").String(kSearchNote);
  w.EndObject();
  std::string out = w.Take();
  if (w.error()) return w.error();
  return std::make_pair(std::move(out), static_cast<int64_t>(hits.size()));
}

}  // namespace tw::capability

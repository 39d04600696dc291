// Discovery of use_capability: the dispatch of list, search and inspect,
// the paged inventory of list with its MCP server summaries, the bounded
// record of inspect and the tool directory of a connected server. None of
// them starts a server, lists tools over the network or runs anything.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "capability/mcp_availability.h"
#include "capability/mcp_runtime.h"
#include "capability/use_capability.h"
#include "capability/use_capability_internal.h"
#include "plugin/host.h"
#include "plugin/launch_approval.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "tool/registry.h"
#include "tool/validate.h"

namespace tw::capability {

namespace {

// Counted in bytes of the finished JSON, braces and keys included. The comparisons use <=, so a
// record of exactly 16384 bytes still passes.
constexpr size_t kInspectLimit = 16384;

// One row of the server summaries. Both listServers and listCapabilitiesPage write it through
// writeServerInfo, so their rows have the same shape. The two flags stand apart from status: an
// enabled server without authorization still reads "configured" or "failed", and authorized=false
// tells the reader why it is not connected.
struct serverInfo {
  std::string name;
  std::string capability_id;
  std::string status;
  bool authorized = false;
  bool connected = false;
};

constexpr std::string_view kServerListNote =
    "list does not start MCP servers. Call action=call on mcp-server:<name> to connect after authorization, or "
    "mcp-tool:<server>/<tool> for a concrete tool.";

// A value of the inspect record.
struct inspectValue {
  // The kind decides which of the fields below encodeInspect reads; the others are ignored. A new
  // kind needs a case in that switch, otherwise its key is written with no value after it.
  enum Kind { kString, kBool, kList, kRaw, kTools } kind = kString;
  std::string text;  // kString, or the JSON of kRaw
  bool flag = false;
  std::optional<std::vector<std::string>> list;  // kList; null when absent
  std::vector<inspectToolInfo> tools;
};
using inspectRecord = std::map<std::string, inspectValue, std::less<>>;

inspectValue str(std::string s) {
  inspectValue v;
  v.text = std::move(s);
  return v;
}
inspectValue boolean(bool b) {
  inspectValue v;
  v.kind = inspectValue::kBool;
  v.flag = b;
  return v;
}
// The text goes into the output as JSON, not as a quoted string. It is not checked here, so
// malformed text first shows as an error from encodeInspect, which marshalBoundedInspect then
// handles.
inspectValue raw(std::string json) {
  inspectValue v;
  v.kind = inspectValue::kRaw;
  v.text = std::move(json);
  return v;
}
// An empty vector leaves the optional unset, so the field is encoded as null and not as [].
inspectValue strings(const std::vector<std::string>& list) {
  inspectValue v;
  v.kind = inspectValue::kList;
  if (!list.empty()) v.list = list;
  return v;
}

// Turns the whole record into JSON in one pass. marshalBoundedInspect calls it again after each
// cut, because the size is known only from the encoded text.
Result<std::string> encodeInspect(const inspectRecord& record) {
  json::Writer w(modelJSON());
  w.BeginObject();
  for (const auto& [key, v] : record) {
    w.Key(key);
    switch (v.kind) {
      case inspectValue::kString:
        w.String(v.text);
        break;
      case inspectValue::kBool:
        w.Bool(v.flag);
        break;
      case inspectValue::kList:
        if (!v.list) {
          w.Null();
        } else {
          w.BeginArray();
          for (const std::string& s : *v.list) w.String(s);
          w.EndArray();
        }
        break;
      case inspectValue::kRaw:
        w.Raw(v.text);
        break;
      case inspectValue::kTools:
        w.BeginArray();
        for (const inspectToolInfo& t : v.tools) writeInspectToolInfo(w, t);
        w.EndArray();
        break;
    }
  }
  w.EndObject();
  std::string out = w.Take();
  if (w.error()) return w.error();
  return out;
}

// The record within 16 KiB: tools dropped from the end, then the schema,
// then a minimal record. A record that cannot be encoded at all (a stored
// schema that is not JSON) falls back to its identity and status.
Result<std::string> marshalBoundedInspect(inspectRecord record) {
  Result<std::string> text = encodeInspect(record);
  if (text.ok() && text->size() <= kInspectLimit) return text;
  // From here on, text.ok() separates two failures: a record that encodes but is too long can be
  // trimmed step by step, while one that does not encode skips the trimming and goes to the
  // identity fallback.
  if (text.ok()) {
    if (auto it = record.find("tools"); it != record.end() && it->second.kind == inspectValue::kTools) {
      // Drops one tool at a time and measures again, so the longest prefix of the directory that
      // fits is kept. Tools at the front of the list survive longest.
      while (!it->second.tools.empty() && text.ok() && text->size() > kInspectLimit) {
        it->second.tools.pop_back();
        // Adding a key to a std::map leaves existing iterators valid, so it can still be used on
        // the next round. The flag is set before encoding so that its own bytes count toward the
        // limit.
        record["truncated"] = boolean(true);
        text = encodeInspect(record);
      }
      if (text.ok() && text->size() <= kInspectLimit) return text;
    }
  }
  if (text.ok()) {
    // Only the schema text goes; schema_fingerprint stays in the record, so the reader can still
    // tell which schema was left out.
    record.erase("input_schema");
    record["schema_omitted"] = str("input schema exceeded the 16KB inspect response limit");
    text = encodeInspect(record);
    if (text.ok() && text->size() <= kInspectLimit) return text;
  }
  inspectRecord minimal;
  if (text.ok()) {
    minimal["truncated"] = boolean(true);
    minimal["note"] =
        str("inspect response exceeded the 16KB limit; narrow the capability_id or page the underlying "
            "result");
    for (std::string_view key : {"id", "kind", "name", "status", "source", "schema_fingerprint"}) {
      auto it = record.find(key);
      // Fields that are absent or empty are skipped, so the minimal record carries no blank keys.
      if (it == record.end() || it->second.kind != inspectValue::kString || it->second.text.empty()) continue;
      // A long value is cut to 1021 bytes plus three dots, 1024 in total: a 2000-byte name becomes
      // 1024 bytes, while one of exactly 1024 is kept whole.
      minimal[std::string(key)] =
          str(it->second.text.size() > 1024 ? it->second.text.substr(0, 1021) + "..." : it->second.text);
    }
    for (std::string_view key : {"read_only", "network_call", "auto_start"}) {
      auto it = record.find(key);
      if (it != record.end() && it->second.kind == inspectValue::kBool) minimal[std::string(key)] = it->second;
    }
  } else {
    // Reached when encoding failed. Only plain string fields are copied, so the raw JSON values,
    // which may have caused the failure, stay out of the retry.
    for (std::string_view key : {"id", "kind", "name", "status"}) {
      auto it = record.find(key);
      if (it != record.end() && it->second.kind == inspectValue::kString) minimal[std::string(key)] = it->second;
    }
  }
  Result<std::string> small = encodeInspect(minimal);
  if (!small.ok()) return Errorf("inspect record cannot be encoded: %w", small.error());
  if (small->size() <= kInspectLimit) return small;
  // Last resort when even the minimal record is too long. Six strings of 1024 bytes are 6144
  // bytes, but JSON escaping can grow a control character to six bytes, which could reach 36864.
  // This fixed text does not depend on the record.
  return std::string(R"({"truncated":true,"note":"inspect response exceeded the 16KB limit"})");
}

// Builds a ready-to-copy call with empty arguments, for example
// {"action":"call","arguments":{},"capability_id":"mcp-tool:docs/find"}. The writer escapes the
// id, so the result can be embedded through raw().
std::string callExample(std::string_view id) {
  json::Writer w;
  w.BeginObject();
  w.Key("action").String("call");
  w.Key("arguments").BeginObject().EndObject();
  w.Key("capability_id").String(id);
  w.EndObject();
  return w.Take();
}

// Optional fields are left out when empty, and read_only is written only when true, so a missing
// read_only means false. This keeps the rows of a page short.
void writeCapInfo(json::Writer& w, const Entry& e) {
  w.BeginObject();
  w.Key("id").String(e.id);
  w.Key("kind").String(e.kind);
  w.Key("name").String(e.name);
  if (!e.status.empty()) w.Key("status").String(e.status);
  if (e.read_only) w.Key("read_only").Bool(true);
  if (!e.description.empty()) w.Key("description").String(e.description);
  if (!e.failure_reason.empty()) w.Key("unavailable_reason").String(e.failure_reason);
  w.EndObject();
}

void writeServerInfo(json::Writer& w, const serverInfo& s) {
  w.BeginObject();
  w.Key("name").String(s.name);
  w.Key("capability_id").String(s.capability_id);
  w.Key("status").String(s.status);
  w.Key("authorized").Bool(s.authorized);
  w.Key("connected").Bool(s.connected);
  w.EndObject();
}

// Builds a row for each configured server whose trimmed name is not empty, in the order
// configuredServers gives. It only reads state from the host; the failure list is fetched once
// before the loop, so all rows are judged against the same snapshot.
std::vector<serverInfo> serverSummaries(const UseCapabilityTool& t) {
  std::vector<serverInfo> out;
  const std::shared_ptr<plugin::Host>& host = t.host();
  std::vector<plugin::Failure> failures;
  if (host) failures = host->Failures();
  for (const MCPRuntimeServer& s : t.configuredServers()) {
    const std::string name(TrimSpace(s.spec.Name));
    if (name.empty()) continue;
    // Authorization is resolved first because both the authorized flag and the client lookup below
    // use the resolved spec, not the configured one.
    const plugin::Spec resolved = plugin::ResolveStoredAuthorization(Background(), s.spec);
    serverInfo info;
    info.name = name;
    info.capability_id = "mcp-server:" + name;
    info.authorized = resolved.Authorized;
    const bool on = s.enabled && resolved.Authorized;
    // The host is asked only for a server that is enabled and authorized, and a missing host
    // counts as not connected.
    info.connected = on && host && host->HasClientForSpec(resolved);
    if (s.enabled) {
      if (info.connected) {
        info.status = "ready";
      } else if (std::any_of(failures.begin(), failures.end(),
                             [&](const plugin::Failure& f) { return f.Name == name && !TrimSpace(f.Error).empty(); })) {
        info.status = "failed";
      } else {
        info.status = "configured";
      }
    } else {
      // A server that is switched off reports its decision instead of a connection state. A value
      // outside the listed cases reads "disabled".
      switch (static_cast<int>(s.decision)) {
        case 1:
          info.status = "enabled";
          break;
        case 2:
          info.status = "awaiting_user_decision";
          break;
        case 3:
          info.status = "changed_since_enabled";
          break;
        default:
          info.status = "disabled";
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

constexpr std::string_view kToolResultDescription =
    "Read one bounded page from a complete tool result retained in this agent's current session.";

}  // namespace

void writeInspectToolInfo(json::Writer& w, const inspectToolInfo& t) {
  w.BeginObject();
  w.Key("id").String(t.id);
  w.Key("name").String(t.name);
  w.Key("description").String(t.description);
  w.Key("read_only").Bool(t.read_only);
  if (!t.fingerprint.empty()) w.Key("schema_fingerprint").String(t.fingerprint);
  w.EndObject();
}

// Directory rows from cached tools, used by inspect on a server. Descriptions are shortened and
// each schema is reduced to its fingerprint, so many tools fit in one record; the full schema
// comes from inspecting a single tool.
std::vector<inspectToolInfo> compactInspectToolList(std::string_view server,
                                                    const std::vector<plugin::CachedTool>& tools) {
  std::vector<inspectToolInfo> out;
  out.reserve(tools.size());
  for (const plugin::CachedTool& c : tools) {
    inspectToolInfo i;
    i.id = "mcp-tool:" + std::string(server) + "/" + c.Name;
    i.name = plugin::ModelToolName(server, c.Name);
    i.description = shortenForModel(TrimSpace(c.Description));
    i.read_only = c.ReadOnly;
    i.fingerprint = tool::SchemaFingerprint(c.Schema.str());
    out.push_back(std::move(i));
  }
  return out;
}

// The counterpart of compactInspectToolList for live tool objects. Here the description is given
// in full, and the id uses the raw MCP name from the metadata while name holds the registered one.
// Null pointers are skipped.
std::string inspectToolListJSON(std::string_view server, const std::vector<tool::ToolPtr>& tools) {
  json::Writer w(modelJSON());
  w.BeginArray();
  for (const tool::ToolPtr& t : tools) {
    if (!t) continue;
    inspectToolInfo i;
    const auto* meta = tool::Ability<tool::MCPMetadata>(t);
    i.id = "mcp-tool:" + std::string(server) + "/" + (meta ? meta->MCPRawToolName() : std::string());
    i.name = t->Name();
    i.description = t->Description();
    i.read_only = t->ReadOnly();
    i.fingerprint = tool::SchemaFingerprint(t->Schema());
    writeInspectToolInfo(w, i);
  }
  w.EndArray();
  return w.Take();
}

// The same text as listServerTools, but the tools are resolved against the given spec instead of
// by server name alone. An error from that lookup is returned in place of the text.
Result<std::string> UseCapabilityTool::listServerToolsForSpec(const Context& ctx, std::string_view server,
                                                              const plugin::Spec& spec) const {
  TW_ASSIGN_OR_RETURN(std::vector<tool::ToolPtr> tools, serverToolsForSpec(ctx, server, spec));
  return Sprintf("connected MCP server %q; %d tools:\n%s",
                 {std::string(server), static_cast<int64_t>(tools.size()), inspectToolListJSON(server, tools)});
}

Result<std::string> UseCapabilityTool::listServerTools(const Context& ctx, std::string_view server) const {
  TW_ASSIGN_OR_RETURN(std::vector<tool::ToolPtr> tools, serverTools(ctx, server));
  return Sprintf("connected MCP server %q; %d tools:\n%s",
                 {std::string(server), static_cast<int64_t>(tools.size()), inspectToolListJSON(server, tools)});
}

// Writes the summaries of all servers without paging, unlike listCapabilitiesPage, which counts
// them against its limit.
Result<std::string> UseCapabilityTool::listServers() const {
  json::Writer w(modelJSON());
  w.BeginObject();
  w.Key("note").String(kServerListNote);
  w.Key("servers").BeginArray();
  for (const serverInfo& s : serverSummaries(*this)) writeServerInfo(w, s);
  w.EndArray();
  w.EndObject();
  std::string out = w.Take();
  if (w.error()) return w.error();
  return out;
}

// Treats capabilities and servers as one sequence: positions 0 to nrows-1 are rows, the rest up to
// total are servers. With 60 rows, 5 servers and limit 50, the first page holds rows 0 to 49 and a
// cursor ending in ":50"; the second holds rows 50 to 59 and all 5 servers, with an empty
// next_cursor.
Result<std::string> UseCapabilityTool::listCapabilitiesPage(const Context& ctx, int64_t limit,
                                                            std::string_view cursor) const {
  // The rows are the listable entries (which ones does not depend on the
  // contextual adjustment); only those of the page are adjusted and copied.
  Entry tool_result;
  const bool have_tool_result = currentToolResultTarget() != nullptr;
  if (have_tool_result) {
    tool_result.id = std::string(kToolResultCapability);
    tool_result.kind = "session";
    tool_result.name = "tool_result";
    tool_result.status = std::string(kStatusReady);
    tool_result.read_only = true;
    tool_result.description = std::string(kToolResultDescription);
  }
  Catalog catalog = parts_.catalog ? parts_.catalog() : Catalog{};
  std::shared_ptr<tool::Registry> reg = registry();
  // These pointers refer to catalog.entries and to tool_result, so both must stay alive and
  // unchanged until the page is written.
  std::vector<const Entry*> rows;
  if (have_tool_result) rows.push_back(&tool_result);
  for (const Entry& e : catalog.entries) {
    // MCP entries are kept out of the rows; servers appear as summaries further down, and their
    // tools are reached by inspecting the server.
    if (e.kind == kKindMCPServer || e.kind == kKindMCPTool) continue;
    if (e.kind == kKindTool && reg && reg->ProviderVisible(e.tool_name)) continue;
    rows.push_back(&e);
  }
  const std::vector<serverInfo> servers = serverSummaries(*this);
  const int64_t nrows = static_cast<int64_t>(rows.size());
  const int64_t total = nrows + static_cast<int64_t>(servers.size());
  int64_t offset = 0;
  if (!TrimSpace(cursor).empty()) {
    // A cursor is the catalog fingerprint, a colon and an offset. The split is at the first colon,
    // so the fingerprint must not contain one. A cursor made under another fingerprint is refused,
    // because its offset could skip or repeat rows of the changed list.
    const size_t colon = cursor.find(':');
    if (colon == std::string_view::npos || cursor.substr(0, colon) != catalog.fingerprint) {
      return Error::New("list cursor expired because the capability catalog changed; restart without cursor");
    }
    const std::string num(cursor.substr(colon + 1));
    char* end = nullptr;
    errno = 0;
    const long long v = num.empty() ? 0 : std::strtoll(num.c_str(), &end, 10);
    // strtoll alone would accept leading blanks, stop silently at trailing text and clamp a number
    // that is too large. The checks on the first character, on end and on errno turn these into an
    // invalid cursor.
    const bool whole =
        !num.empty() && end && *end == '\0' && errno == 0 && !std::isspace(static_cast<unsigned char>(num[0]));
    // An offset equal to total is accepted and gives an empty last page.
    if (!whole || v < 0 || v > total) return Error::New("invalid list cursor; restart without cursor");
    offset = v;
  }
  if (limit == 0) limit = 50;
  const int64_t end = std::min(offset + limit, total);
  const std::string next = end < total ? catalog.fingerprint + ":" + std::to_string(end) : std::string();

  json::Writer w(modelJSON());
  w.BeginObject();
  w.Key("capabilities");
  // Null means there are no rows at all. A page that lies wholly in the server part still writes
  // an empty array.
  if (rows.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    // Both bounds are clamped to nrows, so the loop does nothing once the offset is past the last
    // row. contextualEntry runs only for the rows that are written.
    for (int64_t i = std::min(offset, nrows); i < std::min(end, nrows); ++i) {
      writeCapInfo(w, contextualEntry(ctx, *rows[static_cast<size_t>(i)]));
    }
    w.EndArray();
  }
  w.Key("catalog_version").String(catalog.fingerprint);
  w.Key("incomplete").Bool(catalog.incomplete);
  w.Key("next_cursor").String(next);
  w.Key("note").String(
      "This page contains at most limit entries across capabilities and MCP server summaries. Call action=inspect "
      "with capability_id=mcp-server:<name> to list one enabled server's tools without starting it, or action=call "
      "with a concrete capability_id to invoke a non-core tool, skill, MCP tool, or other catalog entry without "
      "changing the provider tool schema. " +
      std::string(kServerListNote));
  w.Key("servers").BeginArray();
  // Shifts the page bounds into server indexes. With 60 rows, offset 50 and end 65 become 0 and 5;
  // a page that ends within the rows gives 0 and 0 and writes no server.
  for (int64_t i = std::max<int64_t>(offset - nrows, 0); i < std::max<int64_t>(end - nrows, 0); ++i) {
    writeServerInfo(w, servers[i]);
  }
  w.EndArray();
  w.Key("snapshot_stale").Bool(catalog.stale);
  w.Key("truncated").Bool(!next.empty());
  w.EndObject();
  std::string out = w.Take();
  if (w.error()) return w.error();
  return out;
}

// Finds the entry by exact id after trimming, fills the common fields, then adds what its kind
// allows: a schema for tools and skills, a schema or directory for MCP entries. Later steps
// overwrite earlier keys on purpose. The size limit is applied once, at the end.
Result<std::string> UseCapabilityTool::inspect(const Context& ctx, std::string_view raw_id) const {
  const std::string id(TrimSpace(raw_id));
  Catalog catalog = parts_.catalog ? parts_.catalog() : Catalog{};
  const Entry* found = nullptr;
  for (const Entry& e : catalog.entries) {
    if (e.id == id) {
      found = &e;
      break;
    }
  }
  if (!found) return Errorf("unknown capability_id %q", id);
  const Entry e = contextualEntry(ctx, *found);
  inspectRecord r;
  r["id"] = str(e.id);
  r["kind"] = str(e.kind);
  r["name"] = str(e.name);
  r["description"] = str(e.description);
  r["status"] = str(e.status);
  r["read_only"] = boolean(e.read_only);
  r["auto_use"] = str(e.auto_use);
  r["requires"] = strings(e.requires_ids);
  r["profiles"] = strings(e.profiles);
  r["tool_name"] = str(e.tool_name);
  r["auto_start"] = boolean(e.auto_start);
  r["network_call"] = boolean(false);
  // Sets the schema and its fingerprint together from the same text, so the two cannot disagree.
  auto setSchema = [&](const std::string& schema) {
    r["input_schema"] = raw(schema);
    r["schema_fingerprint"] = str(tool::SchemaFingerprint(schema));
  };
  if (e.kind == kKindTool) {
    if (!e.failure_reason.empty()) r["unavailable_reason"] = str(e.failure_reason);
    if (std::shared_ptr<tool::Registry> reg = registry()) {
      // A tool that is not in the registry keeps its basic record, without a schema.
      if (tool::ToolPtr t = reg->Get(e.tool_name)) setSchema(t->Schema());
    }
  }
  if (HasPrefix(e.id, "skill:")) {
    if (std::optional<argumentContract> c = capabilityArgumentContract(e)) {
      setSchema(c->schema);
      r["call_example"] = raw(c->example);
    }
  }
  if (e.kind == kKindMCPServer || e.kind == kKindMCPTool) {
    // MCP decoration.
    const std::string server = !e.source.empty() ? e.source : e.connect_name;
    if (!server.empty()) {
      // For a server that is not enabled, the record gets only the reason; its local tools are
      // neither looked up nor counted in the audit.
      if (parts_.runtime && !parts_.runtime->serverEnabled(server)) {
        r["note"] = str(serverUnavailableReason(server));
      } else {
        auto [tools, source] = localMCPTools(server);
        r["source"] = str(source);
        int64_t bytes = 0;
        for (const plugin::CachedTool& t : tools) bytes += static_cast<int64_t>(t.Schema.str().size());
        recordMCPList(server, source, "inspect", 0, static_cast<int64_t>(tools.size()), bytes, false);
        if (e.kind == kKindMCPTool) {
          if (Result<mcpToolID> parsed = parseMCPCapabilityID(e.id); parsed.ok()) {
            plugin::CachedTool t;
            std::string tool_source;
            // The exact tool may come from a different source than the directory lookup above, so
            // source is replaced along with the description and read_only of the catalog entry.
            if (localMCPTool(server, parsed->tool, t, tool_source)) {
              r["source"] = str(tool_source);
              r["description"] = str(t.Description);
              r["read_only"] = boolean(t.ReadOnly);
              setSchema(t.Schema.str());
              r["call_example"] = raw(callExample(e.id));
            } else {
              r["note"] = str(
                  "Exact schema is not present in the shared-host or disk cache. Call the server capability once to "
                  "connect, then inspect this exact tool.");
            }
          }
        } else if (!tools.empty()) {
          inspectValue list;
          list.kind = inspectValue::kTools;
          list.tools = compactInspectToolList(server, tools);
          r["tools"] = std::move(list);
          r["note"] = str("Compact directory only. Inspect one mcp-tool capability_id to load its full input schema.");
        } else {
          r["note"] = str("Server not connected and no cached tool schema; call action=call on mcp-server:" + server +
                          " to connect after authorization.");
        }
      }
    }
  }
  return marshalBoundedInspect(std::move(r));
}

// Answers list, search and inspect at once and hands back a call that already holds its result.
// The last branch takes whatever is neither list nor search, so the caller must pass only these
// three actions. The audit is optional, hence the null checks.
Result<tool::ResolvedCall> UseCapabilityTool::resolveDiscovery(const Context& ctx, std::string_view action,
                                                               std::string_view id, const useCapabilityArgs& args,
                                                               tool::ResolvedCall call) const {
  Audit* audit = parts_.audit.get();
  std::string text;
  if (action == "list") {
    Result<std::string> page = listCapabilitiesPage(ctx, args.limit, args.cursor);
    if (!page.ok()) {
      // A failed page is recorded with the last flag true and gets no discovery record, since
      // there is no result size to report.
      if (audit) audit->RecordMCPProxy(true, false, true);
      return page.error();
    }
    if (audit) {
      audit->RecordMCPProxy(true, false, false);
      audit->RecordCapabilityDiscovery("list", 0, static_cast<int64_t>(page->size()), false);
    }
    text = std::move(*page);
  } else if (action == "search") {
    const std::string query(TrimSpace(args.query));
    if (query.empty()) return capabilityInputErrorf("query is required for action=search", {});
    TW_ASSIGN_OR_RETURN(auto found, searchCapabilities(ctx, query, args.limit));
    if (audit)
      audit->RecordCapabilityDiscovery("search", found.second, static_cast<int64_t>(found.first.size()), false);
    text = std::move(found.first);
  } else {
    if (id.empty()) return capabilityInputErrorf("capability_id is required for action=inspect", {});
    // Handled before the catalog lookup, because listCapabilitiesPage builds this row itself for
    // the current session and does not take it from the catalog.
    if (id == kToolResultCapability) {
      TW_ASSIGN_OR_RETURN(text, inspectSessionToolResult());
    } else {
      Result<std::string> record = inspect(ctx, id);
      if (!record.ok()) {
        if (audit) audit->RecordMCPProxy(true, false, true);
        return record.error();
      }
      if (audit) {
        audit->RecordMCPProxy(true, false, false);
        audit->RecordCapabilityDiscovery("inspect", 1, static_cast<int64_t>(record->size()), false);
      }
      text = std::move(*record);
    }
  }
  call.read_only = true;
  // The answer is already in call.result, so execution is skipped; read_only is set because
  // discovery changes nothing.
  call.skip_execute = true;
  call.result = std::move(text);
  return call;
}

}  // namespace tw::capability

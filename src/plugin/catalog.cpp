// The tool catalog of a Client: "tools/list" validated, normalised,
// fingerprinted and published as remote tools with a generation.

#include <algorithm>
#include <shared_mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "plugin/client.h"
#include "plugin/remote_tool.h"
#include "provider/schema.h"
#include "tool/validate.h"

namespace tw::plugin {

namespace {

// Carries one element of the reply from decodeTools to fetchToolCatalog. An absent visibility
// stays apart from an empty one here, although both later mean visible to the model and to Apps.
// csp is an ordered map, so its keys reach the fingerprint in the same order whatever order the
// server sent.
struct mcpTool {
  std::string name;
  std::string description;
  std::string inputSchema;   // raw JSON; empty when absent
  std::string outputSchema;  // raw JSON; empty when absent
  bool readOnlyHint = false;
  bool destructiveHint = false;
  std::optional<std::vector<std::string>> visibility;
  std::string resourceUri;
  std::map<std::string, std::vector<std::string>> csp;
};

// A missing member and one of another type both give "", so a malformed description does not fail
// the whole listing.
std::string str(const json::Value& o, std::string_view k) {
  auto v = o.Find(k);
  return v && v->IsString() ? std::string(v->AsString()) : std::string();
}
bool boolean(const json::Value& o, std::string_view k) {
  auto v = o.Find(k);
  return v && v->IsBool() && v->AsBool();
}

// A missing or null "tools" is a successful empty list, which listToolsRawSettled may ask for
// again. A wrong type for the reply, the list, an element or a name fails the whole decode; other
// members of a wrong type are ignored.
Result<std::vector<mcpTool>> decodeTools(std::string_view raw) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(raw));
  if (!v.IsObject()) return json::TypeMismatch(v, "object");
  std::vector<mcpTool> out;
  auto tools = v.Find("tools");
  if (!tools || tools->IsNull()) return out;
  if (!tools->IsArray()) return json::TypeMismatch(*tools, "array");
  for (const json::Value& t : tools->Elements()) {
    if (!t.IsObject()) return json::TypeMismatch(t, "object");
    mcpTool m;
    auto name = t.Find("name");
    // str would turn a number into "" and hide the type error, so it is refused here. A null or
    // absent name passes and is refused later as an empty name.
    if (name && !name->IsString() && !name->IsNull()) return json::TypeMismatch(*name, "string");
    m.name = str(t, "name");
    m.description = str(t, "description");
    // The source text is kept because canonicalisation and validation work on text. An explicit
    // null counts as absent.
    if (auto s = t.Find("inputSchema"); s && !s->IsNull()) m.inputSchema = std::string(s->Raw());
    if (auto s = t.Find("outputSchema"); s && !s->IsNull()) m.outputSchema = std::string(s->Raw());
    if (auto a = t.Find("annotations"); a && a->IsObject()) {
      m.readOnlyHint = boolean(*a, "readOnlyHint");
      m.destructiveHint = boolean(*a, "destructiveHint");
    }
    if (auto meta = t.Find("_meta"); meta && meta->IsObject()) {
      if (auto ui = meta->Find("ui"); ui && ui->IsObject()) {
        m.resourceUri = str(*ui, "resourceUri");
        if (auto vis = ui->Find("visibility"); vis && vis->IsArray()) {
          m.visibility.emplace();
          for (const json::Value& e : vis->Elements()) {
            if (e.IsString()) m.visibility->emplace_back(e.AsString());
          }
        }
        if (auto csp = ui->Find("csp"); csp && csp->IsObject()) {
          for (const auto& [k, list] : csp->Members()) {
            // Taking the reference creates the entry, so a key whose value is no array still
            // reaches the fingerprint, with an empty list.
            std::vector<std::string>& dst = m.csp[std::string(k)];
            if (list.IsArray()) {
              for (const json::Value& e : list.Elements()) {
                if (e.IsString()) dst.emplace_back(e.AsString());
              }
            }
          }
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string schemaValidationError(const Error& err) {
  std::string text(TrimSpace(err.Message()));
  std::u32string cps;
  // Cut to the first 512 code points.
  size_t i = 0, count = 0;
  while (i < text.size() && count < 512) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0x41 steps 1, 0xC3 steps 2 (0xC3 >> 5 is 6),
    // 0xE2 steps 3 and 0xF0 steps 4. A stray continuation byte steps 1, so the loop moves on
    // through malformed text too.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    ++count;
  }
  // A sequence cut off at the end of the text can carry i past its size; the text then counts as
  // complete and gets no dots.
  if (i < text.size()) text = text.substr(0, i) + "...";
  return "invalid input schema: " + text;
}

}  // namespace

Result<std::string> normalizeAndValidateToolSchema(std::string_view schema) {
  return provider::CanonicalizeAndValidateToolSchema(schema);
}

namespace {

// Makes {"y":1,"x":2} and {"x":2,"y":1} the same text, so reordered keys are no catalog change.
// Text without a canonical form comes back as it was; the caller must check it before placing it
// inside other JSON.
std::string canonicalizeCatalogJSON(std::string_view raw) {
  if (raw.empty()) return "";
  Result<std::string> c = json::Canonical(raw, json::CanonicalNumbers::kShortest);
  return c.ok() ? *c : std::string(raw);
}

// Keeps the order of the list: ["model","app"] and ["app","model"] give different fingerprints.
std::string quoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::AppendQuoted(out, list[i]);
  }
  return out + "]";
}

}  // namespace

uint64_t Client::catalogGeneration() const {
  std::shared_lock lock(toolsMu_);
  return catalogGeneration_;
}

Result<std::string> Client::listToolsRaw(const Context& ctx) {
  return call(ctx, "tools/list", "{}");
}

// Asks again while a server that declared tools lists none, for one that answers before its tools
// are registered. With the default delays of 50, 150 and 300 ms that is at most four listings; the
// last reply is returned even if empty.
Result<std::string> Client::listToolsRawSettled(const Context& ctx) {
  TW_ASSIGN_OR_RETURN(std::string raw, listToolsRaw(ctx));
  // A reply that does not decode is not empty: it is returned at once, and fetchToolCatalog
  // reports the error.
  auto empty = [&](const std::string& r) {
    Result<std::vector<mcpTool>> t = decodeTools(r);
    return t.ok() && t->empty();
  };
  if (!empty(raw) || !caps_.tools) return raw;
  for (Duration d : settle_delays_) {
    TW_TRY(SleepFor(ctx, d));
    TW_ASSIGN_OR_RETURN(raw, listToolsRaw(ctx));
    if (!empty(raw)) return raw;
  }
  return raw;
}

// Builds a complete snapshot without touching catalog_, so a failure leaves the published catalog
// in force. The snapshot's generation stays 0 until publishToolCatalog assigns one.
Result<toolCatalogSnapshot> Client::fetchToolCatalog(const Context& ctx, bool settled) {
  TW_ASSIGN_OR_RETURN(std::string raw, settled ? listToolsRawSettled(ctx) : listToolsRaw(ctx));
  Result<std::vector<mcpTool>> decoded = decodeTools(raw);
  if (!decoded.ok()) return Errorf("plugin %q: decode tools/list: %w", name_, decoded.error());
  const std::vector<mcpTool>& tools = *decoded;
  // All names are checked before any tool is built, so one bad name refuses the whole list. Raw
  // names must be unique because publishedToolMatches lets the first tool of a name decide.
  std::set<std::string> seen;
  for (const mcpTool& t : tools) {
    if (TrimSpace(t.name).empty())
      return Errorf("plugin %q: %w", name_, Error::New("tools/list returned an empty tool name"));
    if (!seen.insert(t.name).second)
      return Errorf("plugin %q: %w", name_, Errorf("tools/list returned duplicate tool name %q", t.name));
  }
  toolCatalogSnapshot snap;
  snap.listed = true;
  struct entry {
    std::string raw, json;
  };
  std::vector<entry> entries;
  std::vector<std::shared_ptr<remoteTool>> adapters, app_adapters;
  const bool apps = appsNegotiated();
  for (const mcpTool& t : tools) {
    Result<std::string> schema = normalizeAndValidateToolSchema(t.inputSchema);
    bool model_visible = true, app_visible = true;
    // ["app"] hides the tool from the model and ["model"] hides it from Apps. A list with neither
    // word hides it from both, while an absent or empty list shows it to both.
    if (t.visibility && !t.visibility->empty()) {
      model_visible = std::find(t.visibility->begin(), t.visibility->end(), "model") != t.visibility->end();
      app_visible = std::find(t.visibility->begin(), t.visibility->end(), "app") != t.visibility->end();
    }
    const bool app_callable = app_visible && apps;
    std::string visible = t.name;
    // With the prefix "gh_", the raw name "gh_search" is shown as "search"; rawName still keeps
    // the server's own name.
    if (!spec_.StripRawPrefix.empty() && HasPrefix(t.name, spec_.StripRawPrefix))
      visible = t.name.substr(spec_.StripRawPrefix.size());
    std::string schema_error = schema.ok() ? "" : schemaValidationError(schema.error());
    // A tool with a refused schema is still listed here with its error, although it gets no
    // adapter below.
    if (model_visible) snap.infos.push_back({t.name, t.description, t.readOnlyHint, t.destructiveHint, schema_error});
    // The fingerprint entry: everything that decides what a call may do,
    // the App's resource and its CSP included, and the description. The
    // entry less the description is the tool's identity to a call.
    const std::string names = "\"raw_name\":" + json::Quote(t.name) + ",\"visible_name\":" + json::Quote(visible);
    // Members are added in a fixed order and left out when unset, so an absent hint and a false
    // one give the same text.
    std::string rest;
    if (t.visibility && !t.visibility->empty()) rest += ",\"visibility\":" + quoteList(*t.visibility);
    if (schema.ok()) {
      if (!schema->empty()) rest += ",\"schema\":" + *schema;
      std::string out = canonicalizeCatalogJSON(t.outputSchema);
      // Output schema text that is not valid JSON goes in as a quoted string, which keeps the
      // entry itself well formed.
      if (!out.empty()) rest += ",\"output_schema\":" + (json::Valid(out) ? out : json::Quote(out));
    } else {
      // A refused schema is represented by its error, so a schema that becomes valid later changes
      // the fingerprint.
      rest += ",\"schema_error\":" + json::Quote(schema_error);
    }
    if (t.readOnlyHint) rest += ",\"read_only_hint\":true";
    if (t.destructiveHint) rest += ",\"destructive_hint\":true";
    if (!t.resourceUri.empty()) rest += ",\"ui_resource_uri\":" + json::Quote(t.resourceUri);
    if (!t.csp.empty()) {
      rest += ",\"ui_csp\":{";
      bool first = true;
      for (const auto& [k, v] : t.csp) {
        if (!first) rest += ',';
        first = false;
        json::AppendQuoted(rest, k);
        rest += ':' + quoteList(v);
      }
      rest += '}';
    }
    std::string e = "{" + names + ",\"description\":" + json::Quote(t.description) + rest + "}";
    if (schema.ok()) {
      remoteToolFields f;
      f.name = toolName(name_, visible);
      f.rawName = t.name;
      f.visibleName = visible;
      f.desc = t.description;
      f.schema = *schema;
      f.outputSchema = t.outputSchema;
      f.declaredReadOnly = f.readOnly = t.readOnlyHint;
      f.destructive = t.destructiveHint;
      if (t.visibility) f.visibility = *t.visibility;
      f.appCallable = app_callable;
      f.uiResourceURI = t.resourceUri;
      if (!t.csp.empty()) f.uiCSP = t.csp;
      f.callIdentity = "{" + names + rest + "}";
      // The tool gets a weak reference to the client: catalog_ owns the tools, so a strong one
      // would be a cycle that keeps both alive. A tool visible to the model and to Apps is one
      // object in both lists.
      auto rt = std::make_shared<remoteTool>(weak_from_this(), std::move(f));
      if (model_visible) adapters.push_back(rt);
      if (app_callable) app_adapters.push_back(rt);
    }
    entries.push_back({t.name, std::move(e)});
  }
  std::stable_sort(snap.infos.begin(), snap.infos.end(),
                   [](const ToolInfo& a, const ToolInfo& b) { return a.Name < b.Name; });
  // Sorting by raw name makes the fingerprint independent of the order in which the server lists
  // its tools.
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.raw < b.raw; });
  auto byName = [](const std::shared_ptr<remoteTool>& a, const std::shared_ptr<remoteTool>& b) {
    return a->Name() < b->Name();
  };
  std::stable_sort(adapters.begin(), adapters.end(), byName);
  std::stable_sort(app_adapters.begin(), app_adapters.end(), byName);
  // Hashes the entries as one JSON array; an empty catalog hashes "[]", so it has a fingerprint as
  // well.
  Sha256Hasher h;
  h.Update("[");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) h.Update(",");
    h.Update(entries[i].json);
  }
  h.Update("]");
  snap.fingerprint = h.Finish();
  snap.adapters.assign(adapters.begin(), adapters.end());
  snap.appAdapters.assign(app_adapters.begin(), app_adapters.end());
  return snap;
}

Result<std::pair<std::vector<tool::ToolPtr>, bool>> Client::publishToolCatalog(uint64_t revision,
                                                                               toolCatalogSnapshot snap) {
  // Held exclusively until publishedRevision_ is raised, so that other holders of this lock see
  // the catalog and its revision move together. It comes before toolsMu_ in the lock order.
  std::unique_lock dispatch(toolDispatchMu_);
  if (closed()) return Errorf("MCP server %q is closed", name_);
  std::vector<tool::ToolPtr> current;
  bool changed = false;
  {
    std::unique_lock lock(toolsMu_);
    // The first listing counts as a change even without tools, because listed is still false.
    changed = !catalog_.listed || catalog_.fingerprint != snap.fingerprint;
    if (changed) {
      // The fingerprints of the outgoing schemas must be taken before catalog_ is overwritten;
      // they name the cached argument schemas to drop.
      std::vector<std::string> old;
      for (const tool::ToolPtr& t : catalog_.adapters) {
        if (std::string s = t->Schema(); !s.empty()) old.push_back(tool::SchemaFingerprint(s));
      }
      snap.generation = ++catalogGeneration_;
      for (auto* list : {&snap.adapters, &snap.appAdapters}) {
        for (const tool::ToolPtr& t : *list) {
          // Not handed out yet: the generation is the last field set.
          auto* rt = const_cast<remoteTool*>(dynamic_cast<const remoteTool*>(t.get()));
          if (rt) rt->f_.generation = snap.generation;
        }
      }
      catalog_ = std::move(snap);
      tool::InvalidateArgumentSchemas(old);
    }
    // For an unchanged catalog these are the earlier tool objects, not those of snap, so callers
    // keep the same pointers and generation.
    current = catalog_.adapters;
  }
  // Raises the revision but does not lower it: publishing 3 after 5 leaves 5. A failed exchange
  // reloads seen, and the weak form may fail without cause, hence the loop.
  uint64_t seen = publishedRevision_.load();
  while (seen < revision && !publishedRevision_.compare_exchange_weak(seen, revision)) {
  }
  // Released first so that refresh_mu_ is not taken under the dispatch lock. Waiters are woken for
  // an unchanged catalog too, since its revision may have caught up.
  dispatch.unlock();
  {
    std::lock_guard lock(refresh_mu_);
    signalRefreshWaitersLocked();
  }
  return std::make_pair(std::move(current), changed);
}

bool Client::publishedToolMatches(const remoteTool& t) const {
  std::shared_lock lock(toolsMu_);
  for (const auto* list : {&catalog_.adapters, &catalog_.appAdapters}) {
    for (const tool::ToolPtr& p : *list) {
      const auto* rt = dynamic_cast<const remoteTool*>(p.get());
      // Compares identities without the description, so a reworded tool still matches. A raw name
      // in neither list is no match.
      if (rt && rt->f_.rawName == t.f_.rawName) return rt->f_.callIdentity == t.f_.callIdentity;
    }
  }
  return false;
}

// No value means nothing was published yet; an empty vector means the server was listed and has no
// model-visible tools.
std::optional<std::vector<tool::ToolPtr>> Client::cachedTools() const {
  std::shared_lock lock(toolsMu_);
  if (!catalog_.listed) return std::nullopt;
  return catalog_.adapters;
}

std::vector<ToolInfo> Client::toolInfos() const {
  std::shared_lock lock(toolsMu_);
  return catalog_.infos;
}

Result<std::vector<tool::ToolPtr>> Client::listTools(const Context& ctx) {
  if (auto cached = cachedTools()) return *cached;
  std::lock_guard fetch(toolListFetchMu_);
  // Another thread may have published while this one waited for the fetch lock; the second look
  // saves a repeated listing.
  if (auto cached = cachedTools()) return *cached;
  // Read before the request goes out. If it reads 2 and a notice makes it 3 during the listing, 2
  // is published and the catalog stays stale, so that notice is not lost.
  const uint64_t revision = noticeRevision_.load();
  TW_ASSIGN_OR_RETURN(toolCatalogSnapshot snap, fetchToolCatalog(ctx, true));
  TW_ASSIGN_OR_RETURN(auto published, publishToolCatalog(revision, std::move(snap)));
  return std::move(published.first);
}

// Skips the cache and the settling delays: an empty reply is taken at once as the new catalog.
// revision is the notice count the caller wants marked as applied.
Result<std::pair<std::vector<tool::ToolPtr>, bool>> Client::refreshTools(const Context& ctx, uint64_t revision) {
  std::lock_guard fetch(toolListFetchMu_);
  TW_ASSIGN_OR_RETURN(toolCatalogSnapshot snap, fetchToolCatalog(ctx, false));
  return publishToolCatalog(revision, std::move(snap));
}

}  // namespace tw::plugin

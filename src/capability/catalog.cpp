/*
 * Builds one sorted list, free of duplicates, of the tools, skills and MCP servers a session
 * knows, each with a status, and a short fingerprint of that list. BuildCatalog gathers entries
 * from the registered tools, the skills and the configured servers, in that order, keeps the
 * best-ranked one for each identifier, sorts them and hashes the result. LoadCachedToolsForSpecs
 * produces the cached tools and freshness flags in the form the server step reads. The finished
 * catalog is searched by identifier, which is also how requirements are checked for readiness.
 */
#include "capability/catalog.h"

#include <algorithm>
#include <unordered_map>

#include "base/crypto.h"
#include "base/icu_library.h"
#include "base/strings.h"
#include "config/config.h"
#include "plugin/schema_cache.h"
#include "plugin/spec.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace tw::capability {

namespace {

// A null set counts as an empty one, so optional inputs can be left out.
bool hasName(const NameSet* set, std::string_view name) {
  return set && set->find(name) != set->end();
}

// An empty result means no failure, so a name recorded with an empty reason is treated as not
// failed.
std::string failureOf(const FailureMap* failures, std::string_view name) {
  if (!failures) return {};
  auto it = failures->find(name);
  return it == failures->end() ? std::string() : it->second;
}

// The pointer aims into the caller's map and is good only while that element exists. Null means
// the name is absent; a known name without tools gives an empty vector.
const std::vector<plugin::CachedTool>* toolsOf(const CachedTools* map, std::string_view name) {
  if (!map) return nullptr;
  auto it = map->find(name);
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace

namespace {

// Lower case by the full case mapping of the root locale (never the
// process's locale): "\u0130" becomes "i" and a combining dot, a word-final
// "\u03a3" becomes "\u03c2". Those two are the only places where the full
// mapping differs from the simple one, so only text holding one of them
// goes through ICU (loaded on first use); the rest takes the simple mapping,
// which keeps bytes that are not UTF-8 as they are.
std::string fullLower(std::string_view s) {
  if (!Contains(s, "\xC4\xB0") && !Contains(s, "\xCE\xA3")) return ToLower(s);
  // Keeps the int32_t lengths below in range: for 2^26 units the tripled output buffer is about
  // 201 million, well under the limit.
  if (s.size() > (1u << 26)) return ToLower(s);
  const IcuLibrary& icu = Icu();
  const auto len = static_cast<int32_t>(s.size());
  // UTF-8 never takes fewer bytes than UTF-16 takes units.
  std::u16string wide(s.size(), u'\0');
  int32_t wide_len = 0;
  UErrorCode err = U_ZERO_ERROR;
  // Malformed bytes turn into U+FFFD on this path, whereas the simple mapping keeps them.
  icu.strFromUTF8WithSub(wide.data(), len, &wide_len, s.data(), len, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return ToLower(s);
  std::u16string lower(static_cast<size_t>(wide_len) + 16, u'\0');
  err = U_ZERO_ERROR;
  int32_t lower_len = icu.strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len, "", &err);
  // Lower-casing can lengthen text, as U+0130 becomes two units, which is why the buffer has 16
  // spare ones. When they don't suffice, ICU returns the length it needs, so a single retry at
  // that size is enough.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<size_t>(lower_len), u'\0');
    // ICU calls return at once when handed a failing code, so it must be cleared before the retry.
    err = U_ZERO_ERROR;
    lower_len = icu.strToLower(lower.data(), lower_len, wide.data(), wide_len, "", &err);
  }
  if (U_FAILURE(err)) return ToLower(s);
  // One UTF-16 unit never takes more than three UTF-8 bytes.
  std::string out(static_cast<size_t>(lower_len) * 3, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  icu.strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len, &err);
  if (U_FAILURE(err)) return ToLower(s);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

}  // namespace

std::string normalize(std::string_view s) {
  return fullLower(TrimSpace(s));
}

// Keeps first-seen order and compares by case after trimming: {" a", "a", "", "B", "b"} gives
// {"a", "B", "b"}.
std::vector<std::string> cleanList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& raw : in) {
    std::string v(TrimSpace(raw));
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Lower-cases before comparing, so " Delivery " and "delivery" become one. Unknown profiles are
// dropped, which can leave the list empty.
std::vector<std::string> normalizeProfiles(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& raw : in) {
    std::string v = ToLower(TrimSpace(raw));
    if (v != "balanced" && v != "delivery" && v != "economy") continue;
    if (std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Empty stands for both a missing and an unknown value; SkillEntries then picks a default.
std::string normalizeAutoUse(std::string_view v) {
  std::string n = ToLower(TrimSpace(v));
  if (n == kAutoUsePrefer || n == kAutoUseRequire || n == kAutoUseSuggest || n == kAutoUseOff) return n;
  return {};
}

// Decides which entry BuildCatalog keeps when two share an identifier. Disabled isn't listed and
// so ranks 0, below even failed.
int rankStatus(std::string_view status) {
  if (status == kStatusReady) return 4;
  if (status == kStatusConfigured) return 3;
  if (status == kStatusStale) return 2;
  if (status == kStatusFailed) return 1;
  return 0;
}

std::vector<Entry> ToolEntries(const std::vector<tool::ContractEntry>& tools, const MCPToolNames* mcp_names) {
  std::vector<Entry> out;
  out.reserve(tools.size());
  for (const tool::ContractEntry& t : tools) {
    Entry e;
    e.id = "tool:" + t.name;
    e.kind = std::string(kKindTool);
    e.name = t.name;
    e.description = std::string(TrimSpace(t.description));
    e.read_only = t.read_only;
    e.tool_name = t.name;
    e.status = std::string(kStatusReady);
    tool::MCPNameParts parts;
    // A mapped name wins over splitting the registered one, but only if its server and tool are
    // both non-blank. Without a map the iterator is a mere placeholder: the pointer is tested
    // first, so it is neither compared nor dereferenced.
    if (auto it = mcp_names ? mcp_names->find(t.name) : MCPToolNames::const_iterator();
        mcp_names && it != mcp_names->end() && !TrimSpace(it->second.server).empty() &&
        !TrimSpace(it->second.tool).empty()) {
      parts = {std::string(TrimSpace(it->second.server)), std::string(TrimSpace(it->second.tool)), true};
    } else {
      parts = tool::SplitMCPName(t.name);
    }
    if (parts.ok) {
      // MCPServerEntries builds identifiers in the same form, so one tool known from both sources
      // meets itself in BuildCatalog. tool_name keeps the registered name.
      e.id = "mcp-tool:" + parts.server + "/" + parts.tool;
      e.kind = std::string(kKindMCPTool);
      e.name = parts.server + "/" + parts.tool;
      e.source = parts.server;
      e.connect_name = parts.server;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Entry> SkillEntries(const std::vector<skill::Skill>& skills,
                                const std::vector<tool::ContractEntry>& tools) {
  // Skills are ready only when one of these tools is registered; otherwise they are just
  // configured and name "skills" as the source to connect.
  bool skill_tools = std::any_of(tools.begin(), tools.end(), [](const tool::ContractEntry& t) {
    return t.name == "run_skill" || t.name == "read_skill" || t.name == "read_only_skill";
  });
  std::vector<Entry> out;
  out.reserve(skills.size());
  for (const skill::Skill& s : skills) {
    Entry e;
    e.id = "skill:" + s.Name;
    e.kind = std::string(kKindSkill);
    e.name = s.Name;
    e.description = s.Description;
    e.source = s.Scope;
    e.status = std::string(skill_tools ? kStatusReady : kStatusConfigured);
    if (!skill_tools) e.connect_source = "skills";
    e.cost = std::string(TrimSpace(s.Cost));
    e.auto_use = normalizeAutoUse(s.AutoUse);
    // Without a valid policy of its own, a skill with triggers gets prefer and one without gets
    // suggest. An explicit off is not empty and stays.
    if (e.auto_use.empty()) e.auto_use = std::string(s.Triggers.empty() ? kAutoUseSuggest : kAutoUsePrefer);
    e.triggers = cleanList(s.Triggers);
    e.negative_triggers = cleanList(s.NegativeTriggers);
    e.requires_ids = cleanList(s.Requires);
    e.profiles = cleanList(s.Profiles);
    e.needs_fresh_data = s.NeedsFreshData;
    e.tool_name = "run_skill";
    e.skill_run_as = s.RunAs;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Entry> SkillEntriesForCatalog(const std::vector<skill::Skill>& skills,
                                          const std::vector<tool::ContractEntry>& tools) {
  std::vector<Entry> out = SkillEntries(skills, tools);
  // SkillEntries makes one entry per skill in the same order, so equal indices belong together.
  // Profiles are narrowed here to the known three.
  for (size_t i = 0; i < out.size() && i < skills.size(); ++i) {
    out[i].requires_ids = cleanList(skills[i].Requires);
    out[i].profiles = normalizeProfiles(skills[i].Profiles);
  }
  return out;
}

// Emits each server's own entry followed by those of its tools, all under one status that is
// settled first.
std::vector<Entry> MCPServerEntries(const CatalogInputs& in) {
  std::vector<Entry> out;
  if (!in.servers) return out;
  // At most one entry per server and one per tool it lists: an entry is a
  // few hundred bytes, and a large session has a thousand of them.
  size_t most = in.servers->size();
  for (const auto* map : {in.cached, in.live}) {
    if (!map) continue;
    for (const auto& [name, tools] : *map) most += tools.size();
  }
  out.reserve(most);
  NameSet seen;
  for (const config::PluginEntry& server : *in.servers) {
    std::string name(TrimSpace(server.name));
    // The first server with a given trimmed name wins; later ones add nothing.
    if (name.empty() || !seen.insert(name).second) continue;
    const std::vector<plugin::CachedTool>* cached = toolsOf(in.cached, name);
    std::string failure = failureOf(in.failures, name);
    std::string status;
    // The order of these tests is the precedence: disabled beats a failure, and a failure beats a
    // live connection. A disabled server with a recorded failure still carries its failure_reason
    // below.
    if (hasName(in.disabled, name)) {
      status = std::string(kStatusDisabled);
    } else if (!failure.empty()) {
      status = std::string(kStatusFailed);
    } else if (hasName(in.connected, name)) {
      status = std::string(kStatusReady);
    } else if (in.fresh && cached && !cached->empty() && [&] {
                 // A server absent from the map counts as not fresh, just like one marked false.
                 // Without a map, or without cached tools, the status falls through to configured.
                 auto it = in.fresh->find(name);
                 return it == in.fresh->end() || !it->second;
               }()) {
      status = std::string(kStatusStale);
    } else {
      status = std::string(kStatusConfigured);
    }
    bool auto_start = server.auto_start.value_or(true);

    Entry se;
    se.id = "mcp-server:" + name;
    se.kind = std::string(kKindMCPServer);
    se.name = name;
    se.description = "MCP server " + name;
    se.source = name;
    se.status = status;
    se.connect_source = "mcp";
    se.connect_name = name;
    se.auto_start = auto_start;
    if (!failure.empty()) se.failure_reason = failure;
    out.push_back(std::move(se));

    bool ready = status == kStatusReady;
    const std::vector<plugin::CachedTool>* list = nullptr;
    // A ready server is described by its live list alone: if that is missing or empty, the cache
    // does not stand in and only the server entry remains. With any other status, disabled and
    // failed included, the cached tools are listed.
    if (ready) {
      const std::vector<plugin::CachedTool>* live = toolsOf(in.live, name);
      if (live && !live->empty()) list = live;
    } else {
      list = cached;
    }
    if (!list) continue;
    NameSet registered;
    // Registered tools of a ready server already have entries from ToolEntries, so their names are
    // collected here to be skipped below. For other servers such overlaps are settled by rank in
    // BuildCatalog.
    if (ready && in.tools) {
      std::string prefix = plugin::ToolPrefix(name);
      for (const tool::ContractEntry& t : *in.tools) {
        if (HasPrefix(t.name, prefix)) registered.insert(t.name);
      }
    }
    for (const plugin::CachedTool& t : *list) {
      std::string tool_name(TrimSpace(t.Name));
      if (tool_name.empty() || !t.ToolIsModelVisible()) continue;
      std::string model_name = plugin::ModelToolName(name, tool_name);
      if (ready && registered.count(model_name)) continue;
      Entry te;
      te.id = "mcp-tool:" + name + "/" + tool_name;
      te.kind = std::string(kKindMCPTool);
      te.name = name + "/" + tool_name;
      te.description = std::string(TrimSpace(t.Description));
      te.source = name;
      te.status = status;
      te.read_only = t.ReadOnly;
      te.destructive = t.Destructive;
      te.tool_name = std::move(model_name);
      te.connect_source = "mcp";
      te.connect_name = name;
      te.auto_start = auto_start;
      out.push_back(std::move(te));
    }
  }
  return out;
}

// Depends on the order of the entries, so BuildCatalog sorts before calling it. Only the fields
// written below count: a change to triggers, cost or failure_reason leaves the fingerprint as it
// was.
std::string catalogFingerprint(const std::vector<Entry>& entries) {
  Sha256Hasher h;
  for (const Entry& e : entries) {
    std::string line;
    line.reserve(e.id.size() + e.name.size() + e.description.size() + 48);
    for (const std::string* part : {&e.id, &e.kind, &e.status, &e.auto_use, &e.name, &e.description}) {
      line += *part;
      line += '|';
    }
    line += e.read_only ? "true" : "false";
    line += '|';
    line += e.skill_run_as;
    line += '\n';
    h.Update(line);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest = h.Finish();
  std::string out;
  // Eight digest bytes give 16 hex digits. The unsigned cast keeps bytes of 0x80 and above from
  // indexing with a negative number: 0xA5 gives "a5".
  for (size_t i = 0; i < 8 && i < digest.size(); ++i) {
    auto b = static_cast<unsigned char>(digest[i]);
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

Catalog BuildCatalog(const CatalogInputs& in) {
  // Entries are large (a dozen strings each) and a session holds a thousand:
  // each is moved into place once, never through growing vectors, and the
  // order is found on indices rather than by swapping entries.
  std::vector<Entry> all;
  if (in.tools) {
    all = ToolEntries(*in.tools, in.mcp_names);
    for (Entry& e : all) {
      // ToolEntries marks everything ready, so the server's state must be laid over that before
      // duplicates are compared; otherwise a disabled server's tool would win with rank 4.
      if (e.kind != kKindMCPTool) continue;
      if (hasName(in.disabled, e.source)) {
        e.status = std::string(kStatusDisabled);
      } else if (std::string f = failureOf(in.failures, e.source); !f.empty()) {
        e.status = std::string(kStatusFailed);
        e.failure_reason = std::move(f);
      }
    }
  }
  static const std::vector<tool::ContractEntry> kNoTools;
  std::vector<Entry> skills;
  if (in.skills) skills = SkillEntriesForCatalog(*in.skills, in.tools ? *in.tools : kNoTools);
  std::vector<Entry> servers = MCPServerEntries(in);
  all.reserve(all.size() + skills.size() + servers.size());
  std::move(skills.begin(), skills.end(), std::back_inserter(all));
  std::move(servers.begin(), servers.end(), std::back_inserter(all));

  // The entry kept for each identifier: the first, unless a later one has
  // a better status.
  std::vector<size_t> kept;
  kept.reserve(all.size());
  // The keys are views into the id strings held in all, so no entry may be moved or added while
  // the map is in use; they are moved out only after the sort.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // The map stores a position in kept, so a better entry can replace an index in place: for x
    // configured, y ready, x ready, kept goes from {0, 1} to {2, 1}. On equal rank the earlier
    // entry stays.
    auto [it, added] = index.try_emplace(all[i].id, kept.size());
    if (added) {
      kept.push_back(i);
    } else if (rankStatus(all[i].status) > rankStatus(all[kept[it->second]].status)) {
      kept[it->second] = i;
    }
  }
  // Identifiers are unique now, so the order is total.
  std::sort(kept.begin(), kept.end(), [&](size_t a, size_t b) {
    if (all[a].kind != all[b].kind) return all[a].kind < all[b].kind;
    return all[a].id < all[b].id;
  });
  Catalog c;
  c.entries.reserve(kept.size());
  for (size_t i : kept) c.entries.push_back(std::move(all[i]));
  c.fingerprint = catalogFingerprint(c.entries);
  c.incomplete = in.incomplete;
  c.stale = in.stale;
  return c;
}

// Servers with a blank name or nothing cached are absent from both maps, and a repeated name
// overwrites the earlier result if its own cache holds tools.
std::pair<CachedTools, FreshMap> LoadCachedToolsForSpecs(const std::vector<plugin::Spec>& specs,
                                                         std::string_view profile) {
  std::string p(profile);
  // Any other profile, an empty one included, falls back to core-v1.
  if (p != "interactive-v1" && p != "desktop-apps-2026-01-26-v1") p = "core-v1";
  CachedTools cached;
  FreshMap fresh;
  for (const plugin::Spec& spec : specs) {
    std::string name(TrimSpace(spec.Name));
    if (name.empty()) continue;
    // This branch also accepts a schema whose key no longer matches and marks it not fresh, which
    // is how MCPServerEntries comes to report stale. The other branch marks what it finds as
    // fresh.
    if (p == "core-v1") {
      plugin::CachedSchemaAny any = plugin::LoadCachedSchemaAny(name, plugin::SchemaCacheKey(spec));
      if (!any.found || any.schema.Tools.empty()) continue;
      cached[name] = std::move(any.schema.Tools);
      fresh[name] = any.keyMatches;
    } else {
      std::optional<plugin::CachedSchema> s = plugin::LoadCachedSchemaForSpecProfile(plugin::HostProfile(p), spec);
      if (!s || s->Tools.empty()) continue;
      cached[name] = std::move(s->Tools);
      fresh[name] = true;
    }
  }
  return {std::move(cached), std::move(fresh)};
}

// Scans linearly, ignoring outer blanks but not case. The pointer aims into entries, so it ends
// with the catalog or with a change to that vector.
const Entry* Catalog::Lookup(std::string_view id) const {
  std::string_view want = TrimSpace(id);
  for (const Entry& e : entries) {
    if (e.id == want) return &e;
  }
  return nullptr;
}

// An identifier that is unknown and one that is merely not ready are both reported missing,
// trimmed and in input order, repeats included. Blank ones are skipped, so an empty list counts as
// ready.
std::pair<bool, std::vector<std::string>> Catalog::RequiresReady(const std::vector<std::string>& ids) const {
  std::vector<std::string> missing;
  for (const std::string& raw : ids) {
    std::string_view id = TrimSpace(raw);
    if (id.empty()) continue;
    const Entry* e = Lookup(id);
    if (!e || e->status != kStatusReady) missing.emplace_back(id);
  }
  // Braced initialisers are evaluated left to right, so emptiness is tested before the vector is
  // moved.
  return {missing.empty(), std::move(missing)};
}

}  // namespace tw::capability

/*
 * Gathers contributions from the contributors and turns them into a read-only snapshot of one
 * generation together with a runtime set. Build runs in fixed stages: collect, trim the IDs,
 * validate, resolve duplicates, assemble, activate. A stage that fails ends the build, so later
 * stages rely on the checks before them. The two snapshot methods derive a new generation by
 * copying and leave the snapshot they are called on unchanged.
 */
#include "extension/builder.h"

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "extension/protocol/methods.h"
#include "provider/schema.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::extension {

using contrib::Contribution;
using contrib::ContributionSource;

namespace {

// The three hashes: the prompt's, the schema list's (its compact JSON; []
// when empty) and the cache hash over the compact JSON of
// {"systemPrompt":<prompt>,"toolSchemas":<list>}. The list is written once
// and spliced into the second text. A text that cannot be written is
// hashed as zero bytes.
struct cacheShape {
  std::string system_hash;
  std::string tools_hash;
  std::string cache_hash;
};

cacheShape computeCacheShape(const std::string& prompt, const std::vector<provider::ToolSchema>& schemas) {
  cacheShape out;
  out.system_hash = Sha256Hex(prompt);
  Result<std::string> tools = json::Marshal(schemas);
  out.tools_hash = Sha256Hex(tools.ok() ? std::string_view(*tools) : std::string_view());
  if (!tools.ok()) {
    out.cache_hash = Sha256Hex("");
    return out;
  }
  std::string input = "{\"systemPrompt\":";
  // The fixed text still to come takes 18 bytes (15 for the toolSchemas key with its punctuation,
  // two quotes, one brace), so 32 leaves 14 spare for escapes; beyond that the string just grows.
  input.reserve(input.size() + prompt.size() + tools->size() + 32);
  json::AppendQuoted(input, prompt);
  input.append(",\"toolSchemas\":").append(*tools).append("}");
  out.cache_hash = Sha256Hex(input);
  return out;
}

bool knownInterceptorPoint(std::string_view point) {
  // Built once, on the first call; std::less<> lets a string_view be looked up without making a
  // string.
  static const std::set<std::string, std::less<>> points = [] {
    std::vector<std::string> all = protocol::InterceptEvents();
    return std::set<std::string, std::less<>>(all.begin(), all.end());
  }();
  return points.contains(point);
}

bool hasBlank(std::string_view s) {
  return s.find_first_of(" \t\n") != std::string_view::npos;
}

// Tries the three payload forms in turn and passes each schema through CanonicalizeSchema, so
// sorting and hashing see one form whichever way the tool was contributed. In Build the empty
// result cannot occur, because validate refuses a tool without a schema.
std::optional<provider::ToolSchema> toolSchemaOf(const contrib::Payload& p) {
  if (const tool::ContractEntry* e = p.Get<tool::ContractEntry>()) {
    provider::ToolSchema s;
    s.name = e->name;
    s.description = e->description;
    s.parameters = json::RawMessage(provider::CanonicalizeSchema(e->schema));
    return s;
  }
  if (const provider::ToolSchema* ts = p.Get<provider::ToolSchema>()) {
    provider::ToolSchema s = *ts;
    s.parameters = json::RawMessage(provider::CanonicalizeSchema(ts->parameters.str()));
    return s;
  }
  if (const tool::Tool* t = p.AsTool()) {
    provider::ToolSchema s;
    s.name = t->Name();
    s.description = t->Description();
    s.parameters = json::RawMessage(provider::CanonicalizeSchema(t->Schema()));
    return s;
  }
  return std::nullopt;
}

// Whether toolSchemaOf finds a schema, without deriving it.
bool hasToolSchema(const contrib::Payload& p) {
  return p.Get<tool::ContractEntry>() || p.Get<provider::ToolSchema>() || p.AsTool();
}

// The hashes cover the list in its order, so that order must come from the content and not from
// the order in which contributors were added. Description and then parameters decide between equal
// names.
void normalizeSchemas(std::vector<provider::ToolSchema>& list) {
  std::stable_sort(list.begin(), list.end(), [](const provider::ToolSchema& a, const provider::ToolSchema& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.description != b.description) return a.description < b.description;
    return a.parameters.str() < b.parameters.str();
  });
}

// Collects the faults of the whole list instead of stopping at the first, so one contribution can
// yield several: a tool named Read File fails both the whitespace and the lowercase check. An
// unknown kind or an empty ID ends the checks for that contribution, as the rest depend on both.
std::vector<ValidationError> validate(const std::vector<Contribution>& list) {
  std::vector<ValidationError> errs;
  for (const Contribution& c : list) {
    auto fail = [&](std::string reason) { errs.push_back(ValidationError{c.kind, c.id, std::move(reason)}); };
    if (!contrib::KnownKind(c.kind)) {
      fail("unknown kind");
      continue;
    }
    if (c.id.empty()) {
      fail("empty ID");
      continue;
    }
    if (hasBlank(c.id)) fail("ID contains whitespace");
    if (!contrib::KnownScope(c.source.scope)) fail(Sprintf("unknown scope %q", c.source.scope));
    if (c.kind == contrib::kKindTool) {
      if (ToLower(c.id) != c.id) fail("tool IDs must be lowercase");
      // The prefix and the metadata are tied one way only: a payload with MCP metadata needs the
      // prefix, but a prefixed name needs no metadata, just a well-formed shape.
      if (HasPrefix(c.id, "mcp__")) {
        if (!tool::SplitMCPName(c.id).ok) fail("malformed MCP tool name, want mcp__<server>__<tool>");
      } else if (c.payload.AsMCPMetadata()) {
        fail("MCP tool IDs must start with mcp__");
      }
      if (!hasToolSchema(c.payload)) fail("payload must be tool.Tool, tool.ContractEntry, or provider.ToolSchema");
    } else if (c.kind == contrib::kKindProvider) {
      if (!contrib::IsProviderRef(c.id)) fail("provider ID must be a <name>/<model> ref");
    } else if (c.kind == contrib::kKindInterceptor) {
      if (!knownInterceptorPoint(c.id)) fail("unknown interceptor point");
      if (Error p = contrib::ValidatePriority(c.priority)) fail(p.Message());
    }
  }
  return errs;
}

struct resolved {
  std::vector<Contribution> winners;
  std::map<contrib::Slot, ContributionSource> claims;
  std::vector<contrib::ConflictError> kept;
};

// Groups the list by kind and ID, picks one winner for each group of a non-additive kind, then
// registers slot claims. Errors are gathered so that the caller gets the conflicts together.
Result<resolved> resolve(const std::vector<Contribution>& list, ConflictPolicy policy) {
  std::vector<std::vector<const Contribution*>> groups;
  // The keys and the group pointers refer into list, so it must stay unchanged while they are in
  // use.
  std::map<std::pair<std::string_view, std::string_view>, size_t> index;
  for (const Contribution& c : list) {
    auto [it, inserted] = index.try_emplace({c.kind, c.id}, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(&c);
  }
  resolved out;
  std::vector<Error> errs;
  for (const std::vector<const Contribution*>& group : groups) {
    if (contrib::AdditiveKind(group.front()->kind)) {
      for (const Contribution* c : group) out.winners.push_back(*c);
      continue;
    }
    int top = -1;
    for (const Contribution* c : group) top = std::max(top, contrib::TierRank(c->source.scope));
    // Only the highest tier competes, and there the lowest order wins: with ranks 1, 3, 3 and
    // orders 0, 4, 2 the third is chosen. Order restarts at 0 for each contributor, so ties
    // happen; the strict comparison then keeps the one earlier in the list.
    const Contribution* winner = nullptr;
    for (const Contribution* c : group) {
      if (contrib::TierRank(c->source.scope) != top) continue;
      if (!winner || c->order < winner->order) winner = c;
    }
    std::vector<ContributionSource> sources = contrib::ConflictingSources(group);
    if (sources.size() < 2) {
      out.winners.push_back(*winner);
      continue;
    }
    contrib::ConflictError conflict{winner->kind, winner->id, std::move(sources)};
    if (policy == ConflictPolicy::kWarn) {
      out.winners.push_back(*winner);
      out.kept.push_back(std::move(conflict));
    } else {
      errs.push_back(conflict.ToError());
    }
  }
  // Claims are taken from the whole list, not from the winners alone, and a refused claim is an
  // error whatever the policy is.
  contrib::ReplaceClaims claims;
  for (const Contribution& c : list) {
    const contrib::SlotClaimer* claimer = c.payload.AsSlotClaimer();
    if (!claimer) continue;
    for (const contrib::Slot& slot : claimer->ReplacementSlots()) {
      if (Error e = claims.Claim(slot, c.source)) errs.push_back(e);
    }
  }
  if (!errs.empty()) return Join(std::move(errs));
  out.claims = claims.Claims();
  return out;
}

std::map<std::string, std::vector<Contribution>> chainOf(const contrib::Catalog& catalog) {
  std::map<std::string, std::vector<Contribution>> chain;
  for (Contribution& c : catalog.ByKind(contrib::kKindInterceptor)) chain[c.id].push_back(std::move(c));
  for (auto& [point, list] : chain) list = contrib::SortInterceptors(list);
  return chain;
}

}  // namespace

std::string ValidationError::Text() const {
  if (id.empty()) return "extension: invalid " + kind + " contribution: " + reason;
  return "extension: invalid " + kind + " " + Quote(id) + ": " + reason;
}

// Checks letter case and MCP shape only; an empty ID or one with spaces passes here and is caught
// by validate instead.
bool ValidToolID(std::string_view id) {
  if (ToLower(id) != id) return false;
  return !HasPrefix(id, "mcp__") || tool::SplitMCPName(id).ok;
}

// ---------------------------------------------------------------------------

Builder& Builder::AddContributor(std::shared_ptr<contrib::Contributor> c) {
  contributors_.push_back(std::move(c));
  return *this;
}

Builder& Builder::WithGeneration(uint64_t generation) {
  generation_ = generation;
  return *this;
}

Builder& Builder::WithSystemPrompt(std::string prompt) {
  system_prompt_ = std::move(prompt);
  return *this;
}

Builder& Builder::WithActivator(Activator activator) {
  activator_ = std::move(activator);
  return *this;
}

Builder& Builder::WithConflictPolicy(ConflictPolicy policy) {
  policy_ = policy;
  return *this;
}

Result<BuildResult> Builder::Build(const Context& ctx) const {
  // Discover.
  std::vector<Contribution> input;
  for (const std::shared_ptr<contrib::Contributor>& contributor : contributors_) {
    const std::string name = contributor->Name();
    Result<std::vector<Contribution>> got = contributor->Contribute(ctx);
    if (!got.ok()) return Errorf("extension: contributor %q: %w", name, got.error());
    int64_t order = 0;
    for (Contribution& c : *got) {
      c.order = order++;
      if (c.source.origin.empty()) c.source.origin = name;
      input.push_back(std::move(c));
    }
  }
  // Parse.
  for (Contribution& c : input) {
    // Trimming has to come before validating and grouping; an ID with spaces at its ends would
    // otherwise be refused for whitespace.
    std::string_view trimmed = TrimSpace(c.id);
    if (trimmed.size() != c.id.size()) c.id = std::string(trimmed);
  }
  // Validate.
  if (std::vector<ValidationError> invalid = validate(input); !invalid.empty()) {
    std::vector<Error> errs;
    errs.reserve(invalid.size());
    for (const ValidationError& v : invalid) errs.push_back(Error::Typed(v, v.Text()));
    return Join(std::move(errs));
  }
  // Resolve.
  TW_ASSIGN_OR_RETURN(resolved r, resolve(input, policy_));
  // Assemble.
  auto catalog = std::make_shared<contrib::Catalog>();
  catalog->Add(r.winners);
  auto snap = std::make_shared<RuntimeSnapshot>();
  snap->generation_ = generation_;
  snap->system_prompt_ = system_prompt_;
  // The catalog's order of the tools needs no sort here: normalizing
  // orders the schemas by their whole content.
  for (const Contribution& c : r.winners) {
    if (c.kind != contrib::kKindTool) continue;
    if (std::optional<provider::ToolSchema> s = toolSchemaOf(c.payload)) snap->tool_schemas_.push_back(std::move(*s));
  }
  // Must run before computeCacheShape, which hashes the list as it stands.
  normalizeSchemas(snap->tool_schemas_);
  snap->chain_ = chainOf(*catalog);
  snap->replacements_ = std::move(r.claims);
  for (const contrib::ConflictError& c : r.kept) snap->diagnostics_.push_back(c.Text());
  cacheShape shape = computeCacheShape(system_prompt_, snap->tool_schemas_);
  snap->system_hash_ = std::move(shape.system_hash);
  snap->tools_hash_ = std::move(shape.tools_hash);
  snap->cache_hash_ = std::move(shape.cache_hash);
  // Freeze comes after the last Add and before the catalog is shared through the snapshot.
  catalog->Freeze();
  snap->catalog_ = std::move(catalog);
  std::shared_ptr<const RuntimeSnapshot> snapshot = std::move(snap);
  // Activate.
  std::shared_ptr<RuntimeSet> set;
  if (activator_) {
    Result<std::shared_ptr<RuntimeSet>> activated = activator_(ctx, snapshot);
    if (!activated.ok()) {
      return Errorf("extension: activate generation %d: %w", snapshot->Generation(), activated.error());
    }
    set = std::move(*activated);
  }
  // Covers both a missing activator and one that succeeds with a null set.
  if (!set) set = NewRuntimeSet(snapshot->Generation());
  return BuildResult{std::move(snapshot), std::move(set)};
}

// ---------------------------------------------------------------------------

std::shared_ptr<const RuntimeSnapshot> RuntimeSnapshot::WithGeneration(uint64_t generation) const {
  // The catalog is held by pointer, so the copy shares it with this snapshot; the hashes carry
  // over unchanged.
  auto copy = std::make_shared<RuntimeSnapshot>(*this);
  copy->generation_ = generation;
  return copy;
}

// Swaps the plugin-scoped providers, strategies, UI actions and interceptors for live, and
// rebuilds the chain and the slot owners to match. Prompt, tool schemas and hashes stay as copied.
// The live contributions are added as given, without Build's validation or conflict handling, so
// the caller must pass ones already checked.
std::shared_ptr<const RuntimeSnapshot> RuntimeSnapshot::WithLiveContributions(
    uint64_t generation, const std::vector<Contribution>& live) const {
  auto copy = std::make_shared<RuntimeSnapshot>(*this);
  copy->generation_ = generation;
  auto catalog = std::make_shared<contrib::Catalog>();
  if (catalog_) {
    for (const Contribution& c : catalog_->All()) {
      const bool live_kind = c.kind == contrib::kKindProvider || c.kind == contrib::kKindStrategy ||
                             c.kind == contrib::kKindUIAction || c.kind == contrib::kKindInterceptor;
      // A plugin's tool stays in the catalog, and so does a strategy from another scope; an entry
      // goes only when it meets both conditions.
      if (live_kind && c.source.scope == contrib::kScopePlugin) continue;
      catalog->Add(c);
    }
  }
  catalog->Add(live);
  copy->chain_ = chainOf(*catalog);
  // Owners from plugins are dropped, since their strategies may be gone. The loop over strategies
  // then assigns with [], so a strategy in the new catalog overrides a kept owner, and a later one
  // overrides an earlier one for the same slot.
  std::map<contrib::Slot, ContributionSource> owners;
  for (const auto& [slot, owner] : replacements_) {
    if (owner.scope != contrib::kScopePlugin) owners.emplace(slot, owner);
  }
  for (const Contribution& c : catalog->ByKind(contrib::kKindStrategy)) {
    const contrib::SlotClaimer* claimer = c.payload.AsSlotClaimer();
    if (!claimer) continue;
    for (const contrib::Slot& slot : claimer->ReplacementSlots()) owners[slot] = c.source;
  }
  copy->replacements_ = std::move(owners);
  catalog->Freeze();
  copy->catalog_ = std::move(catalog);
  return copy;
}

}  // namespace tw::extension

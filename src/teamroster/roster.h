#pragma once

// The roster file, roster.json: the team's agents and groups, the retired
// ones, the receipts of idempotent mutations and the team-wide preferences.
// Load takes no lock; Update, UpdateAt, InspectAt and Mutate run under
// roster.json.lock, write only a valid roster and raise its revision by one
// per write. The caller's fn runs under that lock and must not lock the
// roster again.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "teamroster/store.h"

namespace tw::teamroster {

inline constexpr int kSchemaVersion = 1;
inline constexpr size_t kMaxAgents = 32;
inline constexpr size_t kMaxGroups = 16;
inline constexpr size_t kMaxReceipts = 512;

struct Avatar {
  std::string glyph;
  std::string color;
  std::string image;  // a PNG data URL
  friend bool operator==(const Avatar&, const Avatar&) = default;
};
TW_JSON_RECORD(Avatar, TW_JSON_FIELD(glyph, "glyph", json::OmitEmpty), TW_JSON_FIELD(color, "color", json::OmitEmpty),
               TW_JSON_FIELD(image, "image", json::OmitEmpty));

// An earlier session of an agent.
struct Part {
  std::string sessionPath;
  Timestamp endedAt;
};
TW_JSON_RECORD(Part, TW_JSON_FIELD(sessionPath, "sessionPath"), TW_JSON_FIELD(endedAt, "endedAt"));

struct Agent {
  std::string id;
  std::string name;
  std::string role;
  std::string instructions;
  Avatar avatar;
  std::string composition;
  json::RawMessage preset;  // the agent preset record, kept as its exact text
  std::string initialModel;
  std::string folder;
  std::string permission;
  std::string sessionPath;
  std::vector<Part> parts;
  bool main = false;
  bool pinned = false;
  bool hidden = false;
  bool archived = false;
  std::string createdBy;  // "user" or the creating agent's id
  Timestamp createdAt;
};
TW_JSON_RECORD(
    Agent, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(role, "role", json::OmitEmpty),
    TW_JSON_FIELD(instructions, "instructions", json::OmitEmpty), TW_JSON_FIELD(avatar, "avatar"),
    TW_JSON_FIELD(composition, "composition", json::OmitEmpty), TW_JSON_FIELD(preset, "preset", json::OmitEmpty),
    TW_JSON_FIELD(initialModel, "initialModel", json::OmitEmpty), TW_JSON_FIELD(folder, "folder", json::OmitEmpty),
    TW_JSON_FIELD(permission, "permission", json::OmitEmpty),
    TW_JSON_FIELD(sessionPath, "sessionPath", json::OmitEmpty), TW_JSON_FIELD(parts, "parts", json::OmitEmpty),
    TW_JSON_FIELD(main, "main", json::OmitEmpty), TW_JSON_FIELD(pinned, "pinned", json::OmitEmpty),
    TW_JSON_FIELD(hidden, "hidden", json::OmitEmpty), TW_JSON_FIELD(archived, "archived", json::OmitEmpty),
    TW_JSON_FIELD(createdBy, "createdBy"), TW_JSON_FIELD(createdAt, "createdAt"));

inline constexpr std::string_view kModeEveryone = "everyone";
inline constexpr std::string_view kModeAdmin = "admin";

struct Group {
  std::string id;
  std::string name;
  std::string notice;
  std::vector<std::string> members;
  std::string admin;
  std::string mode;  // "everyone" or "admin"
  int relayLimit = 0;
  std::string folder;
  std::map<std::string, std::string> memberSessions;
  bool pinned = false;
  bool hidden = false;
  bool archived = false;
  std::string createdBy;
  Timestamp createdAt;

  bool IsMember(std::string_view agent_id) const;
};
TW_JSON_RECORD(Group, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(notice, "notice", json::OmitEmpty), TW_JSON_FIELD(members, "members", json::AlwaysList),
               TW_JSON_FIELD(admin, "admin", json::OmitEmpty), TW_JSON_FIELD(mode, "mode"),
               TW_JSON_FIELD(relayLimit, "relayLimit", json::OmitEmpty),
               TW_JSON_FIELD(folder, "folder", json::OmitEmpty),
               TW_JSON_FIELD(memberSessions, "memberSessions", json::OmitEmpty),
               TW_JSON_FIELD(pinned, "pinned", json::OmitEmpty), TW_JSON_FIELD(hidden, "hidden", json::OmitEmpty),
               TW_JSON_FIELD(archived, "archived", json::OmitEmpty), TW_JSON_FIELD(createdBy, "createdBy"),
               TW_JSON_FIELD(createdAt, "createdAt"));

struct MutationReceipt {
  std::string key;     // the request id
  std::string digest;  // the request hash
  uint64_t expectedRevision = 0;
  std::string target;  // what the mutation returned
};
TW_JSON_RECORD(MutationReceipt, TW_JSON_FIELD(key, "key"), TW_JSON_FIELD(digest, "digest"),
               TW_JSON_FIELD(expectedRevision, "expectedRevision"), TW_JSON_FIELD(target, "target"));

struct TeamPreferences {
  bool memoryReview = false;
  Timestamp memoryReviewStartedAt;
  std::string memoryReviewModel;
};
TW_JSON_RECORD(TeamPreferences, TW_JSON_FIELD(memoryReview, "memoryReview"),
               TW_JSON_FIELD(memoryReviewStartedAt, "memoryReviewStartedAt"),
               TW_JSON_FIELD(memoryReviewModel, "memoryReviewModel", json::OmitEmpty));

struct Roster {
  int schemaVersion = kSchemaVersion;
  uint64_t revision = 0;
  std::vector<Agent> agents;
  std::vector<Group> groups;
  std::vector<Agent> retiredAgents;
  std::vector<Group> retiredGroups;
  std::vector<MutationReceipt> mutations;
  TeamPreferences prefs;

  // Appends the entry with a fresh id (any given id is replaced); checks
  // nothing (the surrounding update validates).
  Agent& AddAgent(Agent a);
  Group& AddGroup(Group g);
  // The active entry with exactly this id, or nullptr; the pointer is into
  // the roster's own list.
  Agent* FindAgent(std::string_view id);
  const Agent* FindAgent(std::string_view id) const;
  Group* FindGroup(std::string_view id);
  const Group* FindGroup(std::string_view id) const;
  // The first active agent whose name equals the trimmed name ignoring case.
  Agent* AgentNamed(std::string_view name);
  // The full validation with capacities of 32 agents and 16 groups.
  Error Validate() const;
};
TW_JSON_RECORD(Roster, TW_JSON_FIELD(schemaVersion, "schemaVersion"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(agents, "agents", json::AlwaysList), TW_JSON_FIELD(groups, "groups", json::AlwaysList),
               TW_JSON_FIELD(retiredAgents, "retiredAgents", json::OmitEmpty),
               TW_JSON_FIELD(retiredGroups, "retiredGroups", json::OmitEmpty),
               TW_JSON_FIELD(mutations, "mutations", json::OmitEmpty), TW_JSON_FIELD(prefs, "prefs"));

// Whether two names are equal under Unicode simple case folding (the rule
// of AgentNamed).
bool EqualFold(std::string_view a, std::string_view b);

using RosterFunc = std::function<Error(Roster&)>;
using MutateFunc = std::function<Result<std::string>(Roster&)>;

// The outcome of Mutate: what the mutation returned and the roster as
// written (or, for a replay, as loaded).
struct MutateResult {
  std::string target;
  Roster roster;
};

Result<Roster> Load(const Store& store);
Result<Roster> Update(const Context& ctx, const Store& store, const RosterFunc& fn);
Result<Roster> UpdateAt(const Context& ctx, const Store& store, uint64_t expected_revision, const RosterFunc& fn);
Error InspectAt(const Context& ctx, const Store& store, uint64_t expected_revision,
                const std::function<Error(const Roster&)>& fn);
// Idempotent: a request id already applied with the same hash and expected
// revision returns its first target without writing. request_id is 8 to 128
// bytes, request_hash 64.
Result<MutateResult> Mutate(const Context& ctx, const Store& store, uint64_t expected_revision,
                            std::string_view request_id, std::string_view request_hash, const MutateFunc& fn);

namespace internal {
Error validateWithin(const Roster& r, size_t agent_cap, size_t group_cap);
// Parses a roster file's text (schema, then validation without capacity).
Result<Roster> decodeRoster(std::string_view text);
}  // namespace internal

}  // namespace tw::teamroster

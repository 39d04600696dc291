#pragma once

// The team service's round book as a team member's seat reaches it: the
// seat names its member and group, and its session controller reports the
// seat's activity (each event, and when a tool call starts and finishes),
// which the round work reads to tell a working seat from a stalled one.
// The book lives in memory and is lost at restart.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "teamroster/roster.h"

namespace tw::agentpreset {
struct Preset;
}  // namespace tw::agentpreset

namespace tw::team {

// One member's seat in one group.
struct SeatRef {
  std::string agent_id;
  std::string group_id;
  friend auto operator<=>(const SeatRef&, const SeatRef&) = default;
};

inline constexpr std::string_view kObservationToolStarted = "tool_started";
inline constexpr std::string_view kObservationToolFinished = "tool_finished";
inline constexpr std::string_view kObservationEvent = "event";

// Activity a seat reports. Only "tool_started" and "tool_finished" carry
// meaning; any other kind counts as activity alone.
struct Observation {
  std::string kind;
  WallTime at{};
};

// When the seat last reported anything, and since when its running tool
// call runs (zero when none).
struct SeatActivity {
  WallTime last_event{};
  WallTime tool_since{};
  friend bool operator==(const SeatActivity&, const SeatActivity&) = default;
};

// A change the user makes to an agent: an absent field leaves the value
// alone, a present one (an empty text too) replaces it.
struct AgentChange {
  std::optional<std::string> Name;
  std::optional<std::string> Role;
  std::optional<std::string> Instructions;
  std::optional<std::string> Model;  // the first session's model, until the agent has a session
  std::optional<std::string> Folder;
  std::optional<teamroster::Avatar> Avatar;  // replaces glyph, colour and image together
  std::optional<std::string> Permission;
  std::optional<bool> Main;
  std::optional<bool> Pinned;
  std::optional<bool> Hidden;
};

// A change the user makes to a group, with the same rule.
struct GroupChange {
  std::optional<std::string> Name;
  std::optional<std::string> Notice;
  std::optional<std::vector<std::string>> Members;
  std::optional<std::string> Admin;
  std::optional<std::string> Mode;  // "everyone" or "admin"
  std::optional<int> RelayLimit;
  std::optional<std::string> Folder;
  std::optional<bool> Pinned;
  std::optional<bool> Hidden;
};

struct ServiceOptions {
  teamroster::Store store;
  // The clock of every time stamp of the team; the system clock when absent.
  std::function<Time()> now;
  // Told after every operation that may have changed what the user sees of
  // the team; called with no lock of the team held. May be absent.
  std::function<void()> on_change;
};

// The team: one per team directory in a process, shared by every seat. It
// holds no state of the team beyond the round book (memory only); every
// operation reads the team directory anew.
class Service {
 public:
  Service() = default;
  explicit Service(ServiceOptions options);

  const teamroster::Store& store() const { return store_; }
  Time now() const;

  // The user's administration of the team. Each is one roster update (no
  // expected revision) with the user's full authority: only the roster's
  // validation limits it. The change callback runs after the update
  // returned, on success and on failure alike.
  //
  // Adds the team's first agent (glyph "whale", main) when the roster has no
  // active agent; otherwise adds nothing but still writes the roster.
  Result<teamroster::Roster> Bootstrap(const Context& ctx, std::string_view name, std::string_view role);
  Result<teamroster::Agent> UserCreateAgent(const Context& ctx, const AgentChange& change);
  // kErrNoSuchAgent for an id that is not an active agent.
  Result<teamroster::Agent> UserUpdateAgent(const Context& ctx, std::string_view agent_id, const AgentChange& change);
  // Removes the agent (not retired), drops the groups it leaves with fewer
  // than two members, and takes it out of the others (an admin that leaves
  // turns the group's mode to "everyone").
  Error UserDeleteAgent(const Context& ctx, std::string_view agent_id);
  // A group with an admin and no mode given is created in mode "admin".
  Result<teamroster::Group> UserCreateGroup(const Context& ctx, const GroupChange& change);
  // kErrNoSuchGroup for an id that is not an active group.
  Result<teamroster::Group> UserUpdateGroup(const Context& ctx, std::string_view group_id, const GroupChange& change);
  // Removes the group (not retired); its directory stays as it is.
  Error UserDeleteGroup(const Context& ctx, std::string_view group_id);

  // Records a seat's activity; a reference without a group is ignored.
  void Observed(const SeatRef& ref, const Observation& o);
  // The seat's activity; zero when none was reported.
  SeatActivity Seen(const SeatRef& ref) const;
  // Forgets the seat's activity (a new turn of the seat begins).
  void Reset(const SeatRef& ref);

 private:
  // Calls on_change when one is set.
  void changed() const;

  teamroster::Store store_;
  std::function<Time()> now_;
  std::function<void()> on_change_;

  // The innermost lock of the team's work: one map operation at a time.
  mutable Mutex mu_{"team roundBook mu", LockRank::kTeamRoundBook};
  std::map<SeatRef, SeatActivity> activity_;  // guarded by mu_
};

// A team member's seat: the team service it belongs to, its reference and,
// when the team defines one for the member, the member's agent preset.
class Seat {
 public:
  // The member's preset as the team defines it now (read at every runtime
  // build of the seat), or why it cannot be had.
  using PresetDefinitionFunc = std::function<Result<agentpreset::Preset>()>;

  Seat(std::shared_ptr<Service> service, SeatRef ref, PresetDefinitionFunc preset = nullptr)
      : service_(std::move(service)), ref_(std::move(ref)), preset_(std::move(preset)) {}
  std::pair<std::shared_ptr<Service>, SeatRef> Team() const { return {service_, ref_}; }
  // Whether the seat offers a preset definition; a runtime of a seat that
  // offers one runs that preset and nothing else is consulted.
  bool OffersPresetDefinition() const { return static_cast<bool>(preset_); }
  // The definition; only to be asked when offered.
  Result<agentpreset::Preset> PresetDefinition() const;

 private:
  std::shared_ptr<Service> service_;
  SeatRef ref_;
  PresetDefinitionFunc preset_;
};

}  // namespace tw::team

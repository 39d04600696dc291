#pragma once

// The team service: the behaviour of the user's team of long-lived agents
// over one team directory. Each agent talks with the user in its private
// seat and, for every group it belongs to, in one seat more; every seat is a
// session of its own that the host opens on demand (Panes). Everything that
// crosses seats goes through the one Service of the directory.
//
// Lock order, outermost first: the configuration lock, a group's round
// mutex, the team directory's lock files, then the round book's and the
// send counters' mutexes. The change callback runs with no round or store
// lock held.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "teamroster/exchanges.h"
#include "teamroster/grouplog.h"
#include "teamroster/roster.h"
#include "teamroster/schedules.h"

namespace tw::agentpreset {
struct Preset;
}  // namespace tw::agentpreset
namespace tw::memory {
struct Memory;
struct Store;
}  // namespace tw::memory

namespace tw::team {

// A seat: an agent's private seat (no group) or its seat in one group.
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

// A change of an agent: an absent field leaves the value alone, a present
// one (an empty text too) replaces it.
struct AgentChange {
  std::optional<std::string> Name;
  std::optional<std::string> Role;
  std::optional<std::string> Instructions;
  std::optional<std::string> Model;  // the first session's model, until the agent has a session
  std::optional<std::string> Folder;
  std::optional<teamroster::Avatar> Avatar;  // replaces glyph, colour and image together

  // Whether the change touches the agent's standing configuration (role,
  // instructions, the model of a first session, a new folder) and so needs
  // the user's approval; a name or avatar never does.
  bool RequiresApproval(const teamroster::Agent& stored) const;
};

// The same change made by the user, with the settings only the user sets.
struct UserAgentChange {
  AgentChange Change;
  std::optional<std::string> Permission;
  std::optional<bool> Main;
  std::optional<bool> Pinned;
  std::optional<bool> Hidden;

  // Only the embedded change counts.
  bool RequiresApproval(const teamroster::Agent& stored) const { return Change.RequiresApproval(stored); }
};

// The user's change of a group, with the same rule.
struct UserGroupChange {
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

// A change of a group by one of its agents: absent fields stay, members
// are added and removed by reference (id or name).
struct GroupChange {
  std::optional<std::string> Name;
  std::optional<std::string> Notice;
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
  std::optional<std::string> Admin;  // present and empty: no admin
  std::optional<std::string> Mode;   // "everyone" or "admin"
};

// Who calls an agent-side team operation: the calling seat and turn, built
// by the seat's team tools at the moment of the call.
struct Caller {
  std::string Agent;
  std::string Group;
  std::string Turn;                  // per-turn limits count by it
  std::string Step;                  // the group step the turn serves, or empty
  std::vector<std::string> Serving;  // exchanges the turn serves, oldest first
  std::string Ceiling;               // "", "read-only", "workspace-write" or "danger-full-access"
  bool ConfigurationApproved = false;
  std::optional<uint64_t> ConfigurationRevision;  // the roster revision the user approved at
};

inline constexpr std::string_view kDeliveryMessage = "message";
inline constexpr std::string_view kDeliveryReply = "reply";
inline constexpr std::string_view kDeliveryGroupTurn = "group_turn";
inline constexpr std::string_view kDeliverySchedule = "schedule";

// One input handed to a seat. Key is its identity at the seat (the
// idempotency key of the inbox item the seat makes of it).
struct Delivery {
  std::string Key;
  std::string Kind;
  std::string From;
  std::string Exchange;
  std::string Group;
  std::string Step;
  std::string Display;  // the short line the input is shown under
  std::string Text;     // what the model is given
  std::vector<std::string> Serving;
  bool Steer = false;
  std::string Ceiling;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

inline constexpr std::string_view kOutcomeCompleted = "completed";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeCancelled = "cancelled";
inline constexpr std::string_view kOutcomeInterrupted = "interrupted";

// What a finished turn of a seat settles.
struct Settlement {
  std::vector<std::string> Serving;   // exchanges the turn served
  std::vector<std::string> Consumed;  // exchanges whose answers it took in
  std::vector<std::string> Steps;     // group steps it served
  std::string Outcome;                // "completed", "failed", "cancelled" or "interrupted"
  std::string Code;
  std::string FinalText;
};

// One live seat session of the host.
class Pane {
 public:
  virtual ~Pane() = default;
  // Stops the work now running in the session (nothing when idle).
  virtual void Cancel() = 0;
  // Hands the session one input. Returns once the seat has taken it into
  // its durable inbox, never after running the turn.
  virtual Error Deliver(const Delivery& d) = 0;
};

// The host's seat sessions.
class Panes {
 public:
  virtual ~Panes() = default;
  // The seat's live pane, opening its session first when none is live.
  virtual Result<std::shared_ptr<Pane>> Ensure(const Context& ctx, const SeatRef& ref) = 0;
  // The seat's live pane, or nullptr; never opens one.
  virtual std::shared_ptr<Pane> Live(const SeatRef& ref) = 0;
};

// Where the values of team secrets live, outside the team directory.
class SecretSlots {
 public:
  virtual ~SecretSlots() = default;
  virtual Result<std::string> Read(std::string_view slot) = 0;
  virtual Result<std::string> Save(const Context& ctx, std::string_view value) = 0;
};

// The team service's own refusals (the store's are teamroster's).
extern const Error kErrMessageEmpty;          // "message is empty"
extern const Error kErrMessageTooLong;        // "message is too long"
extern const Error kErrSelfMessage;           // "an agent cannot message itself"
extern const Error kErrTooManyUnanswered;     // "too many messages from this agent are still unanswered"
extern const Error kErrHandedOnTooOften;      // "this work has been handed on as many times as allowed"
extern const Error kErrUpstream;              // "that agent is waiting on this work; answer it instead of messaging it"
extern const Error kErrSendingTooFast;        // "this agent is sending messages too fast"
extern const Error kErrUnavailable;           // "that agent's session could not be reached"
extern const Error kErrNotMainAgent;          // "only a main agent can do that"
extern const Error kErrOnlyItself;            // "an agent that is not a main agent can only change itself"
extern const Error kErrApprovalRequired;      // "changing standing configuration requires user approval"
extern const Error kErrTooManyCreated;        // "too many agents created in one turn"
extern const Error kErrGroupArchived;         // "the group is archived"
extern const Error kErrNotInGroup;            // "this is not a turn in a group"
extern const Error kErrSecretsUnavailable;    // "Team secrets are unavailable until complete masking is active"
extern const Error kErrSecretOutsidePrivate;  // "request a secret in your own private Team conversation"
extern const Error kErrSecretNotAuthorized;   // "this member is not authorized for a referenced Team secret; ..."
extern const Error kErrSecretSlotUnavailable;  // "referenced Team secret credential slot is unavailable"
extern const Error kErrSubagentSecret;         // "task subagents cannot borrow a Team secret identity"
extern const Error kErrSecretShell;            // "this shell cannot receive Team secrets; use POSIX direct ..."
extern const Error kErrNotGroupAdmin;          // "only the group's admin or a main agent can change the group"
extern const Error kErrNotMembersTurn;         // "it is not this member's turn in the group"
extern const Error kErrHandCount;              // "hand the turn to between one and four members"
extern const Error
    kErrTargetBusy;  // "team target has active work; stop it before changing membership or working directory"

inline constexpr size_t kMaxMessageChars = 8000;
inline constexpr size_t kMaxUnanswered = 16;
inline constexpr size_t kMaxChain = 6;  // exchanges in one chain of handed-on work, the new one included
inline constexpr size_t kMaxSendsPerMinute = 12;
inline constexpr int kMaxSendsPerTurn = 8;
inline constexpr int kMaxCreatesPerTurn = 3;

// A message one agent sends another.
struct MessageRequest {
  std::string To;  // the recipient's id or name
  std::string Message;
  std::string ReplyTo;  // "me" (the default when empty) or "user"
  bool Steer = false;   // steer a turn the recipient runs now
  std::string RequestID;
};

inline constexpr std::string_view kSendDelivered = "delivered";
inline constexpr std::string_view kSendDuplicate = "duplicate";

struct MessageReceipt {
  std::string Exchange;
  std::string To;
  std::string ToName;
  std::string State;  // "delivered" or "duplicate"
};

struct ServiceOptions {
  teamroster::Store store;
  std::shared_ptr<Panes> panes;
  // The clock of every time stamp and limit of the team; the system clock
  // when absent.
  std::function<Time()> now;
  // Told after every operation that may have changed what the user sees of
  // the team; called with no round or store lock held. May be absent.
  std::function<void()> on_change;
  // Told when an agent's standing configuration changes. May be absent.
  std::function<Error(const Context&, const teamroster::Roster&, const teamroster::Agent& before,
                      const teamroster::Agent& after)>
      agent_configuration_changed;
  std::shared_ptr<SecretSlots> secret_slots;
  // Whether complete secret masking is active. May be absent.
  std::function<bool()> secrets_ready;
};

// What the member holding a group turn asked for.
struct StepIntent {
  bool pass = false;
  std::vector<std::string> hand;  // agent ids that speak next, in order
  std::string ceiling;
};

// The four texts a seat's model is given of its seat at every turn (each
// may be empty): who the agent is, the rest of the team, the seat's group
// (empty outside a current group) and the shared memory the seat sees.
struct Projection {
  std::string Identity;
  std::string Roster;
  std::string Group;
  std::string Memory;
  friend bool operator==(const Projection&, const Projection&) = default;
};

// The shared memory tiers: "team" (one store for the team) and "group" (one
// per group), compared byte for byte.
inline constexpr std::string_view kTierTeam = "team";
inline constexpr std::string_view kTierGroup = "group";

// Where a write to a shared tier goes (see Service::SharedMemoryTarget).
struct SharedTarget;

// The memory store of a shared tier of the team directory: memory/team, or
// memory/groups/<group id>; one isolated namespace each (no global
// directory). Any other tier gives a store without directory.
memory::Store SharedStore(std::string_view team_dir, std::string_view tier, std::string_view group_id);

// "Memory review: <n> added, <n> updated, <n> archived. Review the entries in
// Team settings."
std::string MemoryReviewNote(int added, int updated, int archived);

// A group post's stored line and what failed. A failure before the line
// was appended leaves line empty (Seq 0); one after it (starting the round)
// comes with the line, which stays in the log.
struct Posted {
  teamroster::GroupLine line;
  Error err;
};

// Masks every value the team directory's secrets hold (current and retired
// ones, read through slots at every refresh of the process-wide mask) in
// everything the process sends, logs or shows, under the label
// "team:<dir>"; a slot or book that cannot be read marks the masking source
// as failed until it reads again. Installs of one directory are counted:
// the watcher goes with the release of the last one. Each release function
// must be called once.
std::function<void()> InstallSecretValues(std::string_view dir, std::shared_ptr<SecretSlots> slots);
// Registers the directory's watcher with the mask (replacing an earlier
// one of the directory).
void WatchSecretValues(std::string_view dir, std::shared_ptr<SecretSlots> slots);

// A group found in the roster it was loaded with.
struct LoadedGroup {
  teamroster::Roster roster;
  teamroster::Group group;
};

// The team: one per team directory in a process, shared by every seat. It
// holds no state of the team beyond the round book and the send counters
// (memory only); every operation reads the team directory anew.
class Service {
 public:
  Service() = default;
  explicit Service(ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const teamroster::Store& store() const { return store_; }
  Time now() const;

  // Runs a user-side change of the team's configuration while no agent-side
  // operation runs (the configuration lock held exclusively). A context
  // already done gives its error and fn does not run. The change callback is
  // the caller's business.
  Error Configure(const Context& ctx, const std::function<Error()>& fn);

  // The agent's private long-term memory: agents/<id>/memory of the team
  // directory, with no global directory, an interrupted batch finished or
  // rolled back first. kErrNoSuchAgent for an agent not in the roster.
  Result<memory::Store> PrivateMemoryStore(const Context& ctx, std::string_view agent_id) const;
  // The preset the agent's seats run: the agent's own (a fresh copy), else
  // the built-in default. kErrNoSuchAgent for an agent not in the roster.
  Result<agentpreset::Preset> PresetDefinition(std::string_view agent_id) const;

  // The user's administration of the team. Each is one roster update (no
  // expected revision) with the user's full authority: only the roster's
  // validation limits it. The change callback runs after the update
  // returned, on success and on failure alike.
  //
  // Adds the team's first agent (glyph "whale", main) when the roster has no
  // active agent; otherwise adds nothing but still writes the roster.
  Result<teamroster::Roster> Bootstrap(const Context& ctx, std::string_view name, std::string_view role);
  Result<teamroster::Agent> UserCreateAgent(const Context& ctx, const UserAgentChange& change);
  // kErrNoSuchAgent for an id that is not an active agent.
  Result<teamroster::Agent> UserUpdateAgent(const Context& ctx, std::string_view agent_id,
                                            const UserAgentChange& change);
  // Removes the agent (not retired), drops the groups it leaves with fewer
  // than two members, and takes it out of the others (an admin that leaves
  // turns the group's mode to "everyone").
  Error UserDeleteAgent(const Context& ctx, std::string_view agent_id);
  // A group with an admin and no mode given is created in mode "admin".
  Result<teamroster::Group> UserCreateGroup(const Context& ctx, const UserGroupChange& change);
  // kErrNoSuchGroup for an id that is not an active group.
  Result<teamroster::Group> UserUpdateGroup(const Context& ctx, std::string_view group_id,
                                            const UserGroupChange& change);
  // Removes the group (not retired); its directory stays as it is.
  Error UserDeleteGroup(const Context& ctx, std::string_view group_id);

  // Seat activity. Records a seat's activity; a reference without a group
  // is ignored.
  void Observed(const SeatRef& ref, const Observation& o);
  // The seat's activity; zero when none was reported.
  SeatActivity Seen(const SeatRef& ref) const;
  // Forgets the seat's activity (a new turn of the seat begins).
  void Reset(const SeatRef& ref);

  // The group by exact id in the roster as loaded now; kErrNoSuchGroup.
  Result<LoadedGroup> FindGroup(std::string_view group_id) const;

  // Authority over the team. Whether the caller may create agents (only a
  // main agent may: kErrNotMainAgent).
  Error CheckCreateAgent(const Caller& caller) const;
  // The agent a change by the caller would act on (the caller itself for an
  // empty reference), with the roster revision it was read at: a main agent
  // may change any agent, another only itself (kErrOnlyItself). Advisory:
  // every change checks again under the roster's lock.
  Result<std::pair<uint64_t, teamroster::Agent>> AgentForUpdateAt(const Caller& caller, std::string_view ref) const;
  Result<teamroster::Agent> AgentForUpdate(const Caller& caller, std::string_view ref) const;

  // Agent-to-agent messages. Opens an exchange from the caller to the
  // recipient (admitted under the exchange list's lock against the limits:
  // unanswered messages, depth of handed-on work, the agent waiting upstream,
  // the send rate) and hands it to the recipient's private seat. The same
  // request id and text again is a duplicate and sends nothing. Holds the
  // configuration lock shared, delivery included. A seat that cannot be
  // reached fails the exchange and returns kErrUnavailable wrapping why.
  Result<MessageReceipt> MessageAgent(const Context& ctx, const Caller& caller, const MessageRequest& req);
  // Whether the seat should still run the turn of a "message" delivery: the
  // exchange exists, is addressed to the seat's agent and is still open.
  Result<bool> MessagePending(const SeatRef& ref, std::string_view exchange_id) const;
  // Whether the seat should still run the turn of a "group_turn" delivery:
  // its agent speaks in the group's round under that step key.
  Result<bool> GroupTurnPending(const SeatRef& ref, std::string_view step) const;
  // Cancels the work running in the agent's private seat; whether it was live.
  bool Stop(std::string_view agent_id) const;
  // What a finished turn of a seat settled: consumed answers are marked
  // returned, served exchanges settle (or wait for their children's
  // answers) and their replies go back to the senders' seats. Every step
  // runs; the errors come back joined.
  Error Settled(const Context& ctx, const SeatRef& ref, const Settlement& s);
  // Run once when the host claims the team, before any seat is served:
  // group rounds that were active are cut and paused, every open exchange is
  // interrupted, and every sender whose answer was not yet returned is told
  // (code "team.interrupted" or "team.reply_unavailable"). Goes on past
  // every failure; the errors come back joined.
  Error Recover(const Context& ctx);

  // Group rounds. From inside a group turn: the member has nothing to add
  // (its final text is not posted) ...
  Error PassTurn(const Caller& caller);
  // ... or hands the next turn to one to four members (ids or names), who
  // speak in that order before anyone queued earlier. A later call in the
  // same turn replaces the list.
  Error HandTurn(const std::vector<std::string>& names, const Caller& caller);

  // Group posts. A user's post opens a new round: the mentioned members, else
  // (everyone, or mode "everyone") the admin and every member, else the
  // admin, speak first, then whoever the relay limit had parked. mentions
  // absent and empty differ only in the request digest. The stored line is
  // returned also when starting the round failed after it was appended.
  Posted UserPost(const Context& ctx, std::string_view group_id, std::string_view text, bool everyone,
                  const std::optional<std::vector<std::string>>& mentions);
  // The same with the user's request id (8 to 128 bytes): the same request
  // again returns the first post's line and changes nothing; the id with
  // another message is kErrRequestReused.
  Posted UserPostWithID(const Context& ctx, std::string_view group_id, std::string_view text, bool everyone,
                        const std::optional<std::vector<std::string>>& mentions, std::string_view request_id);
  // An agent's post_to_group: mentioned members speak next; with no mention
  // only a main agent's or the admin's post calls anyone.
  Posted AgentPost(const Context& ctx, std::string_view group_id, std::string_view text, const Caller& caller,
                   const std::vector<std::string>& mentions);

  // One pass over every group's round: a speaker whose tool call has run 15
  // seconds is set aside as "working", one silent for 240 seconds as
  // "missed", and the next member starts. The change callback runs for every
  // group. The host calls it every few seconds.
  Error Tick(const Context& ctx);
  // Resumes a round the relay limit paused; nothing when nobody is parked.
  Error Continue(const Context& ctx, std::string_view group_id);
  // Takes the member's queued and parked turns away and cancels the turn it
  // runs in the group (its settlement then writes "stopped").
  Error StopMember(const Context& ctx, std::string_view group_id, std::string_view agent_id);

  // Up to 50 lines of the group's log before a sequence number (the latest
  // at 0 or below) as line frames, for a member of the group or a main
  // agent; "The group has no lines before that point." when there are none.
  Result<std::string> ReadGroup(std::string_view group_id, int64_t before, int limit, const Caller& caller) const;

  // Scheduled tasks. Runs the host's admission of a due schedule with the
  // configuration held shared, so that no configuration change comes
  // between admission and dispatch; a context already done gives its error.
  Error WithScheduleAdmission(const Context& ctx, const std::function<Error()>& fn);
  // Puts the schedule's task into its group as a post (key = the post's
  // request id, so one run posts once) or delivers it to its agent's
  // private seat. Only from inside WithScheduleAdmission.
  Error DispatchSchedule(const Context& ctx, std::string_view key, const teamroster::Schedule& schedule);

  // The administration of the team by its agents, under the rules of who
  // may change what. Every change is one roster update that writes nothing
  // when a check fails; the change callback runs once afterwards, on success
  // and failure alike, with no lock held.
  //
  // "You are <name> (<id>)[, a main agent].\n" and the roster as the caller
  // sees it.
  Result<std::string> ListAgents(const Caller& caller) const;
  // A new agent made by a main agent; at most three per turn of the caller
  // (kErrTooManyCreated; a refused creation uses up nothing).
  Result<teamroster::Agent> CreateAgent(const Context& ctx, const Caller& caller, const AgentChange& change);
  // Changes the referenced agent (the caller itself for an empty reference),
  // at the caller's approved revision when it has one; a change of standing
  // configuration needs the user's approval (kErrApprovalRequired).
  Result<teamroster::Agent> UpdateAgent(const Context& ctx, const Caller& caller, std::string_view ref,
                                        const AgentChange& change);
  // A main agent stops the work of another agent's private seat; whether
  // that seat was live.
  Result<bool> StopAgent(const Caller& caller, std::string_view ref) const;
  // A group of the caller (a main agent, its admin unless another is named)
  // and the referenced members, each once; an empty mode is "admin".
  Result<teamroster::Group> CreateGroup(const Context& ctx, const Caller& caller, std::string_view name,
                                        std::string_view notice, const std::vector<std::string>& members,
                                        std::string_view admin, std::string_view mode);
  // Changes a group that is not archived (its admin or a main agent); the
  // texts say what changed. Removing members needs the group idle.
  Result<std::vector<std::string>> UpdateGroup(const Context& ctx, const Caller& caller, std::string_view group_id,
                                               const GroupChange& change);
  // Hides and archives an idle group (a main agent); it stays in the roster.
  Error DeleteGroup(const Context& ctx, const Caller& caller, std::string_view group_id);
  // The id of the group a reference (id, or name under case folding) names,
  // archived groups included; kErrNoSuchGroup.
  Result<std::string> GroupID(std::string_view ref) const;

  // Shared memory. Any agent reads the team tier; a main agent, or the admin
  // of a group that is not archived, writes it. A member reads its group's
  // tier (the caller's group when the reference is empty) and writes it
  // while the group is not archived. An unknown tier is a field error.
  Result<memory::Store> SharedMemory(std::string_view tier, std::string_view group_ref, bool write,
                                     const Caller& caller) const;
  // The store with the group's id and the roster revision the access was
  // checked at, an interrupted batch of the store finished or rolled back.
  Result<SharedTarget> SharedMemoryTarget(std::string_view tier, std::string_view group_ref, bool write,
                                          const Caller& caller) const;
  // Saves (or, with archive, archives) an entry the user approved, under the
  // roster's lock and only at the roster revision the target was read at;
  // the entry's revision must be the expected one (a new entry must be new).
  // The saved entry; an empty one after an archive.
  Result<memory::Memory> CommitSharedMemory(const Context& ctx, const Caller& caller, std::string_view tier,
                                            std::string_view group_id, uint64_t roster_revision, int expected_revision,
                                            const memory::Memory& entry, bool archive);
  // Appends a "memory" event line with the text to the group's log; nothing
  // for an empty group id.
  Error RecordMemoryChange(const Context& ctx, std::string_view from, std::string_view group_id, std::string_view text);

  // Team secrets. Whether complete secret masking is active: the service
  // has a slot store and a readiness function that answers true.
  bool SecretsAvailable() const;
  // Asks the user, from the caller's private seat, for the secret of that
  // name (in normal form; the purpose at most 800 bytes, the request id 8
  // to 128 bytes): one open request per agent and name, 32 per agent.
  // Idempotent by request id.
  Error RequestSecret(const Context& ctx, std::string_view name, std::string_view purpose, std::string_view request_id,
                      const Caller& caller);
  // The environment entries "TARNWICK_SECRET_<NAME>=<value>" a command of
  // the agent's seat gets: exactly the secrets the command references (a
  // real parse of it for its shell kind: "sh", "zsh", "bash" or
  // "powershell") that the agent may use, in ascending name order. A
  // command that does not mention the prefix gets none and costs nothing
  // more; any failure gives no entries at all. Values never appear in an
  // error.
  Result<std::vector<std::string>> CommandSecretEnvironment(const Context& ctx, std::string_view agent_id,
                                                            std::string_view kind, std::string_view shell,
                                                            std::string_view command) const;

  // The texts of a seat at this moment (the roster read anew, nothing
  // kept); kErrNoSuchAgent when the agent left the roster.
  Result<team::Projection> Projection(std::string_view agent_id, std::string_view group_id) const;

 private:
  friend class ServicePeer;
  friend class CreateBudgetPeer;

  // The round book: per-group round mutexes, step intents and seat
  // activity, in memory only.
  class RoundBook {
   public:
    // Holds the group's round mutex until the guard goes. mu is taken only
    // to find or make the mutex, never while waiting for it.
    std::unique_lock<Mutex> lock(std::string_view group_id);
    void setIntent(const std::string& step, const std::function<void(StepIntent&)>& change);
    StepIntent takeIntent(const std::string& step);
    void observe(const SeatRef& ref, const Observation& o);
    SeatActivity seen(const SeatRef& ref) const;
    void reset(const SeatRef& ref);

   private:
    // The innermost lock of the team's work: one map operation at a time.
    mutable Mutex mu_{"team roundBook mu", LockRank::kTeamRoundBook};
    std::map<std::string, std::unique_ptr<Mutex>, std::less<>> locks_;  // guarded by mu_
    std::map<std::string, StepIntent> intents_;                         // guarded by mu_
    std::map<SeatRef, SeatActivity> activity_;                          // guarded by mu_
  };

  // The per-agent and per-turn send counts, in memory only.
  struct SendLimits {
    std::map<std::string, std::vector<Time>> recent;  // admitted sends of the last minute
    std::map<std::string, int> turns;                 // admitted sends per turn
    std::map<std::string, int> creates;               // agents created per turn
    bool admit(const std::string& agent, const std::string& turn, Time now);
  };

  // Calls on_change when one is set.
  void changed() const;
  Error admit(const std::vector<teamroster::Exchange>& book, const std::string& sender, const std::string& recipient,
              const Caller& caller);
  Error deliverMessage(const Context& ctx, std::string_view text, bool steer, const teamroster::Agent& sender,
                       const teamroster::Exchange& x);
  Error settleServing(const Context& ctx, const SeatRef& ref, const Settlement& s);
  Error settle(const Context& ctx, const std::vector<teamroster::Exchange>& book, const teamroster::Roster& roster,
               const teamroster::Exchange& x, const Settlement& s);
  Error deliverReply(const Context& ctx, const std::vector<teamroster::Exchange>& book,
                     const teamroster::Roster& roster, const teamroster::Exchange& x, const Settlement& s);
  // kErrTargetBusy while the group's round has anyone speaking, working,
  // queued or parked.
  Error requireGroupIdle(std::string_view group_id) const;
  Result<memory::Store> sharedMemoryForRoster(std::string_view tier, std::string_view group_ref, bool write,
                                              teamroster::Roster& roster, const Caller& caller) const;
  // The shared memory block of a seat: the team tier, and the group's tier
  // when the seat's group is shown; empty when both are empty.
  std::string renderMemory(const SeatRef& seat, bool show_group) const;
  // Counts one creation against the turn (an empty turn is never limited);
  // false at the limit.
  bool chargeCreate(const std::string& turn);
  void refundCreate(const std::string& turn);

  // The round engine; pump, startTurn and settleSteps run under the group's
  // round lock.
  Error pump(const Context& ctx, teamroster::RoundState& round, const teamroster::Roster& roster,
             const teamroster::Group& group);
  Error event(const Context& ctx, std::string_view group_id, std::string_view from, std::string_view event,
              std::string_view code, int64_t count);
  Error startTurn(const Context& ctx, teamroster::RoundState& round, const teamroster::Roster& roster,
                  const teamroster::Group& group, const teamroster::Slot& slot);
  Error settleSteps(const Context& ctx, std::string_view agent_id, std::string_view group_id, const Settlement& s);
  Error recordOutcome(const Context& ctx, std::string_view group_id, std::string_view agent_id, bool late,
                      const StepIntent& intent, const Settlement& s);
  Error markIntent(const std::function<void(StepIntent&)>& change, const Caller& caller);
  Posted postWithSource(const Context& ctx, std::string_view group_id, std::string_view text, bool everyone,
                        const std::optional<std::vector<std::string>>& mentions, std::string_view request_id,
                        std::string_view source);
  Error tickGroup(const Context& ctx, std::string_view group_id);
  Error recoverRounds(const Context& ctx, const teamroster::Roster& roster);

  teamroster::Store store_;
  std::shared_ptr<Panes> panes_;
  std::function<Time()> now_;
  std::function<void()> on_change_;
  std::function<Error(const Context&, const teamroster::Roster&, const teamroster::Agent&, const teamroster::Agent&)>
      agent_configuration_changed_;
  std::shared_ptr<SecretSlots> secret_slots_;
  std::function<bool()> secrets_ready_;

  // Exclusive for the user's configuration changes, shared for the
  // agent-side operations that act under the current configuration.
  RWMutex configuration_{"team configuration", LockRank::kTeamConfiguration};
  // Guards sends_ only, held for the counting alone.
  Mutex mu_{"team sends mu", LockRank::kTeamSends};
  SendLimits sends_;  // guarded by mu_
  mutable RoundBook rounds_;
};

// The agent a reference names: the exact id first, else the name under case
// folding; nullptr when none. Archived agents count.
teamroster::Agent* agentByRef(teamroster::Roster& roster, std::string_view ref);
// The group a reference names: the exact id first (archived groups too),
// else a named group whose name equals the trimmed reference under case
// folding; nullptr when none.
teamroster::Group* groupRef(teamroster::Roster& roster, std::string_view ref);
// The calling agent, by exact id only; kErrNoSuchAgent.
Result<teamroster::Agent*> callerAgent(teamroster::Roster& roster, const Caller& caller);
// kErrNoSuchAgent or kErrNotMainAgent.
Error authorizeCreate(teamroster::Roster& roster, const Caller& caller);
// The target of a change by the caller (a reference into the roster).
Result<teamroster::Agent*> authorizeUpdate(teamroster::Roster& roster, std::string_view ref, const Caller& caller);

// The agent ids that names (exact ids, or names under case folding) mean
// among the group's members, in the order first named, without self;
// kErrNotMember when any names no member.
Result<std::vector<std::string>> resolveMembers(const std::vector<std::string>& names, std::string_view self,
                                                const teamroster::Roster& roster, const teamroster::Group& group);
// The new slots first, then the old queue's slots of members not called again.
std::vector<teamroster::Slot> callNext(const std::vector<teamroster::Slot>& queue,
                                       const std::vector<teamroster::Slot>& fresh);

// The key of a group's turn: "turn-<group id>-<step>".
std::string stepKey(std::string_view group_id, int64_t step);
// The first speakers of a post: the mentioned members (cause "mention"),
// else the admin and every member (everyone, or mode "everyone"), else the
// admin; never by itself, a non-member or anyone twice.
std::vector<teamroster::Slot> openingSpeakers(const std::vector<std::string>& mentioned, bool everyone,
                                              std::string_view by, std::string_view cause,
                                              const teamroster::Group& group, std::string_view ceiling);
// The request digest of a group post: SHA-256 (hex) of the compact JSON
// {"Text":..,"Mentions":..,"Everyone":..}, mentions as given (absent: null).
std::string groupPostDigest(std::string_view text, const std::optional<std::vector<std::string>>& mentions,
                            bool everyone);
// "message is empty" or "message is too long" (over 8000 code points).
Error checkPost(std::string_view text);
// What the local scheduler hands the receiver of a schedule: the prompt
// framed as a "scheduled-task" block and the notice that it grants nothing.
std::string scheduledTaskText(const teamroster::Schedule& schedule);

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
  // The team secrets a command of the seat gets
  // (Service::CommandSecretEnvironment for the seat's agent).
  Result<std::vector<std::string>> CommandSecretEnvironment(const Context& ctx, std::string_view kind,
                                                            std::string_view shell, std::string_view command) const;
  // The texts of the seat now (Service::Projection).
  Result<team::Projection> Projection() const;
  // The seat's agent's private memory (Service::PrivateMemoryStore).
  Result<memory::Store> PrivateMemoryStore(const Context& ctx) const;

  // The seat of a member of the service's team, its preset read from the
  // roster at every ask.
  static Seat Of(std::shared_ptr<Service> service, SeatRef ref);

 private:
  std::shared_ptr<Service> service_;
  SeatRef ref_;
  PresetDefinitionFunc preset_;
};

}  // namespace tw::team

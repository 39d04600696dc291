// Group posts: the user's (with or without a request id), a scheduled
// task's and an agent's, and who speaks first after each.

#include <mutex>
#include <shared_mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "team/on_exit.h"
#include "team/seat.h"

namespace tw::team {

namespace {

using teamroster::GroupLine;
using teamroster::RoundState;
using teamroster::Slot;

// Also appended to the digest of a scheduled post. Changing the text would make stored scheduled
// posts fail to match their own retries.
constexpr std::string_view kSourceScheduler = "scheduler";
constexpr size_t kMinRequestID = 8;
constexpr size_t kMaxRequestID = 128;

bool hasSlot(const std::vector<Slot>& slots, std::string_view member) {
  return std::any_of(slots.begin(), slots.end(), [&](const Slot& s) { return s.Member == member; });
}

// Parked slots count as well: work paused by the relay limit keeps a scheduled post out just as a
// running turn does.
bool busy(const RoundState& r) {
  return r.Speaking || !r.Queue.empty() || !r.Working.empty() || !r.Parked.empty();
}

}  // namespace

// Trimming is used for the emptiness test alone. The length counts the text as given, so
// surrounding spaces use up characters.
Error checkPost(std::string_view text) {
  if (TrimSpace(text).empty()) return kErrMessageEmpty;
  if (RuneCount(text) > kMaxMessageChars) return kErrMessageTooLong;
  return Error();
}

// Hashes the request as the caller wrote it, before mentions are resolved: "Bob" and "bob" give
// different digests even if they name the same agent.
std::string groupPostDigest(std::string_view text, const std::optional<std::vector<std::string>>& mentions,
                            bool everyone) {
  // Stored digests are compared byte for byte: this encoding never changes.
  json::Writer w;
  w.BeginObject();
  w.Key("Text").String(text);
  w.Key("Mentions");
  // No mentions at all is written as null and an empty list as [], so the two are different
  // requests when an id is used again.
  if (mentions) {
    w.BeginArray();
    for (const auto& m : *mentions) w.String(m);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("Everyone").Bool(everyone);
  w.EndObject();
  return Sha256Hex(w.Take());
}

// Picks the first rule that applies: mentions, then everyone, then the admin alone. With no
// mentions, no everyone and no admin the result is empty and nobody is called. Mentions win even
// when everyone is set, and they replace the given cause with "mention".
std::vector<Slot> openingSpeakers(const std::vector<std::string>& mentioned, bool everyone, std::string_view by,
                                  std::string_view cause, const teamroster::Group& group, std::string_view ceiling) {
  std::vector<std::string> candidates;
  std::string why(cause);
  if (!mentioned.empty()) {
    candidates = mentioned;
    why = "mention";
  } else if (everyone || group.mode == teamroster::kModeEveryone) {
    // The admin goes first and usually appears again among the members; the filter below drops the
    // second entry. Admin a with members a, b, c gives a, b, c.
    if (!group.admin.empty()) candidates.push_back(group.admin);
    candidates.insert(candidates.end(), group.members.begin(), group.members.end());
  } else if (!group.admin.empty()) {
    candidates.push_back(group.admin);
  }
  std::vector<Slot> out;
  for (const auto& c : candidates) {
    // An author never calls itself, an admin who is not a member is skipped, and a repeated name
    // keeps its first place.
    if (c == by || !group.IsMember(c) || hasSlot(out, c)) continue;
    out.push_back(Slot{c, why, std::string(by), std::string(ceiling)});
  }
  return out;
}

Posted Service::UserPost(const Context& ctx, std::string_view group_id, std::string_view text, bool everyone,
                         const std::optional<std::vector<std::string>>& mentions) {
  return postWithSource(ctx, group_id, text, everyone, mentions, "", "");
}

Posted Service::UserPostWithID(const Context& ctx, std::string_view group_id, std::string_view text, bool everyone,
                               const std::optional<std::vector<std::string>>& mentions, std::string_view request_id) {
  return postWithSource(ctx, group_id, text, everyone, mentions, request_id, "");
}

Posted Service::postWithSource(const Context& ctx, std::string_view group_id, std::string_view text, bool everyone,
                               const std::optional<std::vector<std::string>>& mentions, std::string_view request_id,
                               std::string_view source) {
  OnExit on_exit([this] { changed(); });
  // A scheduled post runs inside the schedule's admission, which holds the
  // configuration lock already: taking it twice could wait behind a writer.
  std::shared_lock configuration(configuration_, std::defer_lock);
  if (source != kSourceScheduler) configuration.lock();
  if (Error err = checkPost(text)) return Posted{{}, err};
  // Held from the scan for an earlier request until the pump is done, so two posts with the same
  // id cannot both find nothing and both be written.
  auto round_lock = rounds_.lock(group_id);

  std::string digest;
  if (!request_id.empty()) {
    if (request_id.size() < kMinRequestID || request_id.size() > kMaxRequestID) {
      return Posted{{}, teamroster::kErrInvalid};
    }
    // The source is empty for the user, which leaves the plain digest. A scheduled post with the
    // same id and text therefore differs and is refused as reused.
    digest = groupPostDigest(text, mentions, everyone) + std::string(source);
    std::optional<GroupLine> earlier;
    Error scan = teamroster::ScanLines(store_, group_id, [&](const GroupLine& l) {
      if (l.RequestID == request_id) earlier = l;
    });
    if (scan) return Posted{{}, scan};
    if (earlier) {
      // Answered before the archive, busy and member checks, so a retry gets its stored line back
      // even if the group has changed since. The round is not touched.
      if (earlier->RequestDigest == digest) return Posted{*std::move(earlier), Error()};
      return Posted{{}, teamroster::kErrRequestReused};
    }
  }

  auto g = FindGroup(group_id);
  if (!g.ok()) return Posted{{}, g.error()};
  if (g->group.archived) return Posted{{}, kErrGroupArchived};
  if (source == kSourceScheduler) {
    auto current = teamroster::Round(store_, group_id);
    if (!current.ok()) return Posted{{}, current.error()};
    // Only scheduled posts are turned away from a busy group; the user's are always let in. This
    // has to come before the line is appended, so that a refused post leaves no trace.
    if (busy(*current)) return Posted{{}, kErrTargetBusy};
  }
  // Resolved before anything is written, so an unknown or outside name fails the whole post.
  auto ids = resolveMembers(mentions ? *mentions : std::vector<std::string>{}, "", g->roster, g->group);
  if (!ids.ok()) return Posted{{}, ids.error()};

  GroupLine l;
  l.Kind = "post";
  l.From = "user";
  l.Text = std::string(text);
  l.Mentions = *ids;
  l.At.value = now();
  l.RequestID = std::string(request_id);
  l.RequestDigest = digest;
  l.Source = std::string(source);
  auto stored = teamroster::AppendLine(ctx, store_, group_id, std::move(l));
  if (!stored.ok()) return Posted{{}, stored.error()};

  auto round = teamroster::Round(store_, group_id);
  // The line is already in the log from here on, so errors are returned together with it and the
  // caller can tell that the post itself was stored.
  if (!round.ok()) return Posted{*std::move(stored), round.error()};
  RoundState& r = *round;
  ++r.Round;
  r.Relays = 0;
  r.Queue = callNext(r.Queue, openingSpeakers(*ids, everyone, "user", "user", g->group,
                                              source == kSourceScheduler ? "workspace-write" : ""));
  // The user's word resumes what the relay limit paused.
  for (auto& s : r.Parked) {
    // A member who is already queued loses the parked slot, so nobody is called twice. The others
    // go behind the new speakers.
    if (!hasSlot(r.Queue, s.Member)) r.Queue.push_back(std::move(s));
  }
  r.Parked.clear();
  Error err = pump(ctx, r, g->roster, g->group);
  return Posted{*std::move(stored), std::move(err)};
}

// Unlike the user's post, this leaves the round number, the relay count and the parked slots
// alone, so agents cannot lift the relay limit by posting. There is no request id either, so a
// repeated call writes a second line.
Posted Service::AgentPost(const Context& ctx, std::string_view group_id, std::string_view text, const Caller& caller,
                          const std::vector<std::string>& mentions) {
  OnExit on_exit([this] { changed(); });
  std::shared_lock configuration(configuration_);
  if (Error err = checkPost(text)) return Posted{{}, err};
  auto round_lock = rounds_.lock(group_id);
  auto g = FindGroup(group_id);
  if (!g.ok()) return Posted{{}, g.error()};
  if (g->group.archived) return Posted{{}, kErrGroupArchived};
  const teamroster::Agent* agent = g->roster.FindAgent(caller.Agent);
  if (!agent) return Posted{{}, teamroster::kErrNoSuchAgent};
  // The main agent may post to a group it does not belong to; others must be members.
  if (!agent->main && !g->group.IsMember(agent->id)) return Posted{{}, teamroster::kErrNotMember};
  auto ids = resolveMembers(mentions, agent->id, g->roster, g->group);
  if (!ids.ok()) return Posted{{}, ids.error()};

  GroupLine l;
  l.Kind = "post";
  l.From = agent->id;
  l.Text = std::string(text);
  l.Mentions = *ids;
  l.At.value = now();
  auto stored = teamroster::AppendLine(ctx, store_, group_id, std::move(l));
  if (!stored.ok()) return Posted{{}, stored.error()};

  auto round = teamroster::Round(store_, group_id);
  if (!round.ok()) return Posted{*std::move(stored), round.error()};
  // A plain member's unaddressed post is only read by later speakers.
  if (!ids->empty() || agent->main || agent->id == g->group.admin) {
    round->Queue = callNext(round->Queue, openingSpeakers(*ids, false, agent->id, "post", g->group, caller.Ceiling));
  }
  // Runs even when nobody was added, so speakers who were already queued can still get their turn.
  Error err = pump(ctx, *round, g->roster, g->group);
  return Posted{*std::move(stored), std::move(err)};
}

}  // namespace tw::team

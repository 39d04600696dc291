#pragma once

// A group's directory groups/<group id>/: log.jsonl, the conversation as
// numbered lines (posts and turn-taking events), and round.json, the state
// of the group's speaking round. Appends and round saves serialise on
// log.jsonl.lock; readers take no lock. A group id that is not well formed
// is refused before any file is touched.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "teamroster/store.h"

namespace tw::teamroster {

inline constexpr size_t kMaxLineText = 20000;

struct GroupLine {
  int64_t Seq = 0;
  Timestamp At;
  std::string From;  // "user" or an agent id
  std::string Kind;  // "post" or "event"
  std::string Text;
  int64_t Length = 0;  // the full length in characters when Text was cut
  std::vector<std::string> Mentions;
  std::string Event;
  int64_t Count = 0;
  std::string Code;
  bool Late = false;
  std::string RequestID;
  std::string RequestDigest;
  std::string Source;  // "" or "scheduler"
};
TW_JSON_RECORD(GroupLine, TW_JSON_FIELD(Seq, "seq"), TW_JSON_FIELD(At, "at"), TW_JSON_FIELD(From, "from"),
               TW_JSON_FIELD(Kind, "kind"), TW_JSON_FIELD(Text, "text", json::OmitEmpty),
               TW_JSON_FIELD(Length, "length", json::OmitEmpty), TW_JSON_FIELD(Mentions, "mentions", json::OmitEmpty),
               TW_JSON_FIELD(Event, "event", json::OmitEmpty), TW_JSON_FIELD(Count, "count", json::OmitEmpty),
               TW_JSON_FIELD(Code, "code", json::OmitEmpty), TW_JSON_FIELD(Late, "late", json::OmitEmpty),
               TW_JSON_FIELD(RequestID, "requestId", json::OmitEmpty),
               TW_JSON_FIELD(RequestDigest, "requestDigest", json::OmitEmpty),
               TW_JSON_FIELD(Source, "source", json::OmitEmpty));

struct Slot {
  std::string Member;
  std::string Cause;  // "user", "mention", "hand" or "post"
  std::string By;
  std::string Ceiling;
};
TW_JSON_RECORD(Slot, TW_JSON_FIELD(Member, "member"), TW_JSON_FIELD(Cause, "cause"),
               TW_JSON_FIELD(By, "by", json::OmitEmpty), TW_JSON_FIELD(Ceiling, "ceiling", json::OmitEmpty));

struct SpeakingSlot {
  std::string Member;
  std::string Cause;
  std::string By;
  std::string Ceiling;
  std::string Key;
  Timestamp StartedAt;
  Timestamp LastEventAt;
};
TW_JSON_RECORD(SpeakingSlot, TW_JSON_FIELD(Member, "member"), TW_JSON_FIELD(Cause, "cause"),
               TW_JSON_FIELD(By, "by", json::OmitEmpty), TW_JSON_FIELD(Ceiling, "ceiling", json::OmitEmpty),
               TW_JSON_FIELD(Key, "key"), TW_JSON_FIELD(StartedAt, "startedAt"),
               TW_JSON_FIELD(LastEventAt, "lastEventAt"));

struct RoundState {
  int64_t Round = 0;
  int64_t Step = 0;
  std::vector<Slot> Queue;
  std::optional<SpeakingSlot> Speaking;
  std::vector<std::string> Working;
  int64_t Relays = 0;
  std::vector<Slot> Parked;
  std::map<std::string, int64_t> Seen;
};
TW_JSON_RECORD(RoundState, TW_JSON_FIELD(Round, "round"), TW_JSON_FIELD(Step, "step"), TW_JSON_FIELD(Queue, "queue"),
               TW_JSON_FIELD(Speaking, "speaking", json::OmitEmpty), TW_JSON_FIELD(Working, "working"),
               TW_JSON_FIELD(Relays, "relays"), TW_JSON_FIELD(Parked, "parked"), TW_JSON_FIELD(Seen, "seen"));

Result<std::string> GroupLogPath(const Store& store, std::string_view group_id);
// Masks secrets in Text, validates, cuts Text to 20000 characters and
// appends the line with the next number (At defaults to now, in UTC).
Result<GroupLine> AppendLine(const Context& ctx, const Store& store, std::string_view group_id, GroupLine line);
// What a read of the log gathered, and the read or decoding error that
// ended it early (the lines before the failure are kept beside it).
struct LinesRead {
  std::vector<GroupLine> lines;
  Error err;
};
// Lines numbered above after, oldest first; the first limit when limit > 0.
LinesRead Lines(const Store& store, std::string_view group_id, int64_t after, int limit);
// Lines numbered below before (all when before <= 0), oldest first; the
// last limit when limit > 0 (older ones are dropped while reading).
LinesRead LinesBefore(const Store& store, std::string_view group_id, int64_t before, int limit);
Error ScanLines(const Store& store, std::string_view group_id, const std::function<void(const GroupLine&)>& fn);
Result<RoundState> Round(const Store& store, std::string_view group_id);
Error SaveRound(const Context& ctx, const Store& store, std::string_view group_id, const RoundState& round);

namespace internal {
// groups/<group id> under the team directory; the id must be well formed.
Result<std::string> groupDir(const Store& store, std::string_view group_id);
Error checkLine(const GroupLine& line);
Error checkRound(const RoundState& round);
}  // namespace internal

}  // namespace tw::teamroster

/*
 * Keeps a group's conversation log and speaking-round state on disk. Every public function
 * resolves the group id through groupDir, so a malformed id never becomes a path. Log reads all
 * pass through readLines, which decodes the file from its start and hands each line to a callback;
 * AppendLine uses the same scan to find the next number. Validation lives in checkLine and
 * checkRound: lines are checked before they are appended, rounds both before saving and after
 * loading.
 */
#include "teamroster/grouplog.h"

#include <deque>

#include "base/path.h"
#include "base/strings.h"
#include "secrets/mask.h"

namespace tw::teamroster {

TW_JSON_DEFINE(GroupLine);
TW_JSON_DEFINE(Slot);
TW_JSON_DEFINE(SpeakingSlot);
TW_JSON_DEFINE(RoundState);

namespace {

constexpr std::string_view kLogName = "log.jsonl";

bool isEventKind(std::string_view e) {
  for (std::string_view k :
       {"cut", "failed", "memory", "missed", "passed", "paused", "resumed", "stopped", "working", "finished"}) {
    if (e == k) return true;
  }
  return false;
}

bool isCause(std::string_view c) {
  return c == "user" || c == "mention" || c == "hand" || c == "post";
}

Error checkSlot(std::string_view member, std::string_view by, std::string_view ceiling, std::string_view cause) {
  if (!IsAgentID(member) || !(by.empty() || by == "user" || IsAgentID(by))) {
    return NewFieldError("round.member", kErrInvalid);
  }
  if (!IsPermissionCeiling(ceiling)) return NewFieldError("ceiling", kErrInvalid);
  if (!isCause(cause)) return NewFieldError("round.cause", kErrInvalid);
  return Error();
}

// The mask may grow while it is applied (a source polled for the first
// time); apply it until the text stops changing.
std::string maskStable(std::string text) {
  // An ordinary text needs one pass to mask and a second to see that nothing changed. The bound of
  // four ends the loop even when the text is still changing.
  for (int i = 0; i < 4; ++i) {
    std::string next = secrets::Masker().String(text);
    if (next == text) break;
    text = std::move(next);
  }
  return text;
}

Error readLines(const std::string& path, const std::function<void(GroupLine&&)>& fn) {
  return internal::readJSONL(path, [&](std::string_view raw) -> Error {
    GroupLine line;
    // A line that does not decode returns its error here, before fn runs, so callbacks see only
    // fully decoded lines.
    TW_TRY(json::UnmarshalInto(raw, line));
    fn(std::move(line));
    return Error();
  });
}

}  // namespace

namespace internal {

Result<std::string> groupDir(const Store& store, std::string_view group_id) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  // The id becomes a path component, so its form is checked before joining; "../" in front of a
  // valid id is refused here.
  if (!IsGroupID(group_id)) return NewFieldError("group.id", kErrInvalid);
  return JoinPath(store.Dir, "groups", group_id);
}

Error checkLine(const GroupLine& l) {
  if (!(l.Source.empty() || l.Source == "scheduler")) return NewFieldError("line.source", kErrInvalid);
  if (!(l.From == "user" || IsAgentID(l.From))) return NewFieldError("line.from", kErrInvalid);
  for (const auto& m : l.Mentions) {
    if (!IsAgentID(m)) return NewFieldError("mentions", kErrInvalid);
  }
  if (!IsLineCode(l.Code)) return NewFieldError("line.code", kErrInvalid);
  if (l.Kind == "post") {
    // A post carries neither an event nor a code; both violations are reported under line.event.
    if (!l.Event.empty() || !l.Code.empty()) return NewFieldError("line.event", kErrInvalid);
  } else if (l.Kind == "event") {
    if (!isEventKind(l.Event)) return NewFieldError("line.event", kErrInvalid);
  } else {
    return NewFieldError("line.kind", kErrInvalid);
  }
  return Error();
}

Error checkRound(const RoundState& r) {
  for (const auto* list : {&r.Queue, &r.Parked}) {
    for (const auto& s : *list) TW_TRY(checkSlot(s.Member, s.By, s.Ceiling, s.Cause));
  }
  if (r.Speaking) TW_TRY(checkSlot(r.Speaking->Member, r.Speaking->By, r.Speaking->Ceiling, r.Speaking->Cause));
  for (const auto& w : r.Working) {
    if (!IsAgentID(w)) return NewFieldError("round.member", kErrInvalid);
  }
  for (const auto& [k, v] : r.Seen) {
    if (!IsAgentID(k)) return NewFieldError("round.member", kErrInvalid);
  }
  if (r.Relays < 0 || r.Round < 0 || r.Step < 0) return NewFieldError("round", kErrInvalid);
  return Error();
}

}  // namespace internal

Result<std::string> GroupLogPath(const Store& store, std::string_view group_id) {
  TW_ASSIGN_OR_RETURN(std::string dir, internal::groupDir(store, group_id));
  return JoinPath(dir, kLogName);
}

Result<GroupLine> AppendLine(const Context& ctx, const Store& store, std::string_view group_id, GroupLine line) {
  // Masking comes before the cut: a secret lying across the limit would otherwise be halved and no
  // longer match. The count below is therefore that of the masked text.
  line.Text = maskStable(std::move(line.Text));
  TW_TRY(internal::checkLine(line));
  TW_ASSIGN_OR_RETURN(std::string dir, internal::groupDir(store, group_id));
  size_t count = RuneCount(line.Text);
  if (count > kMaxLineText) {
    size_t off = 0;
    // The limit counts characters while resize takes bytes, so this walks 20000 runes to find the
    // byte offset. For 20001 two-byte characters off ends at 40000 and no character is split.
    for (size_t i = 0; i < kMaxLineText; ++i) off += DecodeRune(std::string_view(line.Text).substr(off)).size;
    line.Text.resize(off);
    line.Length = static_cast<int64_t>(count);
  }
  std::string path = JoinPath(dir, kLogName);
  TW_TRY(internal::withLock(ctx, store, dir, kLogName, [&]() -> Error {
    int64_t last = 0;
    // The highest number is read under the lock, so two appenders cannot pick the same one. An
    // empty log leaves last at 0 and the first line gets 1; a line that does not decode fails the
    // append.
    TW_TRY(readLines(path, [&](GroupLine&& l) { last = l.Seq; }));
    line.Seq = last + 1;
    if (line.At.value.IsZero()) line.At.value = Time::FromWallTime(RealClock().Now());
    return internal::appendJSONL(path, line);
  }));
  return line;
}

LinesRead Lines(const Store& store, std::string_view group_id, int64_t after, int limit) {
  LinesRead out;
  auto path = GroupLogPath(store, group_id);
  if (!path.ok()) {
    out.err = path.error();
    return out;
  }
  out.err = readLines(*path, [&](GroupLine&& l) {
    if (l.Seq > after && (limit <= 0 || out.lines.size() < static_cast<size_t>(limit)))
      out.lines.push_back(std::move(l));
  });
  return out;
}

LinesRead LinesBefore(const Store& store, std::string_view group_id, int64_t before, int limit) {
  LinesRead out;
  auto path = GroupLogPath(store, group_id);
  if (!path.ok()) {
    out.err = path.error();
    return out;
  }
  std::deque<GroupLine> kept;
  out.err = readLines(*path, [&](GroupLine&& l) {
    if (before > 0 && l.Seq >= before) return;
    kept.push_back(std::move(l));
    // Dropping the oldest keeps at most limit lines in memory between calls. With before 8 and
    // limit 3, pushing 7 makes 4, 5, 6, 7 and drops 4.
    if (limit > 0 && kept.size() > static_cast<size_t>(limit)) kept.pop_front();
  });
  // This runs after a failed read too, which is how the lines before the failure reach the caller.
  out.lines.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

Error ScanLines(const Store& store, std::string_view group_id, const std::function<void(const GroupLine&)>& fn) {
  TW_ASSIGN_OR_RETURN(std::string path, GroupLogPath(store, group_id));
  return readLines(path, [&](GroupLine&& l) { fn(l); });
}

Result<RoundState> Round(const Store& store, std::string_view group_id) {
  TW_ASSIGN_OR_RETURN(std::string dir, internal::groupDir(store, group_id));
  std::string text;
  bool found = false;
  TW_TRY(internal::readWhole(JoinPath(dir, "round.json"), text, found));
  // A group that has not saved a round yet gets the default state, not an error.
  if (!found) return RoundState{};
  RoundState r;
  if (Error err = json::UnmarshalInto(text, r)) return Errorf("%w: %w", kErrCorrupt, err);
  if (Error err = internal::checkRound(r)) return Errorf("%w: %w", kErrCorrupt, err);
  return r;
}

Error SaveRound(const Context& ctx, const Store& store, std::string_view group_id, const RoundState& round) {
  // The same check runs in Round, so a state it would call corrupt is refused before it is
  // written.
  TW_TRY(internal::checkRound(round));
  TW_ASSIGN_OR_RETURN(std::string dir, internal::groupDir(store, group_id));
  TW_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(round, "", "  "));
  return internal::withLock(ctx, store, dir, kLogName,
                            [&] { return internal::writeWhole(JoinPath(dir, "round.json"), text); });
}

}  // namespace tw::teamroster

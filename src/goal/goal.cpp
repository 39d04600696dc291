/*
 * Writes and reads goal snapshots as JSON and carries the typed goal failure through the general
 * error chain. Reading goes through the reader for View and then SnapshotOf, so both records
 * accept the same members.
 */
#include "goal/goal.h"

#include "base/time.h"

namespace tw::goal {

void WriteJson(json::Writer& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("id").String(s.id);
  w.Key("revision").Uint(s.revision);
  w.Key("objective").String(s.objective);
  w.Key("phase").String(s.phase);
  w.Key("maxGoalRounds");
  if (s.max_goal_rounds) {
    w.Uint(*s.max_goal_rounds);
  } else {
    w.Null();
  }
  w.Key("roundsStarted").Uint(s.rounds_started);
  if (s.work_duration_ms != 0) w.Key("workDurationMs").Int(s.work_duration_ms);
  if (s.blocked_reason) w.Key("blockedReason").Write(*s.blocked_reason);
  w.Key("createdAt").String(FormatRFC3339Nano(s.created_at));
  w.Key("updatedAt").String(FormatRFC3339Nano(s.updated_at));
  w.EndObject();
}

tw::Error ReadJson(const json::Value& j, Snapshot& s) {
  // Null succeeds and leaves s as the caller had it.
  if (j.IsNull()) return tw::Error();
  if (!j.IsObject()) return json::TypeMismatch(j, "object");
  // The view's reader knows every snapshot member; the view-only members are
  // simply not there.
  View v;
  TW_TRY(ReadJson(j, v));
  s = SnapshotOf(v);
  return tw::Error();
}

Snapshot SnapshotOf(const View& v) {
  // The initializers are positional, so their order must follow the field order of Snapshot.
  return Snapshot{v.id,
                  v.revision,
                  v.objective,
                  v.phase,
                  v.max_goal_rounds,
                  v.rounds_started,
                  v.work_duration_ms,
                  v.blocked_reason,
                  v.created_at,
                  v.updated_at};
}

tw::Error Error::ToError() const {
  // The whole struct travels inside the error, which lets ErrorCodeOf recover the code after the
  // error has been wrapped.
  return tw::Error::Typed(*this, message);
}

std::string ErrorCodeOf(const tw::Error& err) {
  const Error* g = As<Error>(err);
  return g ? g->code : std::string();
}

TW_JSON_DEFINE(Ref);

}  // namespace tw::goal

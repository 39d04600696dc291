/*
 * Converts a goal view to and from its JSON object. Writing puts the keys in a fixed order and
 * leaves out the work time, block reason and stop reason when they hold nothing. Reading goes by
 * key name in whatever order the members come, so a left-out key simply keeps the value the view
 * had before. Neither direction checks that phase, activation and reasons fit together.
 */
#include "goal/view.h"

#include "base/time.h"

namespace tw::goal {

void WriteJson(json::Writer& w, const View& v) {
  w.BeginObject();
  w.Key("id").String(v.id);
  w.Key("revision").Uint(v.revision);
  w.Key("objective").String(v.objective);
  w.Key("phase").String(v.phase);
  // The key is always written, with null for "no limit", so a reader can tell that apart from a
  // limit.
  w.Key("maxGoalRounds");
  if (v.max_goal_rounds) {
    w.Uint(*v.max_goal_rounds);
  } else {
    w.Null();
  }
  w.Key("roundsStarted").Uint(v.rounds_started);
  if (v.work_duration_ms != 0) w.Key("workDurationMs").Int(v.work_duration_ms);
  if (v.blocked_reason) w.Key("blockedReason").Write(*v.blocked_reason);
  w.Key("createdAt").String(FormatRFC3339Nano(v.created_at));
  w.Key("updatedAt").String(FormatRFC3339Nano(v.updated_at));
  w.Key("activation").String(v.activation);
  if (!v.stop_reason.empty()) w.Key("stopReason").String(v.stop_reason);
  w.EndObject();
}

namespace {

// A null leaves `out` as it was. A string has to be an RFC 3339 time, and other JSON types are
// refused.
tw::Error readTime(const json::Value& j, WallTime& out) {
  if (j.IsNull()) return tw::Error();
  if (!j.IsString()) return json::TypeMismatch(j, "time");
  TW_ASSIGN_OR_RETURN(out, ParseRFC3339(j.AsString()));
  return tw::Error();
}

}  // namespace

// Members are stored one after another, so a failure leaves the earlier ones already changed in
// `v`. Pass a fresh view if missing keys should mean default values.
tw::Error ReadJson(const json::Value& j, View& v) {
  if (j.IsNull()) return tw::Error();
  if (!j.IsObject()) return json::TypeMismatch(j, "object");
  for (const auto& [key, value] : j.Members()) {
    tw::Error err;
    if (key == "id") {
      err = json::UnmarshalValue(value, v.id);
    } else if (key == "revision") {
      err = json::UnmarshalValue(value, v.revision);
    } else if (key == "objective") {
      err = json::UnmarshalValue(value, v.objective);
    } else if (key == "phase") {
      err = json::UnmarshalValue(value, v.phase);
    } else if (key == "maxGoalRounds") {
      err = json::UnmarshalValue(value, v.max_goal_rounds);
    } else if (key == "roundsStarted") {
      err = json::UnmarshalValue(value, v.rounds_started);
    } else if (key == "workDurationMs") {
      err = json::UnmarshalValue(value, v.work_duration_ms);
    } else if (key == "blockedReason") {
      err = json::UnmarshalValue(value, v.blocked_reason);
    } else if (key == "createdAt") {
      err = readTime(value, v.created_at);
    } else if (key == "updatedAt") {
      err = readTime(value, v.updated_at);
    } else if (key == "activation") {
      err = json::UnmarshalValue(value, v.activation);
    } else if (key == "stopReason") {
      err = json::UnmarshalValue(value, v.stop_reason);
    }
    // An unknown key matches no branch, so `err` stays empty and the key is skipped. A real error
    // is given the name of its key.
    if (err) return err.Wrap(std::string("goal view ") + std::string(key));
  }
  return tw::Error();
}

TW_JSON_DEFINE(BlockReason);

}  // namespace tw::goal

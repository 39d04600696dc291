#include "goal/machine.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

namespace tw::goal {

namespace {

tw::Error goalError(std::string code, std::string message) {
  return Error{std::move(code), std::move(message)}.ToError();
}

tw::Error unsupported(std::string message) {
  return goalError("GOAL_UNSUPPORTED_VERSION", std::move(message));
}

tw::Error validateSnapshot(const Snapshot& s) {
  if (s.work_duration_ms < 0) return unsupported("goal state has negative work duration");
  if (s.id.empty() || s.revision == 0) return unsupported("goal state has invalid identity");
  if (TrimSpace(s.objective).empty()) return goalError("GOAL_INVALID_OBJECTIVE", "goal objective must not be empty");
  if (s.max_goal_rounds && (*s.max_goal_rounds == 0 || *s.max_goal_rounds < s.rounds_started)) {
    return goalError("GOAL_INVALID_MAX_ROUNDS", "max goal rounds must be positive and not below admitted rounds");
  }
  if (s.phase == "active" || s.phase == "paused" || s.phase == "complete") {
    if (s.blocked_reason) return unsupported("non-blocked goal contains blockedReason");
  } else if (s.phase == "blocked") {
    if (!s.blocked_reason || TrimSpace(s.blocked_reason->code).empty() ||
        TrimSpace(s.blocked_reason->message).empty()) {
      return goalError("GOAL_INVALID_BLOCK_REASON", "blocked goal requires a code and message");
    }
  } else {
    return unsupported("unsupported goal phase " + json::Quote(s.phase));
  }
  if (s.created_at == WallTime{} || s.updated_at < s.created_at) {
    return unsupported("goal state has invalid timestamps");
  }
  return tw::Error();
}

}  // namespace

View Machine::viewLocked() const {
  const Snapshot& s = *current_;
  View v;
  v.id = s.id;
  v.revision = s.revision;
  v.objective = s.objective;
  v.phase = s.phase;
  v.max_goal_rounds = s.max_goal_rounds;
  v.rounds_started = s.rounds_started;
  v.work_duration_ms = s.work_duration_ms;
  v.blocked_reason = s.blocked_reason;
  v.created_at = s.created_at;
  v.updated_at = s.updated_at;
  v.activation = activation_;
  v.stop_reason = stop_reason_;
  return v;
}

std::optional<View> Machine::Get() const {
  std::lock_guard lock(mu_);
  if (!current_) return std::nullopt;
  return viewLocked();
}

std::optional<View> Machine::Disarm(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (!current_) return std::nullopt;
  if (current_->phase == "active") {
    activation_ = std::string(kActivationDisarmed);
    stop_reason_ = std::string(TrimSpace(reason));
  }
  return viewLocked();
}

Result<std::string> Machine::Encode() const {
  std::map<std::string, std::string> members;
  {
    std::lock_guard lock(mu_);
    members["version"] = "1";
    if (current_) {
      TW_ASSIGN_OR_RETURN(members["current"], json::Marshal(*current_));
    } else {
      members["current"] = "null";
    }
    if (cleared_) {
      TW_ASSIGN_OR_RETURN(members["cleared"], json::Marshal(*cleared_));
      members["clearedAt"] = cleared_at_ ? json::Quote(FormatRFC3339Nano(*cleared_at_)) : std::string("null");
    }
    for (const auto& [key, raw] : extra_) members.emplace(key, raw);
  }
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, raw] : members) w.Key(key).Raw(raw);
  w.EndObject();
  if (w.error()) return w.error();
  return w.Take();
}

Result<std::optional<View>> Machine::Restore(std::string_view document) {
  Result<json::Value> parsed = json::Value::Parse(document);
  if (!parsed.ok()) return unsupported("decode goal state: " + parsed.error().Message());
  if (!parsed->IsObject()) return unsupported("decode goal state: the document is not an object");
  int64_t version = 0;
  std::optional<Snapshot> current;
  std::optional<Ref> cleared;
  std::optional<WallTime> cleared_at;
  std::map<std::string, std::string> extra;
  for (const auto& [key, value] : parsed->Members()) {
    tw::Error err;
    if (key == "version") {
      if (!value.IsNull()) {
        Result<int64_t> v = value.AsInt64();
        if (v.ok()) {
          version = *v;
        } else {
          err = v.error();
        }
      }
    } else if (key == "current") {
      if (!value.IsNull()) {
        Snapshot s;
        err = ReadJson(value, s);
        if (!err) current = std::move(s);
      }
    } else if (key == "cleared") {
      if (!value.IsNull()) {
        Ref r;
        err = json::UnmarshalValue(value, r);
        if (!err) cleared = std::move(r);
      }
    } else if (key == "clearedAt") {
      if (value.IsString()) {
        Result<WallTime> t = ParseRFC3339(value.AsString());
        if (t.ok()) {
          cleared_at = *t;
        } else {
          err = t.error();
        }
      } else if (!value.IsNull()) {
        err = json::TypeMismatch(value, "time");
      }
    } else {
      extra[std::string(key)] = std::string(value.Raw());
    }
    if (err) return unsupported("decode goal state: " + err.Message());
  }
  if (version != 1) return unsupported("unsupported goal state version " + std::to_string(version));
  if (current) TW_TRY(validateSnapshot(*current));
  std::lock_guard lock(mu_);
  current_ = std::move(current);
  cleared_ = std::move(cleared);
  cleared_at_ = cleared_ ? cleared_at : std::nullopt;
  extra_ = std::move(extra);
  activation_ = std::string(kActivationDisarmed);
  stop_reason_ = "cold-restore";
  if (!current_) return std::optional<View>();
  return std::optional<View>(viewLocked());
}

}  // namespace tw::goal

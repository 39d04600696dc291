#pragma once

// The installation's machine identity: a 32-byte key kept in the state
// directory, and the opaque session ids that machine clients see instead of
// the real ones.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "session/layout.h"

namespace tw::cli {

// Loads machine-id.key of the state directory, creating it (32 random
// bytes, 0600, the directory 0700) on first use, under its lock and within
// 5 seconds.
Result<std::string> loadMachineIdentityKey();
// The same in the given directory.
Result<std::string> loadMachineIdentityKeyIn(std::string_view state_dir);

// "session_" and 32 lower-case hex digits keyed by the machine key; empty
// for a blank session id or a key that is not 32 bytes long.
std::string machineSessionIDWithKey(std::string_view session_id, std::string_view key);

// One stored session as machine clients see it (keys in this order, all
// always present).
struct machineSession {
  std::string id;          // machine session id
  std::string created_at;  // machineTime; "" when unknown
  std::string updated_at;
  std::string scope;  // "project" or "global"
  int64_t turns = 0;
  std::string state;  // "active", "idle" or "interrupted"
  friend bool operator==(const machineSession&, const machineSession&) = default;
};
TW_JSON_RECORD(machineSession, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(created_at, "created_at"),
               TW_JSON_FIELD(updated_at, "updated_at"), TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(turns, "turns"),
               TW_JSON_FIELD(state, "state"));

// Every catalogue summary of the session directory's store, in catalogue
// order, read through the store's query handle (the process's one service
// of that store) in pages of 100; a summary whose metadata is not "ready" is
// rebuilt first (which writes its catalogue metadata file). Any failed page
// or rebuild fails the whole call; so does a cursor that does not advance
// ("session catalog cursor did not advance"); no service gives "session
// service unavailable".
Result<std::vector<session::SessionInfo>> machineSessionCatalog(const Context& ctx, std::string_view sessions_dir);

// The machine view of every non-empty session of the directory's store:
// "active" while some process holds its writer, else "interrupted" when its
// last turn never ended or ended interrupted, else "idle"; scope "project"
// unless the store is the global one and the session records no working
// directory. Ordered by `updated_at` text, greatest first, then by `id`.
// One unreadable session fails the whole list.
Result<std::vector<machineSession>> machineSessions(std::string_view sessions_dir, std::string_view key);

}  // namespace tw::cli

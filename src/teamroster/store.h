#pragma once

// The team directory: every file a team of agents lives in (the roster,
// agent exchanges, group logs and rounds, schedules, the secret book and the
// group preferences). A Store holds the directory's path and nothing else;
// every operation reads, locks and writes the files itself, so any number of
// Stores in one process or several may point at one directory at once.
//
// Readers take no lock: writers replace whole files atomically (mode 0600,
// in directories of mode 0700) or append whole flushed lines. Writers of one
// file serialise on that file's lock file ("<file>.lock" beside it, made on
// first use and never deleted). Nothing is cached in memory.
//
// Callers test the error values below by identity (Is) and FieldError by
// its type (As), never by text.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace tw::teamroster {

extern const Error kErrInvalid;          // "field value is invalid"
extern const Error kErrTooLong;          // "field is too long"
extern const Error kErrRequired;         // "required field is empty"
extern const Error kErrNameTaken;        // "name is already taken"
extern const Error kErrNoSuchAgent;      // "no such agent"
extern const Error kErrNoSuchGroup;      // "no such group"
extern const Error kErrNoSuchExchange;   // "no such exchange"
extern const Error kErrExchangeSettled;  // "exchange has already settled"
extern const Error kErrAgentCapacity;    // "the team has reached its agent capacity"
extern const Error kErrGroupCapacity;    // "the team has reached its group capacity"
extern const Error kErrNoMainAgent;      // "the team needs at least one main agent"
extern const Error kErrGroupSize;        // "group size is out of range"
extern const Error kErrNotMember;        // "agent is not a member of the group"
extern const Error kErrCorrupt;          // "roster file is corrupt" (any file of the directory)
extern const Error kErrNewerVersion;     // "roster was written by a newer version"
extern const Error kErrConflict;         // "roster changed since it was read"
extern const Error kErrRequestReused;    // "request id was already used for a different message"
extern const Error kErrTeamOpen;         // "the team is open for writing in another process"
extern const Error kErrNoStoreDir;       // "teamroster: no store directory"

// A field that failed validation. Its error's text is "<field>: <err>" and
// Is() sees through to err.
struct FieldError {
  std::string Field;
  Error Err;
};
Error NewFieldError(std::string_view field, const Error& err);

// A stored time: RFC 3339 with up to nine fraction digits, in the zone it
// carries; the zero time is written "0001-01-01T00:00:00Z".
struct Timestamp {
  Time value;
  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.value == b.value; }
};
void WriteJson(json::Writer& w, const Timestamp& t);
Error ReadJson(const json::Value& v, Timestamp& t);

// Releases the process lease; safe to call more than once.
using ReleaseFunc = std::function<void()>;

struct Store {
  std::string Dir;  // the team directory

  // Makes this process the team's only writer until the release function
  // runs or the process ends. Never waits: a lease held by anyone else, in
  // this process or another, fails with kErrTeamOpen.
  Result<ReleaseFunc> AcquireLease() const;
};

// The pattern checks of the whole directory (compiled once).
bool IsAgentID(std::string_view s);
bool IsGroupID(std::string_view s);
bool IsExchangeID(std::string_view s);
bool IsRequestID(std::string_view s);
bool IsPermissionCeiling(std::string_view s);  // empty or one of the three ceilings
bool IsLineCode(std::string_view s);
bool IsAvatarName(std::string_view s);
bool IsAvatarHexColor(std::string_view s);
bool IsSecretName(std::string_view s);
bool IsSecretSlot(std::string_view s);

namespace internal {

// How long a lock is waited for when the caller's context has no deadline.
inline constexpr Duration kLockWait = std::chrono::seconds(5);

// Runs fn while holding "<dir>/<file>.lock" exclusively (the directory made
// when missing). fn must not lock the same file.
Error withLock(const Context& ctx, const Store& store, std::string_view dir, std::string_view file,
               const std::function<Error()>& fn);

// Calls fn with every complete, non-blank line of a JSONL file, as stored.
// A missing file has no lines; bytes after the last newline are a torn
// append and ignored. fn's error comes back as kErrCorrupt with the path and
// line number (counting blank lines).
Error readJSONL(std::string_view path, const std::function<Error(std::string_view)>& fn);
// readJSONL over a file's bytes already read; path only names it in errors.
Error scanJSONL(std::string_view data, std::string_view path, const std::function<Error(std::string_view)>& fn);

// Appends one encoded line and flushes it; first cuts a torn tail. The
// caller holds the file's lock.
Error appendLine(std::string_view path, std::string_view encoded);
template <class T>
Error appendJSONL(std::string_view path, const T& value) {
  TW_ASSIGN_OR_RETURN(std::string line, json::Marshal(value));
  return appendLine(path, line);
}

// Replaces a whole file atomically and durably at mode 0600, making its
// directory (0700) first.
Error writeWhole(std::string_view path, std::string_view data);

// Reads a whole file; a missing one gives found = false and no error.
Error readWhole(std::string_view path, std::string& out, bool& found);

// 16 lower-case hexadecimal characters of 8 random bytes.
std::string randomHex();
std::string newAgentID();
std::string newGroupID();

// The first failure of the line check: required, at most max code points,
// no control characters.
Error checkLine(std::string_view field, std::string_view value, size_t max, bool required);
bool hasControl(std::string_view s);

}  // namespace internal
}  // namespace tw::teamroster

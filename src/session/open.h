#pragma once

// Creating and opening a session for writing: the one way a Store is made.
// Opening takes the session's writer, checks manifest and codec, makes sure
// of the storage identity and the recovery cache, loads the start-up state,
// removes what dead writers left (staged appends), cuts a torn tail, raises
// the writer generation and opens the log; binding wraps the store in a
// write-behind binding and a writable Session that starts where the durable
// log ends. Runs on the caller's task.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "session/manifest.h"
#include "session/persistence_binding.h"
#include "session/recovery_cache.h"
#include "session/session.h"
#include "session/store.h"

namespace tw::session {

struct OpenOptions {
  std::optional<Context> context;  // none: a background context
  AfterFuncFn after_func;          // timers of the binding
  WriteFn write_fn;                // replaces writeAllContext
  SyncFn sync_fn;                  // replaces the log's fsync
  bool external_history = false;   // bounded start-up; copied into the Session
  // Called after loading with: from cache, bytes read, log size, commits
  // replayed after a checkpoint (also when loading failed).
  std::function<void(bool, int64_t, int64_t, int64_t)> startup_observer;
  bool disable_recovery_publish = false;
  // The directory was just made by createWithOptions with its manifest at
  // the first writer generation: an open that finds it so keeps it as it is
  // instead of writing it again.
  bool just_created = false;
  // The storage identity createWithOptions wrote into the directory it
  // just made. An open that finds the directory as it was made (no writer
  // has opened it since: the first writer generation and an empty log)
  // takes it as the identity in force, and skips the checks and clean-ups
  // that only a log or the leftovers of an earlier writer need.
  std::optional<storageIdentity> created_identity;
};

// Builds the header of the create request and creates the session.
Result<std::shared_ptr<Session>> CreateWithOptions(std::string_view dir, const CreateOptions& create, OpenOptions opts);
// Creates the directory (assembled as a hidden sibling ".<id>.create-<random>"
// and published by one rename that never replaces: ErrSessionExists when the
// directory exists), then opens it.
Result<std::shared_ptr<Session>> createWithOptions(std::string_view dir, std::string_view id,
                                                   const std::optional<SessionHeader>& header, SessionKind kind,
                                                   OpenOptions opts);
// Opens an existing directory for writing; a missing one is created as an
// ordinary session without header.
Result<std::shared_ptr<Session>> OpenWithOptions(std::string_view dir, std::string_view id, OpenOptions opts);
Result<std::shared_ptr<Store>> openExistingHandle(std::string_view dir, std::string_view id, const OpenOptions& opts);
std::shared_ptr<Session> bindSession(std::shared_ptr<Store> store, const OpenOptions& opts);

}  // namespace tw::session

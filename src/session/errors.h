#pragma once

// Sentinel errors of package session: single shared values that callers
// compare by identity (Is) through any wrapping. A wrapping error's text is
// the sentinel's text, a colon and a blank, then the detail.

#include "base/error.h"

namespace tw::session {

extern const Error ErrUnsupportedStorageVersion;  // "unsupported session storage version"
extern const Error ErrDamagedStore;               // "damaged session store"
extern const Error ErrStaleWriterGeneration;      // "stale session writer generation"
extern const Error ErrOperationConflict;          // "session operation id conflicts with an earlier batch"
extern const Error ErrUncertainPersistence;       // "session persistence result is uncertain"
extern const Error ErrSessionNotFound;            // "session not found"
extern const Error ErrSessionExists;              // "session already exists"
extern const Error ErrWriterOwned;                // "session writer is owned by another runtime"
extern const Error ErrReadOnlyHandle;             // "session handle is read-only"
extern const Error ErrTitleChanged;               // "session title changed"
extern const Error ErrRuntimeNotAttached;         // "session runtime is not attached"
extern const Error ErrRuntimeRetiring;            // "session runtime is retiring"
extern const Error ErrRuntimeBound;               // "session runtime still has client bindings"
extern const Error ErrRuntimeBusy;                // "session runtime already has an activity"
// "session execution generation no longer owns commit authority"
extern const Error ErrStaleExecutionGeneration;

// The platform's closed-file error, "file already closed" (Is(err, kErrClosed)).
Error ErrFileClosed();

}  // namespace tw::session

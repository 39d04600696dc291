/*
 * Defines the session package's shared error values at namespace scope, so an initializer in
 * another source file may run before they are built.
 */
#include "session/errors.h"

namespace tw::session {

const Error ErrUnsupportedStorageVersion = Error::Sentinel("unsupported session storage version");
// Export wraps this with %w when a referenced object cannot be opened or its stored digest or size
// differs.
const Error ErrDamagedStore = Error::Sentinel("damaged session store");
const Error ErrStaleWriterGeneration = Error::Sentinel("stale session writer generation");
const Error ErrOperationConflict = Error::Sentinel("session operation id conflicts with an earlier batch");
const Error ErrUncertainPersistence = Error::Sentinel("session persistence result is uncertain");
const Error ErrSessionNotFound = Error::Sentinel("session not found");
// Export and import return this before staging anything; a target that appears later makes the
// no-replace rename fail instead.
const Error ErrSessionExists = Error::Sentinel("session already exists");
const Error ErrWriterOwned = Error::Sentinel("session writer is owned by another runtime");
const Error ErrReadOnlyHandle = Error::Sentinel("session handle is read-only");
const Error ErrTitleChanged = Error::Sentinel("session title changed");
const Error ErrRuntimeNotAttached = Error::Sentinel("session runtime is not attached");
const Error ErrRuntimeRetiring = Error::Sentinel("session runtime is retiring");
const Error ErrRuntimeBound = Error::Sentinel("session runtime still has client bindings");
const Error ErrRuntimeBusy = Error::Sentinel("session runtime already has an activity");
const Error ErrStaleExecutionGeneration =
    Error::Sentinel("session execution generation no longer owns commit authority");

// Built on each call, so kErrClosed is not read during static initialization; match the cause, not
// this value.
Error ErrFileClosed() {
  return Error::WithCauses("file already closed", {kErrClosed});
}

}  // namespace tw::session

#pragma once

// What a failed run tells the person: a failure caused by a full disk (or an
// exhausted quota), wherever on the way to disk it came up, reads as the one
// message that names free disk space; the original error stays its cause.

#include "base/error.h"

namespace tw::cli {

// err, or its full-disk form. When the failure also left the session log
// uncertain (an append that may have reached it), the message says that
// too; a log known to be as it was is not mentioned.
Error userFacingRunError(const Error& err);

}  // namespace tw::cli

#pragma once

// Properties that the log scanner must keep for any input, checked on one
// input: the target of the frame-parser fuzzer and of its corpus replayer.

#include <string_view>

#include "base/error.h"

namespace tw::session {

// Scans `data` as a whole log and checks: the scan ends (with or without an
// error) and delivers commits with consecutive sequences from 1; the verified
// prefix alone scans to the same commits without error; cutting that prefix
// inside its last commit delivers all but that commit, without error; every
// run of commits the scan past damage keeps after the prefix lies after the
// one before, at later sequences, and scans alone to exactly the commits it
// claims; the delivered commits re-encoded scan back to themselves. The
// first broken property as an error; success otherwise.
Error checkFrameScanProperties(std::string_view data);

}  // namespace tw::session

#pragma once

// RFC 3339 timestamps for WallTime, always written in UTC ("Z").

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace tw {

// "2026-12-17T18:48:57Z": whole seconds, the fraction dropped (rounded down).
std::string FormatRFC3339(WallTime t);
// "2026-12-17T18:48:57.120Z": always three fraction digits, for logs.
std::string FormatRFC3339Millis(WallTime t);
// "2026-12-17T18:48:57.12Z": up to nine fraction digits with trailing zeros
// (and a bare dot) removed, like Go's RFC3339Nano.
std::string FormatRFC3339Nano(WallTime t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with up to nine
// fraction digits and any offset, converting to UTC. Fields are range
// checked (the day against its month, no leap second). Fails with
// "parsing time \"<text>\": <reason>"; times that WallTime cannot hold
// (it spans about 1678 to 2262) fail with "time out of range" rather than
// wrapping around.
Result<WallTime> ParseRFC3339(std::string_view text);

}  // namespace tw

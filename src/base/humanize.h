#pragma once

// Human-readable sizes and durations.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace tw {

// A byte count in SI units (powers of 1000: B, kB, MB, GB, TB, PB, EB),
// rounded to one decimal below 10 and to a whole number above:
// 9 -> "9 B", 1536 -> "1.5 kB", 82854982 -> "83 MB". The same convention as
// go-humanize's Bytes.
std::string FormatBytes(uint64_t n);

// Parses a size such as "42", "10MB", "1.5 GiB", "1,024 kb" or "3k": a
// decimal number (commas allowed as digit grouping) followed by an optional
// unit, case-insensitive. SI units (k, kB, M, MB, ...) are powers of 1000,
// IEC units (Ki, KiB, Mi, MiB, ...) powers of 1024, "B" or nothing means
// bytes; fractions are truncated to whole bytes. Fails with
// "invalid size %q", "unknown size unit %q" or "size too large: %q".
Result<uint64_t> ParseBytes(std::string_view text);

// A duration in the form of Go's time.Duration.String(): "0s", "150ms",
// "1.5µs", "1h2m3.5s", "-2m0s". Below one second the largest fitting unit of
// ns, µs and ms is used; from one second on, hours, minutes and fractional
// seconds.
std::string FormatDuration(Duration d);
// Parses a duration as Go's time.ParseDuration does: an optional sign, then
// decimal numbers, each with an optional fraction and a unit (ns, us, µs,
// μs, ms, s, m, h), "0" alone allowed ("1h30m", "1.5s", "-2m"). Fails with
// `time: invalid duration "x"`, `time: missing unit in duration "x"` or
// `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace tw

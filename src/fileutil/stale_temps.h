#pragma once

// Collecting what a killed atomic write leaves behind: its temporary file
// ".atomic-<digits>.tmp" beside the target.

#include <chrono>
#include <string_view>

namespace tw::fileutil {

// A writer in another process may be between creating its temporary file
// and renaming it; only files older than this margin before the cut-off
// are taken for leftovers.
inline constexpr std::chrono::seconds kStaleTempMargin{60};

// Removes the regular files of dir named ".atomic-<digits>.tmp" whose last
// change lies more than kStaleTempMargin before `opened`. Links and other
// names are left alone; a missing directory or a file that cannot be
// removed is skipped. Returns how many were removed.
int RemoveStaleAtomicTemps(std::string_view dir, std::chrono::system_clock::time_point opened);
// The same in the open directory dirfd (which stays open and unchanged).
int RemoveStaleAtomicTempsAt(int dirfd, std::chrono::system_clock::time_point opened);

}  // namespace tw::fileutil

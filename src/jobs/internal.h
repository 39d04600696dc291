#pragma once

// Helpers shared by the files of the jobs package.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "jobs/jobs.h"

namespace tw::jobs::internal {

// s without surrounding white space, as a string.
std::string Trim(std::string_view s);

inline constexpr size_t kTailLimit = 65'536;

int64_t NowMs(Clock& clock);
// Trimmed session, NUL, trimmed id.
std::string JobKey(std::string_view session, std::string_view id);
// A blank filter matches every session.
bool SessionMatches(std::string_view filter, std::string_view session);
// Keeps the last `limit` bytes of tail + data.
void AppendTail(std::string& tail, std::string_view data, size_t limit);
// Writes everything; false with errno set on failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace tw::jobs::internal

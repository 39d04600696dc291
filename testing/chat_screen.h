#pragma once

// What a test reads off the chat's screen without knowing its words.

#include <string>
#include <string_view>

#include "testing/pty_terminal.h"

namespace tw::testing {

// Whether the chat shows its working line: a row that starts with two
// spaces and a frame of the working spinner. It shows while a turn runs
// (thinking, a phase, stopping, retrying, waiting for the provider) and
// while a compaction runs between turns; an idle chat has none.
inline bool ChatWorking(const TermScreen& s) {
  static constexpr std::string_view kFrames[] = {"\xe2\xa3\xbe", "\xe2\xa3\xbd", "\xe2\xa3\xbb", "\xe2\xa2\xbf",
                                                 "\xe2\xa1\xbf", "\xe2\xa3\x9f", "\xe2\xa3\xaf", "\xe2\xa3\xb7"};
  for (int r = 0; r < s.rows(); ++r) {
    const std::string row = s.Row(r);
    if (!row.starts_with("  ")) continue;
    for (std::string_view f : kFrames) {
      if (std::string_view(row).substr(2).starts_with(f)) return true;
    }
  }
  return false;
}

}  // namespace tw::testing

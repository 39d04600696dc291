#pragma once

// Marks of turns whose records the store refused for want of space and that
// this process could not write later: one empty file per turn in the
// session's directory, "unsaved-turn.<turn id>". An empty file takes no data
// block, so the mark can be made on the full disk that refused the turn; a
// resumed session reads the marks to say which turns were not saved. Older
// readers of the directory ignore files they do not know.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::session {

// The prefix of a mark's file name; the turn id follows it.
inline constexpr std::string_view kUnsavedTurnPrefix = "unsaved-turn.";

// Makes the mark of turn_id in session_dir (no-op when it exists). A turn
// id that is not a plain file-name part (letters, digits, '-', '_', ':')
// is refused.
Error MarkUnsavedTurn(const std::string& session_dir, std::string_view turn_id);
// Removes the mark of turn_id; a missing mark is no error.
Error ForgetUnsavedTurn(const std::string& session_dir, std::string_view turn_id);
// The turn ids marked in session_dir, sorted; none when the directory
// cannot be read.
std::vector<std::string> UnsavedTurns(const std::string& session_dir);

struct Projection;

struct UnsavedTurn {
  std::string turn_id;
  // Its place among the session's turns, from 1. A turn whose start the log
  // does not hold either (both refused) is placed after the last turn the
  // log holds, as the person saw it.
  int number = 0;
};
// The marked turns that p, the session's projection, does not hold as
// completed, in the order of the session; the marks of turns it holds as
// completed (stored after all, once there was space) are removed.
std::vector<UnsavedTurn> ReconcileUnsavedTurns(const std::string& session_dir, const Projection& p);

}  // namespace tw::session

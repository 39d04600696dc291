#pragma once

// The branches of a session store as the user sees them: the record of one
// branch, the argument of /branch, and the text tree of /tree. Pure text
// functions; the controller lists and switches branches (branches.cpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tw::control {

// One session of the store, related to others by its parent link.
struct BranchInfo {
  std::string ID;
  std::string Name;      // the title; may be empty
  std::string ParentID;  // empty for a session that was not forked
  WallTime CreatedAt{};  // the epoch when unknown
  WallTime UpdatedAt{};
  std::string Model;
  std::string Preview;
  int64_t Turns = 0;
};

// The argument of /branch: "[turn] [name]".
struct BranchTarget {
  int64_t turn = 0;
  std::string name;
  bool hasTurn = false;
};
// No argument: the whole session without a title; a first word that is no
// decimal number: the whole text is the title; a number of 0 or less:
// "usage: /branch [turn] [name]".
Result<BranchTarget> ParseBranchTarget(std::string_view text);

// "branches:" and one line per branch, children below their parents with
// box-drawing connectors; "branches: none" for an empty list.
std::string FormatBranchTree(const std::vector<BranchInfo>& branches, std::string_view current_id);
// The title on a branch's line: name, else preview, narrowed by depth.
std::string branchTitle(int depth, const BranchInfo& branch);
// A label for a preview that is JSON ("JSON array", "JSON object", ...).
std::pair<std::string, bool> structuredBranchLabel(std::string_view text);
// White space collapsed, at most max code points ("..." marks a cut).
std::string oneLineBranch(std::string_view text, int max);
// The short identifier of tree lines and prefix matching.
inline std::string shortBranchID(std::string_view id) {
  return oneLineBranch(id, 18);
}

// The branch a /switch target names: exact identifier (any case) first,
// else the one branch whose title, identifier or short identifier matches.
Result<BranchInfo> resolveBranch(const std::vector<BranchInfo>& branches, std::string_view target);
// "name (id)", or the id when the name is blank.
std::string branchDisplayName(const BranchInfo& branch);

}  // namespace tw::control

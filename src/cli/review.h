#pragma once

// `tarnwick review [--base B] [--commit C] [--model REF] [--instructions T]`:
// one git diff of the working directory (uncommitted changes, a branch
// since it left a base, or one commit) handed to the built-in review
// profile, run as a read-only child agent whose tools are confined and held
// to the user configuration's deny rules; its report is printed as sent.
// Keeps no session, transcript or file. Project hooks and project tool
// settings never apply to a review; the user's and the plug-ins' hooks do.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::cli {

// The task the reviewer gets: the fixed opening, the instructions as given
// and a space when there are any, then the diff in a fenced block, cut to
// its first 16,000 bytes with a note when it is longer.
std::string buildReviewTask(std::string_view diff, std::string_view instructions);

// The diff under review, at most 16,001 bytes of git's output kept (the
// rest is drained): "diff C^..C" for a commit, "diff B...HEAD" for a base,
// else "diff HEAD" and, when that is empty, "diff --cached". A base or
// commit beginning with "-" is refused before git runs.
Result<std::string> getReviewDiff(const std::string& base, const std::string& commit);

// "review:" and 26 characters of base32 (uppercase letters, digits 2-7)
// from 130 random bits.
std::string reviewSessionID();

// The words after "review"; the exit code.
int reviewCommand(const std::vector<std::string>& args);

}  // namespace tw::cli

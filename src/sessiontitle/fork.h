#pragma once

// Titles of forked sessions and topics: the first fork of "Plan" is
// "Plan (1)", a fork of "Plan (1)" is "Plan (2)", and a title numbered in
// full-width parentheses ("计划（3）") keeps them ("计划（4）"). Pure
// functions; safe from any thread.

#include <string>
#include <string_view>

namespace tw::sessiontitle {

// The title of the next fork of title: trimmed; empty for a blank title; a
// title ending in a blank and a decimal number in parentheses, or in a
// decimal number in full-width parentheses, gets that number raised by one
// (of any size, written without leading zeros); any other title gets " (1)"
// appended. A title holding a line feed never counts as numbered.
std::string IncreaseFork(std::string_view title);

}  // namespace tw::sessiontitle

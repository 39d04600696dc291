#pragma once

// The issue rows shared by the files of this package.

#include <string>
#include <string_view>

#include "capdiag/capdiag.h"

namespace tw::capdiag::internal {

// The issue of a fixed row: severity, subsystem, message, remediation and
// settings tab from the row of `row` (a code, or a code with a "#variant"
// for the rows one code has several of); name and source as given. A
// non-empty `suffix` completes the row's message; a non-empty `message`
// replaces it.
Issue MakeIssue(std::string_view row, std::string_view name, std::string_view source, std::string_view suffix = {},
                std::string_view message = {});

}  // namespace tw::capdiag::internal

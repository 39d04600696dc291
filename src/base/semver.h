#pragma once

// Semantic versions (Semantic Versioning 2.0.0) with an optional leading "v"
// and the short forms MAJOR and MAJOR.MINOR.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::semver {

// A parsed version. The numbers are kept as their decimal text (no leading
// zeros), so that any size compares correctly.
struct Version {
  std::string major;
  std::string minor = "0";  // "0" when the text was a short form
  std::string patch = "0";
  std::string prerelease;  // without the "-", empty when none
  std::string build;       // without the "+", empty when none

  // "vMAJOR.MINOR.PATCH[-PRERELEASE]": short forms filled in, build dropped.
  std::string Canonical() const;
};

// Parses "1.2.3", "v1.2.3-rc.1+build.5", and the short forms "v1" and
// "v1.2" (which take no pre-release or build part). Numbers have no leading
// zeros; pre-release and build are dot-separated non-empty identifiers of
// [0-9A-Za-z-], numeric pre-release identifiers without leading zeros.
// Fails with "invalid semantic version %q".
Result<Version> Parse(std::string_view text);
bool IsValid(std::string_view text);

// Precedence: -1, 0 or +1. Build metadata is ignored; a pre-release is lower
// than its release; pre-release identifiers compare numerically when both
// are numeric, numeric ones below alphanumeric ones, and a longer list wins
// when all shared identifiers are equal.
int Compare(const Version& a, const Version& b);
// Compare on texts; an invalid version is lower than every valid one, and
// two invalid ones are equal.
int Compare(std::string_view a, std::string_view b);

// The canonical form of a version text, or "" when it is invalid.
std::string Canonical(std::string_view text);

}  // namespace tw::semver

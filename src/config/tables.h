#pragma once

// Fixed tables of the configuration package, prepared once at process
// start before any configuration is read (InitPackageTables). Both mains
// and the test main call it; later calls do nothing.

#include <string>
#include <string_view>

namespace tw::config {

void InitPackageTables();

// A skill name: an ASCII letter or digit, then up to 63 of letters,
// digits, ".", "_" and "-".
bool IsValidSkillName(std::string_view name);
// The trimmed name when valid, else "".
std::string SkillNameKey(std::string_view name);

// 32 random bytes drawn once per process, keying digests of secret values
// that are compared only inside this process.
const std::string& ProcessFingerprintKey();

}  // namespace tw::config

#pragma once

// Fixed tables of the configuration package, built once before any
// configuration is read (InitPackageTables; later calls do nothing). A
// program's start calls InitPackageTables, or CheckPackageTables when it
// should stay quick: the tables are then built on first use.

#include <string>
#include <string_view>

namespace tw::config {

void InitPackageTables();
// The cheap start-up form: the process key is drawn and the built-in data
// compared with the checksum the build recorded, so that a damaged table
// still ends the process at start ("built-in provider tables: data file is
// damaged"); building the tables waits for their first use.
void CheckPackageTables();

// A skill name: an ASCII letter or digit, then up to 63 of letters,
// digits, ".", "_" and "-".
bool IsValidSkillName(std::string_view name);
// A qualified skill name: two or more skill names joined by ":" (the
// prefix says where the skill comes from, as in "project:review").
bool IsQualifiedSkillName(std::string_view name);
// The trimmed name when valid or qualified, else "".
std::string SkillNameKey(std::string_view name);

// 32 random bytes drawn once per process, keying digests of secret values
// that are compared only inside this process.
const std::string& ProcessFingerprintKey();

}  // namespace tw::config

/*
 * Draws the process key, starts the provider tables and checks skill names. InitPackageTables,
 * CheckPackageTables and ProcessFingerprintKey all pass through one once-flag, so whichever runs
 * first draws the key and the others see the same one.
 */
#include "config/tables.h"

#include <mutex>

#include "base/crypto.h"
#include "base/strings.h"
#include "config/internal.h"

namespace tw::config {
namespace {

std::once_flag& InitFlag() {
  // A function-local static is built on first use, so it is ready even for a caller that runs
  // during static initialization.
  static std::once_flag flag;
  return flag;
}

std::string& FingerprintKey() {
  static std::string key;
  return key;
}

void initFingerprintKey() {
  // RandomBytes ends the process when the system cannot supply them: a
  // start-up failure, as intended.
  std::call_once(InitFlag(), [] { FingerprintKey() = RandomBytes(32); });
}

}  // namespace

void InitPackageTables() {
  initFingerprintKey();
  initProviderTables();
}

void CheckPackageTables() {
  initFingerprintKey();
  checkProviderTableData();
}

const std::string& ProcessFingerprintKey() {
  initFingerprintKey();
  return FingerprintKey();
}

bool IsValidSkillName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool IsQualifiedSkillName(std::string_view name) {
  size_t parts = 0;
  while (true) {
    // "a:b" checks "a", then "b" with no colon left, and returns true with two parts. "a:" fails
    // on its empty last part. The 64-character limit applies to each part.
    const size_t colon = name.find(':');
    if (!IsValidSkillName(name.substr(0, colon))) return false;
    ++parts;
    if (colon == std::string_view::npos) return parts >= 2;
    name.remove_prefix(colon + 1);
  }
}

std::string SkillNameKey(std::string_view name) {
  std::string_view t = TrimSpace(name);
  return IsValidSkillName(t) || IsQualifiedSkillName(t) ? std::string(t) : "";
}

}  // namespace tw::config

/*
 * Turns version text into a Version of decimal strings and orders such versions. Parse cuts off
 * the build part, then the pre-release, and checks that one to three numbers remain; IsValid,
 * Canonical and the text form of Compare all go through it. Comparing works on the strings and
 * relies on the numbers having no leading zeros, which Parse ensures.
 */
#include "base/semver.h"

#include <vector>

#include "base/strings.h"

namespace tw::semver {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts "0" but not "01" or "00".
bool IsNumber(std::string_view s) {
  return IsDigits(s) && (s.size() == 1 || s[0] != '0');
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

bool ValidIdentifiers(std::string_view s, bool prerelease) {
  for (const std::string& id : Split(s, ".")) {
    if (!IsIdentifier(id)) return false;
    // Leading zeros matter only in a numeric pre-release identifier: "01" fails there, while "001"
    // is fine as build metadata and "0a" is fine in both.
    if (prerelease && IsDigits(id) && !IsNumber(id)) return false;
  }
  return true;
}

// Compares decimal texts without leading zeros.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer text is the larger number: "10" beats "9", though it sorts
  // before it as text. Equal lengths order the same way as text and as numbers, so nothing is
  // converted and nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // An empty pre-release means a release, which ranks above its pre-releases; equal texts, both
  // empty included, have already returned.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  const std::vector<std::string> xs = Split(a, ".");
  const std::vector<std::string> ys = Split(b, ".");
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    const bool xn = IsDigits(xs[i]);
    const bool yn = IsDigits(ys[i]);
    int c;
    if (xn && yn) {
      c = CompareNumbers(xs[i], ys[i]);
    } else if (xn != yn) {
      c = xn ? -1 : 1;
    } else {
      c = xs[i].compare(ys[i]);
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so "alpha" ranks below "alpha.1".
  if (xs.size() == ys.size()) return 0;
  return xs.size() < ys.size() ? -1 : 1;
}

}  // namespace

std::string Version::Canonical() const {
  std::string out = "v" + major + "." + minor + "." + patch;
  if (!prerelease.empty()) out += "-" + prerelease;
  return out;
}

Result<Version> Parse(std::string_view text) {
  auto invalid = [&] { return Error::New("invalid semantic version " + Quote(text)); };
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);

  Version v;
  std::string_view core = s;
  // The '+' is looked for before the '-', since build metadata may itself contain a '-':
  // "1.2.3+meta-data" has no pre-release.
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (!ValidIdentifiers(v.build, false)) return invalid();
    core = s.substr(0, plus);
  }
  size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    v.prerelease = std::string(core.substr(dash + 1));
    if (!ValidIdentifiers(v.prerelease, true)) return invalid();
    core = core.substr(0, dash);
  }
  const std::vector<std::string> nums = Split(core, ".");
  if (nums.size() > 3) return invalid();
  for (const std::string& n : nums) {
    if (!IsNumber(n)) return invalid();
  }
  // The short forms carry neither a pre-release nor build metadata.
  if (nums.size() < 3 && (dash != std::string_view::npos || plus != std::string_view::npos)) return invalid();
  v.major = nums[0];
  // Parts that a short form lacks keep the "0" that Version starts with.
  if (nums.size() > 1) v.minor = nums[1];
  if (nums.size() > 2) v.patch = nums[2];
  return v;
}

bool IsValid(std::string_view text) {
  return Parse(text).ok();
}

int Compare(const Version& a, const Version& b) {
  if (int c = CompareNumbers(a.major, b.major)) return c;
  if (int c = CompareNumbers(a.minor, b.minor)) return c;
  if (int c = CompareNumbers(a.patch, b.patch)) return c;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

int Compare(std::string_view a, std::string_view b) {
  Result<Version> va = Parse(a);
  Result<Version> vb = Parse(b);
  if (!va.ok() || !vb.ok()) {
    if (va.ok() == vb.ok()) return 0;
    return va.ok() ? 1 : -1;
  }
  return Compare(*va, *vb);
}

std::string Canonical(std::string_view text) {
  Result<Version> v = Parse(text);
  return v.ok() ? v->Canonical() : std::string();
}

}  // namespace tw::semver

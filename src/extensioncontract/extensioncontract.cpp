#include "extensioncontract/extensioncontract.h"

#include <cctype>

#include "base/strings.h"

namespace tw::extensioncontract {

TW_JSON_DEFINE(CapabilityKey);
TW_JSON_DEFINE(Capability);
TW_JSON_DEFINE(Requirement);

namespace {

bool isNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return s.size() == 1 || s[0] != '0';
}

bool isIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
}

// Dot-separated identifiers of letters, digits and hyphens; with `numeric`,
// an all-digit identifier has no leading zero (pre-release rule).
bool validIdents(std::string_view s, bool numeric) {
  for (const std::string& id : Split(s, ".")) {
    if (id.empty()) return false;
    bool digits = true;
    for (char c : id) {
      if (!isIdentChar(c)) return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    }
    if (numeric && digits && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

Error validateKey(const CapabilityKey& k) {
  if (TrimSpace(k.Namespace).empty()) return Errorf("capability namespace is required");
  if (TrimSpace(k.Kind).empty()) return Errorf("capability kind is required");
  if (TrimSpace(k.ID).empty()) return Errorf("capability id is required");
  for (const std::string* part : {&k.Namespace, &k.Kind, &k.ID}) {
    if (part->find_first_of(" \t\n") != std::string::npos) {
      return Errorf("capability key parts must not contain whitespace");
    }
  }
  return {};
}

Error validateRange(std::string_view range) {
  for (const std::string& raw : Split(range, ",")) {
    std::string_view clause = TrimSpace(raw);
    if (clause.empty()) return Errorf("empty version range clause");
    std::string_view version = clause;
    for (std::string_view op : {">=", "<=", "==", ">", "<", "="}) {
      if (HasPrefix(clause, op)) {
        version = TrimSpace(clause.substr(op.size()));
        break;
      }
    }
    if (!IsSemanticVersion(version)) return Errorf("invalid version range clause %q", clause);
  }
  return {};
}

}  // namespace

std::string CapabilityKey::String() const {
  return Namespace + "/" + Kind + "/" + ID;
}

bool IsSemanticVersion(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  std::string_view core = v;
  std::string_view pre;
  std::string_view build;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!validIdents(build, false)) return false;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!validIdents(pre, true)) return false;
  }
  const std::vector<std::string> parts = Split(core, ".");
  if (parts.empty() || parts.size() > 3) return false;
  for (const std::string& p : parts) {
    if (!isNumber(p)) return false;
  }
  return true;
}

Error Capability::Validate() const {
  if (Error err = validateKey(Key)) return err;
  if (!IsSemanticVersion(Version)) return Errorf("capability %s: invalid version %q", Key.String(), Version);
  const std::string kind = ToLower(TrimSpace(Key.Kind));
  if ((kind == "ui" || kind == "tool" || kind == "provider" || kind == "uiaction") && TrimSpace(SchemaHash).empty()) {
    return Errorf("capability %s: schemaHash is required for kind %q", Key.String(), Key.Kind);
  }
  return {};
}

Error Requirement::Validate() const {
  if (Error err = validateKey(Key)) return err;
  if (!TrimSpace(Version).empty() && !IsSemanticVersion(Version)) {
    return Errorf("requirement %s: invalid version %q", Key.String(), Version);
  }
  if (!TrimSpace(VersionRange).empty()) {
    if (Error err = validateRange(VersionRange)) return Errorf("requirement %s: %w", Key.String(), err);
  }
  return {};
}

}  // namespace tw::extensioncontract

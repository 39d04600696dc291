/*
 * Checks the capabilities that are offered and the requirements placed on them, decides whether
 * one meets the other, and gives both a stable hash. Versions pass through NormalizeVersion before
 * they are compared or hashed, so "1.2.0" and "v1.2.0" count as the same. A version range is a
 * comma-separated list of clauses that must all hold; validation and matching share one clause
 * parser.
 */
#include "extensioncontract/extensioncontract.h"

#include <optional>

#include "base/crypto.h"
#include "base/semver.h"
#include "base/strings.h"

namespace tw::extensioncontract {

TW_JSON_DEFINE(CapabilityKey);
TW_JSON_DEFINE(Capability);
TW_JSON_DEFINE(Requirement);

namespace {

// The form of a capability that is hashed.
struct wire {
  std::string namespace_;
  std::string kind;
  std::string id;
  std::string version;
  std::string schema_hash;
};
// These names are part of the text that is hashed, so renaming one changes the resulting hashes.
TW_JSON_FIELDS(wire, TW_JSON_FIELD(namespace_, "namespace"), TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(id, "id"),
               TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(schema_hash, "schemaHash"));

enum class rangeOp { kGE, kLE, kEQ, kGT, kLT };

// The bound may still be invalid: ">=abc" splits into kGE and "vabc", and validateRange is what
// rejects it.
struct rangeClause {
  rangeOp op;
  std::string bound;  // normalised
};

// Splits one trimmed clause into its operator and normalised bound. A
// clause with no operator is a bare version (meaning equal) only when it is
// a valid version itself.
std::optional<rangeClause> splitRangeClause(std::string_view clause) {
  struct prefix {
    std::string_view text;
    rangeOp op;
  };
  // Two-character operators first, so ">=" is not read as ">".
  static constexpr prefix kOps[] = {{">=", rangeOp::kGE}, {"<=", rangeOp::kLE}, {"==", rangeOp::kEQ},
                                    {">", rangeOp::kGT},  {"<", rangeOp::kLT},  {"=", rangeOp::kEQ}};
  for (const prefix& p : kOps) {
    // NormalizeVersion trims, so ">= 1.2.0" and ">=1.2.0" give the same bound "v1.2.0".
    if (HasPrefix(clause, p.text)) return rangeClause{p.op, NormalizeVersion(clause.substr(p.text.size()))};
  }
  if (!IsSemanticVersion(clause)) return std::nullopt;
  return rangeClause{rangeOp::kEQ, NormalizeVersion(clause)};
}

Error validateRange(std::string_view range) {
  for (const std::string& raw : Split(range, ",")) {
    std::string_view clause = TrimSpace(raw);
    // Catches a doubled comma, as in ">=1.0.0,,<2.0.0". An operator with nothing after it yields
    // an empty bound and fails the next check.
    if (clause.empty()) return Errorf("empty version range clause");
    std::optional<rangeClause> split = splitRangeClause(clause);
    if (!split || !semver::IsValid(split->bound)) return Errorf("invalid version range clause %q", clause);
  }
  return {};
}

bool kindNeedsSchemaHash(std::string_view kind) {
  // Folds case and outer spaces, so "UIAction" needs a schema hash as well.
  const std::string k = ToLower(TrimSpace(kind));
  return k == "ui" || k == "tool" || k == "provider" || k == "uiaction";
}

// The version is normalised and the schema hash trimmed, so differences in spelling there do not
// change the result; the key parts are hashed exactly as given.
std::string canonicalHash(const CapabilityKey& key, std::string_view version, std::string_view schema_hash) {
  const wire w{key.Namespace, key.Kind, key.ID, NormalizeVersion(version), std::string(TrimSpace(schema_hash))};
  Result<std::string> text = json::Marshal(w);
  return "sha256:" + Sha256Hex(text.ok() ? *text : std::string());
}

}  // namespace

std::string CapabilityKey::String() const {
  return Namespace + "/" + Kind + "/" + ID;
}

Error CapabilityKey::Validate() const {
  if (TrimSpace(Namespace).empty()) return Errorf("capability namespace is required");
  if (TrimSpace(Kind).empty()) return Errorf("capability kind is required");
  if (TrimSpace(ID).empty()) return Errorf("capability id is required");
  for (const std::string* part : {&Namespace, &Kind, &ID}) {
    // Searches the untrimmed part, so " tool" is refused as well as "my tool".
    if (part->find_first_of(" \t\n") != std::string::npos) {
      return Errorf("capability key parts must not contain whitespace");
    }
  }
  return {};
}

// Turns "1.2.3", "v1.2.3" and " V1.2.3 " into "v1.2.3". Blank input stays empty instead of
// becoming "v", which lets callers tell a missing version from a malformed one.
std::string NormalizeVersion(std::string_view version) {
  std::string_view v = TrimSpace(version);
  if (v.empty()) return "";
  if (HasPrefix(v, "v")) v.remove_prefix(1);
  if (HasPrefix(v, "V")) v.remove_prefix(1);
  return "v" + std::string(v);
}

bool IsSemanticVersion(std::string_view version) {
  const std::string v = NormalizeVersion(version);
  return !v.empty() && semver::IsValid(v);
}

// Expects a version that is already normalised, since it is compared as given. For
// ">=1.2.0,<2.0.0", v1.5.0 passes both clauses, while v2.0.0 passes the first and fails the
// second, because comparing equal is not below.
bool MatchVersionRange(std::string_view range, std::string_view version) {
  for (const std::string& raw : Split(range, ",")) {
    std::optional<rangeClause> clause = splitRangeClause(TrimSpace(raw));
    // An unreadable or empty clause makes the whole range fail to match instead of being skipped.
    if (!clause) return false;
    const int c = semver::Compare(version, clause->bound);
    bool ok = false;
    switch (clause->op) {
      case rangeOp::kGE:
        ok = c >= 0;
        break;
      case rangeOp::kLE:
        ok = c <= 0;
        break;
      case rangeOp::kEQ:
        ok = c == 0;
        break;
      case rangeOp::kGT:
        ok = c > 0;
        break;
      case rangeOp::kLT:
        ok = c < 0;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

Error Capability::Validate() const {
  if (Error err = Key.Validate()) return err;
  if (!IsSemanticVersion(Version)) return Errorf("capability %s: invalid version %q", Key.String(), Version);
  if (kindNeedsSchemaHash(Key.Kind) && TrimSpace(SchemaHash).empty()) {
    return Errorf("capability %s: schemaHash is required for kind %q", Key.String(), Key.Kind);
  }
  return {};
}

std::string Capability::CanonicalHash() const {
  return canonicalHash(Key, Version, SchemaHash);
}

// Version and range are both optional here, unlike a capability's version, and are checked when
// not blank.
Error Requirement::Validate() const {
  if (Error err = Key.Validate()) return err;
  if (!TrimSpace(Version).empty() && !IsSemanticVersion(Version)) {
    return Errorf("requirement %s: invalid version %q", Key.String(), Version);
  }
  const std::string_view range = TrimSpace(VersionRange);
  if (!range.empty()) {
    if (Error err = validateRange(range)) return Errorf("requirement %s: %w", Key.String(), err);
  }
  return {};
}

// The range is not part of the hash, so requirements that differ in nothing but VersionRange hash
// alike.
std::string Requirement::CanonicalHash() const {
  return canonicalHash(Key, Version, SchemaHash);
}

// Tests the strictest conditions first: equal key, then the schema hash if one is pinned, then the
// version.
bool Requirement::SatisfiedBy(const Capability& capability) const {
  if (!(Key == capability.Key)) return false;
  const std::string_view pinned_hash = TrimSpace(SchemaHash);
  if (!pinned_hash.empty() && pinned_hash != TrimSpace(capability.SchemaHash)) return false;
  const std::string version = NormalizeVersion(capability.Version);
  if (version.empty() || !semver::IsValid(version)) return false;
  // An exact version takes precedence: when it is set, VersionRange is not consulted.
  if (!TrimSpace(Version).empty()) return semver::Compare(version, NormalizeVersion(Version)) == 0;
  if (!TrimSpace(VersionRange).empty()) return MatchVersionRange(VersionRange, version);
  // With neither set, a valid version of the right capability is enough.
  return true;
}

}  // namespace tw::extensioncontract

#pragma once

// The capability records plug-in packages and extension runtimes declare:
// what a runtime provides (a Capability) and what a package needs (a
// Requirement), each named by a namespace/kind/id key, with their checks,
// the matching of a requirement against a capability, and the canonical
// hash that identifies a declared capability across runtime generations.
//
// Versions are semantic versions after normalisation: surrounding white
// space removed, one leading "v" and then one leading "V" removed, and "v"
// put in front; the short forms vMAJOR and vMAJOR.MINOR are valid (without
// pre-release or build). An invalid version orders below every valid one.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tw::extensioncontract {

struct CapabilityKey {
  std::string Namespace;
  std::string Kind;
  std::string ID;
  // The three parts joined by "/".
  std::string String() const;
  // The first of "capability namespace is required", "capability kind is
  // required", "capability id is required" (blank parts) and "capability key
  // parts must not contain whitespace" (a space, tab or line feed anywhere).
  Error Validate() const;
  bool operator==(const CapabilityKey&) const = default;
};
TW_JSON_RECORD(CapabilityKey, TW_JSON_FIELD(Namespace, "namespace"), TW_JSON_FIELD(Kind, "kind"),
               TW_JSON_FIELD(ID, "id"));

struct Capability {
  CapabilityKey Key;
  std::string Version;
  std::string SchemaHash;
  // The key's check, then a valid version ("capability %s: invalid version
  // %q"), then a schema hash for the kinds that carry a schema (ui, tool,
  // provider, uiaction, in any case and with white space around them):
  // "capability %s: schemaHash is required for kind %q".
  Error Validate() const;
  // "sha256:" and the hex SHA-256 of the compact JSON of namespace, kind,
  // id, the normalised version ("" for an empty one) and the trimmed schema
  // hash. 1.2 and v1.2 hash alike, 1.2 and 1.2.0 do not. Does not validate.
  std::string CanonicalHash() const;
};
TW_JSON_RECORD(Capability, TW_JSON_FIELD(Key, "key"), TW_JSON_FIELD(Version, "version"),
               TW_JSON_FIELD(SchemaHash, "schemaHash", json::OmitEmpty));

struct Requirement {
  CapabilityKey Key;
  // An exact pin when not blank; the range is then not consulted.
  std::string Version;
  std::string SchemaHash;
  // Comma-separated clauses, all of which must hold: an operator (>=, <=,
  // ==, >, <, =) and a version, or a bare version meaning equal.
  std::string VersionRange;
  // Read by the dependency graph, not here.
  bool Optional = false;
  // The key's check; a version, when given, is valid ("requirement %s:
  // invalid version %q"); a range, when given, is valid ("requirement %s: "
  // and the range's error, "empty version range clause" or "invalid version
  // range clause %q", kept as the cause).
  Error Validate() const;
  // The canonical hash of the capability members; range and optional flag
  // do not enter it.
  std::string CanonicalHash() const;
  // Whether the capability satisfies this requirement: equal keys (exactly),
  // an equal schema hash when one is pinned (both trimmed), a valid
  // capability version, and then the pinned version equal by precedence, or
  // else the range matched, or else nothing more.
  bool SatisfiedBy(const Capability& capability) const;
};
TW_JSON_RECORD(Requirement, TW_JSON_FIELD(Key, "key"), TW_JSON_FIELD(Version, "version"),
               TW_JSON_FIELD(SchemaHash, "schemaHash", json::OmitEmpty),
               TW_JSON_FIELD(VersionRange, "versionRange", json::OmitEmpty),
               TW_JSON_FIELD(Optional, "optional", json::OmitEmpty));

// The normalised form of a version text (see the top of this file); "" for
// a blank one.
std::string NormalizeVersion(std::string_view version);
// True when the normalised version is a valid semantic version.
bool IsSemanticVersion(std::string_view version);
// Whether the (normalised) version satisfies every clause of range; a clause
// that is no operator and version makes the whole match false.
bool MatchVersionRange(std::string_view range, std::string_view version);

}  // namespace tw::extensioncontract

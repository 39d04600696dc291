#pragma once

// The capability records plug-in packages and extension runtimes declare:
// what a runtime provides (a Capability) and what a package needs (a
// Requirement), each named by a namespace/kind/id key, with their checks.

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace tw::extensioncontract {

struct CapabilityKey {
  std::string Namespace;
  std::string Kind;
  std::string ID;
  // The three parts joined by "/".
  std::string String() const;
};
TW_JSON_RECORD(CapabilityKey, TW_JSON_FIELD(Namespace, "namespace"), TW_JSON_FIELD(Kind, "kind"),
               TW_JSON_FIELD(ID, "id"));

struct Capability {
  CapabilityKey Key;
  std::string Version;
  std::string SchemaHash;
  // Every key part present and free of white space, a semantic version, and a
  // schema hash for the kinds that carry a schema (ui, tool, provider, uiaction).
  Error Validate() const;
};
TW_JSON_RECORD(Capability, TW_JSON_FIELD(Key, "key"), TW_JSON_FIELD(Version, "version"),
               TW_JSON_FIELD(SchemaHash, "schemaHash", json::OmitEmpty));

struct Requirement {
  CapabilityKey Key;
  std::string Version;
  std::string SchemaHash;
  // Comma-separated clauses: an operator (>=, <=, ==, >, <, =) and a version,
  // or a bare version meaning "=".
  std::string VersionRange;
  bool Optional = false;
  // The key checks of Capability; a version, when given, is a semantic
  // version; a range, when given, is a list of valid clauses.
  Error Validate() const;
};
TW_JSON_RECORD(Requirement, TW_JSON_FIELD(Key, "key"), TW_JSON_FIELD(Version, "version"),
               TW_JSON_FIELD(SchemaHash, "schemaHash", json::OmitEmpty),
               TW_JSON_FIELD(VersionRange, "versionRange", json::OmitEmpty),
               TW_JSON_FIELD(Optional, "optional", json::OmitEmpty));

// True when version, after a leading "v" or "V", is major, major.minor or
// major.minor.patch (no leading zeros), optionally followed by "-pre-release"
// and "+build" parts.
bool IsSemanticVersion(std::string_view version);

}  // namespace tw::extensioncontract

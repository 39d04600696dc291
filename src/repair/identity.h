#pragma once

// State identities: what repair and update work confirm before they act and
// compare again under the repair mutation locks. Every identity is the
// SHA-256 (64 lower-case hex digits) of the compact JSON of a record whose
// members are written in a fixed order with the escaping of base/json (Go's
// rules), so the bytes hashed never change between runs or versions; the
// pending update marker stores such identities across program runs.
//
// A file state names the place (the target identity of its path), the kind
// of node, its mode word, a link's text and the digest of the bytes read. A
// tree state lists every node below a root in byte order of the relative
// paths. The tree digest of an application bundle is the same list without
// the place, and its payload digest leaves out permission bits and
// AppleDouble "._" side files.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::repair {

// Mode word flags (the node as seen without following a final link).
inline constexpr uint32_t kModeDir = 0x80000000u;
inline constexpr uint32_t kModeSymlink = 0x08000000u;
inline constexpr uint32_t kModeDevice = 0x04000000u;
inline constexpr uint32_t kModeNamedPipe = 0x02000000u;
inline constexpr uint32_t kModeSocket = 0x01000000u;
inline constexpr uint32_t kModeSetuid = 0x00800000u;
inline constexpr uint32_t kModeSetgid = 0x00400000u;
inline constexpr uint32_t kModeCharDevice = 0x00200000u;
inline constexpr uint32_t kModeSticky = 0x00100000u;
inline constexpr uint32_t kModeIrregular = 0x00080000u;
inline constexpr uint32_t kModeType =
    kModeDir | kModeSymlink | kModeDevice | kModeNamedPipe | kModeSocket | kModeCharDevice | kModeIrregular;

uint32_t repairModeWord(const struct stat& st);
// The type letters of the mode's type bits ("-" for none) and nine "-":
// "----------" for a regular file, "d---------" for a directory.
std::string repairModeTypeString(uint32_t mode);

// SHA-256 hex of the compact JSON of value.
template <class T>
std::string repairPlanStateID(const T& value) {
  Result<std::string> text = json::Marshal(value);
  return Sha256Hex(text.ok() ? *text : std::string("null"));
}

// The identity key of path (last element not followed), "" when it cannot
// be resolved; and the SHA-256 hex of that key ("" for an empty key).
std::string canonicalRepairPath(std::string_view path);
std::string repairPlanTargetIdentity(std::string_view path);

struct repairPlanFileStateDescriptor {
  std::string target;
  std::string kind;
  uint32_t mode = 0;
  std::string link_target;
  std::string content;
};
TW_JSON_RECORD(repairPlanFileStateDescriptor, TW_JSON_FIELD(target, "target"), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(mode, "mode", json::OmitEmpty), TW_JSON_FIELD(link_target, "linkTarget", json::OmitEmpty),
               TW_JSON_FIELD(content, "content", json::OmitEmpty));

struct repairPlanTreeEntry {
  std::string rel;
  std::string kind;
  uint32_t mode = 0;
  std::string content;
  friend bool operator==(const repairPlanTreeEntry&, const repairPlanTreeEntry&) = default;
};
TW_JSON_RECORD(repairPlanTreeEntry, TW_JSON_FIELD(rel, "rel"), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(mode, "mode", json::OmitEmpty), TW_JSON_FIELD(content, "content", json::OmitEmpty));

struct repairPlanTreeState {
  std::string target;
  std::vector<repairPlanTreeEntry> entries;
};
TW_JSON_RECORD(repairPlanTreeState, TW_JSON_FIELD(target, "target"),
               TW_JSON_FIELD(entries, "entries", json::AlwaysList));

// The file state of the node at path, recorded for the place `target`.
struct repairPlanFileSnapshot {
  std::string id;
  std::string bytes;
  bool read = false;
};
repairPlanFileSnapshot repairPlanFileSnapshotFor(std::string_view path, std::string_view target);
std::string repairPlanReadStateIDFor(std::string_view target, uint32_t mode, std::string_view kind,
                                     std::string_view link, bool read, std::string_view bytes);

// A directory's tree state, any other node's file state.
std::string repairPlanReleaseNodeStateFor(std::string_view path, std::string_view target);
std::string repairPlanReleaseNodeState(std::string_view path);
// "repair plan preview changed since confirmation; re-preview and re-confirm
// (expected <id>, got <id>)" when the node state differs from expected.
Error verifyRepairPlanReleaseNodeStateFor(std::string_view path, std::string_view target, std::string_view expected);

// Every node at and below root (links not followed), sorted by rel then
// kind. Never fails: unreadable nodes are entries of their own.
std::vector<repairPlanTreeEntry> repairPlanTreeEntries(std::string_view root);
std::string repairPlanTreeStateIDFor(std::string_view root, std::string_view target);

using repairPlanTreeFilter = std::function<std::vector<repairPlanTreeEntry>(std::vector<repairPlanTreeEntry>)>;
// The digest of a bundle tree: "expected directory, got <type>" when root is
// not a directory, "unsupported bundle entry %q" for a special node,
// "cannot read bundle entry %q" for an unreadable one.
Result<std::string> repairPlanTreeDigest(std::string_view root, const repairPlanTreeFilter& filter = nullptr);
Result<std::string> repairPlanTreeContentStateID(std::string_view root);
Result<std::string> repairPlanTreePayloadStateID(std::string_view root);
std::vector<repairPlanTreeEntry> repairPlanTreePayloadEntries(std::vector<repairPlanTreeEntry> entries);
bool appleDoubleSidecarRel(std::string_view rel, const std::set<std::string, std::less<>>& rels);
// Whether the bundle at root matches expected by its payload or its full
// digest (both from one walk).
Result<bool> repairPlanTreeHandoffAppMatches(std::string_view root, std::string_view expected);

// SHA-256 hex of a file's bytes, read as a stream.
Result<std::string> hashFile(std::string_view path);

}  // namespace tw::repair

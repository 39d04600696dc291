#pragma once

// Inspection and repair of the two configuration files a user edits: an
// invalid file is moved aside under a quarantine name beside it (never
// deleted), and the global one is recreated from its last-known-good
// snapshot; every move is journaled before it happens.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "repair/journal.h"

namespace tw::repair {

struct ConfigCheck {
  std::string Scope, Path;
  bool Exists = false, Valid = true;
  std::string Error, SnapshotPath;
};
struct ConfigReport {
  std::vector<ConfigCheck> Checks;
  std::vector<std::string> Applied;
};
TW_JSON_RECORD(ConfigCheck, TW_JSON_FIELD(Scope, "scope"), TW_JSON_FIELD(Path, "path"), TW_JSON_FIELD(Exists, "exists"),
               TW_JSON_FIELD(Valid, "valid"), TW_JSON_FIELD(Error, "error", json::OmitEmpty),
               TW_JSON_FIELD(SnapshotPath, "snapshotPath", json::OmitEmpty));
TW_JSON_RECORD(ConfigReport, TW_JSON_FIELD(Checks, "checks", json::AlwaysList),
               TW_JSON_FIELD(Applied, "applied", json::AlwaysList));

struct ConfigRepairOptions {
  std::string root;
  bool apply = false, allow_project = false;
  std::string scope;                              // "", "global" or "project"
  std::function<WallTime()> now;                  // the system clock when empty
  std::map<std::string, std::string> confirmed;   // state ids by path; bound at the start when empty
  std::optional<std::string> confirmed_snapshot;  // with confirmed: the snapshot's content as previewed
  RepairTransaction* transaction = nullptr;
  // Tests: runs after the quarantine rename, before the commit.
  std::function<void()> after_move_for_test;
};

Result<ConfigReport> InspectAndRepairConfig(const ConfigRepairOptions& opts);
ConfigCheck inspectConfig(std::string_view scope, std::string_view path);
Result<std::vector<std::string>> configRepairTargetPaths(std::string_view root, bool allow_project,
                                                         std::string_view scope);
// "<path>.tarnwick-quarantine-20261216T131405Z" for that UTC time.
std::string quarantinePath(std::string_view path, WallTime at);

}  // namespace tw::repair

#pragma once

// The last-known-good configuration and configuration snapshots. When the
// desktop has been up and healthy it records the user's configuration file
// as last-known-good: an exact copy, <state>/repair/config.toml.last-known-good,
// with a JSON side file; loading falls back to that copy in memory when the
// user's file later turns out invalid. Every distinct content recorded is
// also kept as a snapshot in <state>/repair/snapshots (<id>.toml and
// <id>.toml.json), of which the five newest stay. Pruning moves each file
// aside before checking it and puts back whatever changed, so it never
// deletes a file edited underneath it. All files are 0600.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::repair {

inline constexpr int kConfigSnapshotsKept = 5;

struct snapshotMeta {
  int schema_version = 1;
  std::string source_path;
  std::string recorded_at;
  std::string version;
};
TW_JSON_RECORD(snapshotMeta, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(source_path, "sourcePath"),
               TW_JSON_FIELD(recorded_at, "recordedAt"), TW_JSON_FIELD(version, "version", json::OmitEmpty));

struct ConfigSnapshot {
  int schema_version = 0;
  std::string id;
  std::string path;
  std::string sha256;
  std::string source_path;
  std::string recorded_at;
  std::string version;
  friend bool operator==(const ConfigSnapshot&, const ConfigSnapshot&) = default;
};
TW_JSON_RECORD(ConfigSnapshot, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(id, "id"),
               TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(sha256, "sha256"), TW_JSON_FIELD(source_path, "sourcePath"),
               TW_JSON_FIELD(recorded_at, "recordedAt"), TW_JSON_FIELD(version, "version", json::OmitEmpty));

// Records the user's configuration file as last-known-good (and as a
// snapshot) under the repair mutation locks. No file or no state directory:
// success, nothing written. An invalid file is returned as the error and
// nothing changes; a failed snapshot or prune leaves the previous pair.
Error RecordHealthyConfig(std::string_view version);

std::string lastKnownGoodConfigPath();
std::string snapshotDir();

Error recordConfigSnapshot(std::string_view source_path, std::string_view bytes, std::string_view version, WallTime at);
Error createOrVerifyConfigSnapshotFile(std::string_view path, std::string_view bytes);
Error verifyConfigSnapshotFile(std::string_view path, std::string_view bytes);
// The valid snapshots, newest first (content files are not opened).
Result<std::vector<ConfigSnapshot>> ListConfigSnapshots();
Error validateConfigSnapshot(std::string_view dir, const ConfigSnapshot& record);
Result<std::string> readVerifiedConfigSnapshot(const ConfigSnapshot& record);
Error pruneConfigSnapshots(int keep);
Error pruneConfigSnapshot(const ConfigSnapshot& record);

namespace internal {
// The clock of recording times (nullptr: the real one).
void SetSnapshotClockForTest(const Clock* clock);
}  // namespace internal

}  // namespace tw::repair

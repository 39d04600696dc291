/*
 * Reads and updates a group's preferences file. Both entry points find the group's directory
 * through the log's groupDir and share readPrefs, which takes no lock itself and can therefore run
 * inside the update's lock. The update is a read, a callback and a whole-file write.
 */
#include "teamroster/groupprefs.h"

#include "base/path.h"
#include "teamroster/grouplog.h"

namespace tw::teamroster {

namespace {

constexpr std::string_view kPrefsName = "desktop.json";

// The file's form: the schema version, then the preferences at its level.
struct PrefsFile {
  int schemaVersion = 0;
  uint64_t draftRevision = 0;
  std::string draftJson;
  int64_t readSequence = 0;
  std::string readDigest;
};
TW_JSON_FIELDS(PrefsFile, TW_JSON_FIELD(schemaVersion, "schemaVersion"), TW_JSON_FIELD(draftRevision, "draftRevision"),
               TW_JSON_FIELD(draftJson, "draftJson"), TW_JSON_FIELD(readSequence, "readSequence"),
               TW_JSON_FIELD(readDigest, "readDigest"));

Result<GroupPreferences> readPrefs(const std::string& path) {
  std::string text;
  bool found = false;
  TW_TRY(internal::readWhole(path, text, found));
  // A missing file counts as default preferences, so the first update needs no separate creation
  // step.
  if (!found) return GroupPreferences{};
  PrefsFile f;
  if (Error err = json::UnmarshalInto(text, f)) return Errorf("%w: %w", kErrCorrupt, err);
  if (f.schemaVersion != 1) return kErrNewerVersion;
  return GroupPreferences{f.draftRevision, std::move(f.draftJson), f.readSequence, std::move(f.readDigest)};
}

}  // namespace

Result<GroupPreferences> ReadGroupPreferences(const Store& store, std::string_view group_id) {
  TW_ASSIGN_OR_RETURN(std::string dir, internal::groupDir(store, group_id));
  return readPrefs(JoinPath(dir, kPrefsName));
}

Result<GroupPreferences> UpdateGroupPreferences(const Context& ctx, const Store& store, std::string_view group_id,
                                                const std::function<Error(GroupPreferences&)>& fn) {
  TW_ASSIGN_OR_RETURN(std::string dir, internal::groupDir(store, group_id));
  const std::string path = JoinPath(dir, kPrefsName);
  GroupPreferences out;
  TW_TRY(internal::withLock(ctx, store, dir, kPrefsName, [&]() -> Error {
    // Reading inside the lock gives fn the latest written state, so concurrent updates do not
    // overwrite each other's changes.
    TW_ASSIGN_OR_RETURN(GroupPreferences p, readPrefs(path));
    TW_TRY(fn(p));
    // The strings are copied, not moved, because p is still needed as the result once the write
    // has succeeded.
    PrefsFile f{1, p.draftRevision, p.draftJson, p.readSequence, p.readDigest};
    TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(f));
    TW_TRY(internal::writeWhole(path, text));
    out = std::move(p);
    return Error();
  }));
  return out;
}

}  // namespace tw::teamroster

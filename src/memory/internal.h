#pragma once

// Internals of the memory store shared by its source files and its tests.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "fileutil/dir_handle.h"
#include "memory/memory.h"

namespace tw::memory::internal {

inline constexpr std::string_view kIndexFile = "MEMORY.md";
inline constexpr std::string_view kArchiveDir = ".archive";
inline constexpr std::string_view kRevisionsDir = ".revisions";
inline constexpr std::string_view kBatchJournal = ".memory-batch.json";
inline constexpr std::string_view kReceiptsFile = ".team-receipts.json";
inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kFileMode = 0644;

// The clock of the store (the real clock unless a test sets one).
const Clock& StoreClock();
void SetClockForTest(const Clock* clock);
// Now, in UTC.
Time NowUTC();

// ---- layout and paths

bool isBlank(std::string_view s);

// GlobalDir then Dir when both are set and differ, else Dir alone.
std::vector<std::string> dirs(const Store& s);
std::string scopeForDir(const Store& s, std::string_view dir);
std::string scopeForPath(const Store& s, std::string_view path);
// The absolute cleaned form of p (cleaned alone when no absolute form exists).
std::string absOf(std::string_view p);
bool sameDir(std::string_view a, std::string_view b);
// The confined absolute path of `name` in `dir`.
Result<std::string> safeJoin(std::string_view dir, std::string_view name);
// Creates `dir` (0755) and its missing ancestors (0700).
Error makeStoreDir(std::string_view dir);
// Creates `dir` and its missing ancestors, all 0700.
Error makePrivateDirs(std::string_view dir);

// ---- fact files

// The text of the fact file of `m` stored under `slug`.
std::string render(std::string_view slug, const Memory& m);
// A fact from a file's decoded text; `base_name` is its file name. Times that
// are absent stay zero. Nothing when the text is no valid fact.
std::optional<Memory> parseMemory(std::string_view text, std::string_view base_name);
// A fact read through `dir` (one element `name`): confined, regular, at most
// kMaxFactFileBytes; missing times become the file's modification time.
std::optional<Memory> loadMemoryAt(const fileutil::DirHandle& dir, std::string_view name, struct stat* st = nullptr);
// The same for a path (its directory opened as the handle).
std::optional<Memory> loadMemory(std::string_view path);
// The raw bytes of `name` in `dir` under the same rules.
Result<std::string> readConfined(const fileutil::DirHandle& dir, std::string_view name, struct stat* st = nullptr);
// Active fact entries of a directory: file names ending in ".md", not
// "MEMORY.md", no directories; sorted by name.
std::vector<std::string> factNames(const fileutil::DirHandle& dir);

std::string newMemoryID(std::string_view slug, const Time& now);
std::optional<Time> archiveTimeFromName(std::string_view name);
// A decimal integer >= 1, else 0.
int parsePositiveInt(std::string_view s);
// RFC 3339 with an optional fraction, in UTC; zero when invalid.
Time parseMemoryTime(std::string_view s);
// Time in the layout of fact files: UTC, up to nine fraction digits.
std::string formatMemoryTime(const Time& t);
// The YAML scalar for a string: plain when it reads back unchanged, else
// double-quoted (non-ASCII left as is).
std::string yamlScalar(std::string_view s);
std::vector<Memory> pinnedGuidance(const Store& s);
// The letters and digits of s (any script), lower-cased; the rest dropped.
std::string normalizedPhrase(std::string_view s);
// "id:", "name:", "title:" and "subject:" keys of a fact (empty ones left out).
std::vector<std::string> identityKeys(const Memory& m);

// ---- index

std::string renderIndexLine(std::string_view slug, const Memory& m);
// The slug of an index line, or nothing for a foreign line.
std::optional<std::string> indexLineName(std::string_view line);
Result<std::string> readIndexIn(std::string_view dir);
struct IndexTable {
  std::map<std::string, std::string> lines;  // slug -> line
  bool had_slug = false;
};
Result<IndexTable> indexLinesExceptIn(std::string_view dir, std::string_view slug);
Error flushIndexIn(std::string_view dir, const std::map<std::string, std::string>& table);
// The index text flushIndexIn writes for a present text and a table.
std::string rewriteIndex(std::string_view present, const std::map<std::string, std::string>& table);
Error reindexIn(std::string_view dir, std::string_view slug, const Memory& m);
Error removeMemoryFromDir(std::string_view path, std::string_view slug);

// ---- lookup and saving

struct Reference {
  std::string raw;
  std::string slug;
  std::string scope;
  bool qualified = false;
};
Reference parseMemoryReference(std::string_view ref);
std::string cleanMemoryPath(std::string_view p);
struct Found {
  std::string path;
  Memory memory;  // name replaced by its slug
};
std::optional<Found> findActiveInDir(std::string_view dir, const Reference& ref);
std::optional<Found> findActive(const Store& s, std::string_view ref);

// Serialises changes: the process-wide mutex and the lock files beside the
// store's directories. Released when destroyed.
class ChangeLock {
 public:
  ChangeLock() = default;
  ChangeLock(ChangeLock&&) noexcept;
  ChangeLock& operator=(ChangeLock&&) noexcept;
  ~ChangeLock();

 private:
  friend Result<ChangeLock> lockStore(const Store& s);
  struct State;
  std::unique_ptr<State> state_;
};
Result<ChangeLock> lockStore(const Store& s);
// "<dir>.lock" beside a store directory.
std::string lockPathFor(std::string_view dir);

Error recoverIsolatedBatchLocked(const Store& s);
Result<SaveResult> saveWithOptionsLocked(const Store& s, const SaveOptions& opts, const Memory& m, SaveResult* partial);
Error snapshotMemoryRevisionInDir(std::string_view dir, std::string_view path, const Memory& m);
Error validatePinnedBudget(const Store& s, const Memory& m);
Error validateSubjectKey(const Store& s, const Memory& m);

// ---- archive

Result<std::string> archiveLocked(const Store& s, std::string_view ref);
int maxKnownRevision(const Store& s, std::string_view id);
// Renames `from` to `to` inside the directory of the handle.
Error renameMemoryFile(const fileutil::DirHandle& dir, std::string_view from, std::string_view to);
void repairOwnerWrite(const fileutil::DirHandle& dir, std::string_view rel, bool is_dir);

// ---- batches

struct BatchFile {
  bool exists = false;
  std::string data;
  friend bool operator==(const BatchFile&, const BatchFile&) = default;
};
struct BatchDelta {
  std::string path;
  BatchFile before;
  BatchFile after;
};
struct BatchJournal {
  int schema_version = 1;
  bool committed = false;
  std::vector<BatchDelta> files;
};
std::string encodeJournal(const BatchJournal& j);
// Keys are read without regard to case.
Result<BatchJournal> decodeJournal(std::string_view text);
bool safeBatchPath(std::string_view rel);
Error recoverBatchLocked(const Store& s);

// Called after each file a publication wrote, with the number written so
// far (for crash tests). Set only while no batch runs.
void SetPublishHookForTest(std::function<void(size_t published)> hook);

}  // namespace tw::memory::internal

#pragma once

// Long-term memory: facts kept as Markdown files with a YAML front matter in
// two store directories, the project store of a workspace and the global
// store of the user, with an index file ("MEMORY.md"), numbered revisions
// (".revisions/<id>/NNNNNNNNN.md"), an archive (".archive") and, for isolated
// namespaces, a batch journal (".memory-batch.json") and user-change receipts
// (".team-receipts.json").
//
// A Store is a plain value of two paths; every listing and lookup reads the
// directories. ListAll keeps, process-wide, the facts it parsed with the
// identity of their files (device, inode, size, change and modification
// times) and parses again only a file whose identity changed; as every change
// replaces a file by a rename, an unchanged identity means unchanged text. Readers take no lock and see whole files
// (every change replaces files atomically). Changes are serialised by one
// process-wide mutex and, between processes that share the state home, by a
// lock file beside each store directory ("<dir>.lock"), held together for
// the whole change. Every file is read through a handle confined to its
// store directory: links are refused, a file must be regular and at most
// kMaxFactFileBytes long, anything else is no fact.
//
// Facts are never deleted: forgetting moves a fact into the archive and every
// update keeps the replaced file as a revision.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace tw::memory {

// Kinds of fact: "user", "feedback", "project", "reference".
using Type = std::string;
// The store a fact belongs to: "project" or "global".
using FactScope = std::string;
// "pinned" or "relevant" (empty means relevant).
using Activation = std::string;
// "volatile", "stable" or "evergreen".
using Volatility = std::string;

inline constexpr std::string_view kTypeUser = "user";
inline constexpr std::string_view kTypeFeedback = "feedback";
inline constexpr std::string_view kTypeProject = "project";
inline constexpr std::string_view kTypeReference = "reference";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kActivationPinned = "pinned";
inline constexpr std::string_view kActivationRelevant = "relevant";
inline constexpr std::string_view kVolatilityVolatile = "volatile";
inline constexpr std::string_view kVolatilityStable = "stable";
inline constexpr std::string_view kVolatilityEvergreen = "evergreen";

// The largest fact, index or journal file the store reads (1 MiB); a larger
// file is unreadable (no fact).
inline constexpr size_t kMaxFactFileBytes = size_t{1} << 20;
// The budget of all pinned bodies together, in code points.
inline constexpr size_t kPinnedBudget = 1500;

// One fact. A plain value; the zero time means absent.
struct Memory {
  std::string id;  // "mem-" + 32 lower-case hex digits
  int revision = 0;
  Time created_at;
  Time updated_at;
  std::string name;  // the slug (file name without ".md")
  std::string title;
  std::string description;
  Type type;
  FactScope scope;
  Activation activation;
  Volatility volatility;
  std::string subject_key;
  Time expires_at;
  Time last_verified_at;
  std::string keywords;
  std::string body;

  friend bool operator==(const Memory&, const Memory&) = default;
};

// An archived fact and where its file lies.
struct ArchivedMemory {
  Memory memory;
  std::string path;  // absolute path of the archive file
  Time archived_at;
};

// Preconditions of a save; the zero value asks for none.
struct SaveOptions {
  int expected_revision = 0;
  // The revision found (0 when there is no fact) must equal expected_revision.
  bool require_expected_revision = false;
  // Fail when the fact already exists.
  bool require_create = false;
  // An update drops expires_at instead of inheriting it.
  bool clear_expiry = false;
};

struct SaveResult {
  std::string path;                // absolute path of the written fact file
  Memory memory;                   // the fact as saved
  std::optional<Memory> previous;  // the fact before an update
};

// One change of a batch: save `memory` (or archive it with `remove`).
struct BatchChange {
  Memory memory;
  int expected_revision = 0;
  bool remove = false;
};

// "memory revision conflict"
extern const Error kErrRevisionConflict;
// "memory request id reused with different content"
extern const Error kErrRequestIDReused;
// "memory store unavailable (no user config dir)"
extern const Error kErrStoreUnavailable;

// The two store directories of a workspace. Both empty: the unavailable
// store (listings empty, changes fail with kErrStoreUnavailable). `dir` set
// and `global_dir` empty: one isolated namespace (a team's or a member's
// memory), the only kind that keeps a batch journal.
struct Store {
  std::string dir;         // project store directory
  std::string global_dir;  // global store directory

  // The directory holding facts of `scope` ("global" or anything else).
  std::string DirFor(std::string_view scope) const;

  // Active facts of both stores, sorted by name, scope, id. Never fails:
  // unreadable directories and invalid files are skipped.
  std::vector<Memory> ListAll() const;
  // Archived facts, newest first.
  std::vector<ArchivedMemory> ListArchived() const;

  // The active fact a reference names: an id, a name (slugged, ".md"
  // optional) or "project/<name>" / "global/<name>".
  std::optional<Memory> Read(std::string_view ref) const;
  // The path of the fact's file, or where it would be ("" when none can be formed).
  std::string Path(std::string_view ref) const;

  // Creates or updates a fact (see SaveWithOptions); returns the path.
  Result<std::string> Save(const Memory& m) const;
  // Creates or updates a fact with its checks (revision preconditions,
  // create-only, names, the pinned budget, one fact per subject key); an
  // update keeps the replaced file as a revision. On an index failure the
  // error comes with `partial` filled (path and memory) when given.
  Result<SaveResult> SaveWithOptions(const SaveOptions& opts, const Memory& m, SaveResult* partial = nullptr) const;
  // Earlier revisions of the active fact, highest first.
  std::vector<Memory> Revisions(std::string_view ref) const;
  // Saves an earlier revision's content as a new revision.
  Result<SaveResult> Restore(std::string_view ref, int revision) const;

  // Moves the fact(s) a reference names into the archive; returns the path
  // of the archive file made ("" when nothing was archived).
  Result<std::string> Archive(std::string_view ref) const;
  Error Delete(std::string_view ref) const;
  // Archives the fact with that id only when it has that revision
  // (kErrRevisionConflict otherwise).
  Result<std::string> ArchiveAt(std::string_view id, int revision) const;
  // Brings an archived fact back with a revision above every known one.
  Result<SaveResult> RestoreArchived(std::string_view archive_path, SaveResult* partial = nullptr) const;

  // Isolated namespaces only: up to eight changes as one transaction.
  Error ApplyBatch(const Context& ctx, const std::vector<BatchChange>& changes) const;
  // Isolated namespaces only: one user change, applied once per request id.
  Result<Memory> ApplyUserChange(const Context& ctx, std::string_view request_id, std::string_view digest,
                                 const BatchChange& change) const;
  // Isolated namespaces only: completes or rolls back an interrupted batch.
  Error RecoverBatch(const Context& ctx) const;

  // Pinned facts with a body, newest first (both stores).
  std::vector<Memory> PinnedGuidance() const;
  // The same without global facts that a project fact overrides.
  std::vector<Memory> PinnedGuidanceForProject() const;
};

// The store of a workspace: <user_dir>/projects/@<sha256 of root>/memory
// and <user_dir>/memory/global. Callers pass the state home as user_dir.
Store StoreFor(std::string_view user_dir, std::string_view working_dir);

// Normalisers (trimmed and lower-cased first).
std::string NormalizeType(std::string_view v);        // unknown -> "project"
std::string NormalizeFactScope(std::string_view v);   // unknown -> "project"
std::string NormalizeActivation(std::string_view v);  // unknown -> ""
std::string ResolveActivation(std::string_view v);    // "" -> "relevant"
std::string NormalizeVolatility(std::string_view v);  // unknown -> ""
std::string NormalizeSubjectKey(std::string_view v);  // "User.Preferred Editor" -> "user.preferred_editor"

// "expired", "fresh", "current" or "stale" at `now`.
std::string FreshnessFor(const Memory& m, const Time& now);

// File name of a fact: letters and digits of any script, runs of anything
// else as one "-", lower case, at most 252 bytes.
std::string Slug(std::string_view s);
// The words of s joined by single spaces.
std::string OneLine(std::string_view s);
// OneLine(title), or the slug with "-" as spaces.
std::string DisplayTitle(std::string_view title, std::string_view slug);

}  // namespace tw::memory

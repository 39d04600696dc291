#pragma once

// The memory set of a session: what it knows of long-term memory and
// standing instructions (the instruction documents of the workspace, the
// pinned facts, the store, the rendered index of all active facts and the
// prepared index for automatic recall), the prompt blocks made from it, the
// writing of the instruction documents a user edits, and automatic recall.
//
// A Set is built by Load and never changed afterwards; a change of memory
// gives a new set that replaces the old one in its holder. Any number of
// threads may read one set (and run AutoRecall on it) at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "instruction/instruction.h"
#include "memory/memory.h"

namespace tw::memory {

class RecallIndex;

// Options of AutoRecall; zero values mean the defaults.
struct RecallOptions {
  int limit = 0;      // most facts recalled (default 4, at most 8)
  int max_chars = 0;  // character budget of the block (default 2400, at least 480)
  Time now;           // the zero time: the current time
};

struct RecallHit {
  Memory memory;
  double score = 0;
  std::string freshness;  // "fresh", "current" or "stale"
  std::string reason;
  std::string snippet;
};

// One result of the shadow ranking (the field-weighted ranking run beside
// recall for comparison; it never changes what is recalled).
struct ShadowHit {
  std::string id;
  double score = 0;
};

struct RecallResult {
  std::string query;  // the message, trimmed
  std::vector<RecallHit> hits;
  int omitted = 0;
  int char_budget = 0;
  int used_chars = 0;
  std::string suppressed;  // why there is no block; empty when there is one
  std::vector<ShadowHit> shadow_hits;

  // The "<memory-recall>" block; empty when suppressed.
  const std::string& Block() const { return block_; }

 private:
  friend RecallResult finishRecall(const RecallIndex* index, const RecallOptions& opts, RecallResult r,
                                   std::string_view message);
  std::string block_;
};

// A project fact that stands for a global fact answering the same question.
struct Override {
  Memory project;
  Memory global;
  std::string key;  // the identity key they share ("name:...", ...)
};
// The overrides among facts, sorted by the project fact's name, then the
// global fact's id.
std::vector<Override> FindOverrides(const std::vector<Memory>& facts);

// The recall index of the store's facts that recall may use; null when none
// qualifies.
std::shared_ptr<const RecallIndex> BuildRecallIndex(const Store& store);

// The memory index text: one line per active fact of both scopes.
std::string IndexOf(const Store& store);

struct Set {
  std::vector<instruction::Document> docs;
  std::vector<Memory> pinned_guidance;
  Store store;
  std::string index;
  std::string cwd;
  // The user directory of the memory store (the state home).
  std::string user_dir;
  // The directory of the user's own instruction documents (the data home).
  std::string docs_dir;
  std::vector<instruction::Diagnostic> instruction_diagnostics;
  std::shared_ptr<const RecallIndex> recall;  // null when memory is off

  // The instruction document of a scope ("user", "project", "local"): the
  // first of TARNWICK.md, AGENTS.md, CLAUDE.md (".local.md" for local) that
  // exists, else AGENTS.md (AGENTS.local.md); "" for "user" without a
  // directory.
  std::string DocPath(std::string_view scope) const;
  bool Empty() const;
  // Replaces a recognised instruction document (the three DocPath paths and
  // the loaded documents) with content ending in one line feed, never
  // through a symbolic link. Returns the path as given.
  Result<std::string> WriteDoc(std::string_view path, std::string_view content) const;

  std::string PolicyBlock() const;
  std::string BackgroundDataBlock() const;
  std::string StandingBlock() const;
  std::string BackgroundBlock() const;
  std::string Block() const;
  std::string SystemBlock() const;

  RecallResult AutoRecall(std::string_view message, const RecallOptions& opts = {}) const;
};

// Builds the set of a working directory ("" is "."): the instruction
// documents for it with the user's documents from docs_dir (empty: user_dir),
// and, unless TARNWICK_EXPERIMENT_NO_MEMORY is exactly "1", the store (the
// given one, else StoreFor(user_dir, cwd)), its pinned facts, index and
// recall index. Never fails: what cannot be read is left out.
std::shared_ptr<const Set> Load(std::string_view cwd, std::string_view user_dir, const std::optional<Store>& store,
                                std::string_view docs_dir = {});

// The prompt with the set's SystemBlock after a blank line (the block alone
// for a blank prompt; the prompt unchanged without a block or a set).
std::string Compose(std::string_view system_prompt, const Set* set);

// AutoRecall of a set that may be absent ("memory store is empty").
RecallResult AutoRecall(const Set* set, std::string_view message, const RecallOptions& opts = {});

// Adds "- <note on one line>" under the document's "## Notes" heading
// (creating the heading, or the document, when missing); never through a
// symbolic link. A blank note writes nothing.
Error AppendDoc(std::string_view path, std::string_view note);

}  // namespace tw::memory

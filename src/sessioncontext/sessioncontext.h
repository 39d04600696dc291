#pragma once

// The session-context block: the facts the host gives the model at the start
// of every turn (environment, workspace, background memory, skills catalog)
// as one tagged, self-checking text inside the conversation. The block
// states the byte length of every section and ends with the SHA-256 digest
// of its body, so a reader tells a block the host built from text that only
// looks like one, and takes the sections apart exactly even when a section
// holds headings, blank lines or tag-like text of its own.
//
// All functions are pure and safe on any thread; none fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::sessioncontext {

// The four sections, in their fixed order.
struct Sections {
  std::string environment;        // "Environment"
  std::string workspace;          // "Workspace"
  std::string background_memory;  // "Background memory"
  std::string skills_catalog;     // "Skills catalog"

  bool operator==(const Sections&) const = default;
};

// A built or parsed block. The zero Snapshot means "no block".
struct Snapshot {
  int version = 0;      // 1 for a block
  std::string digest;   // 64 lower-case hex digits of the body's SHA-256
  std::string content;  // the block's complete text
  Sections sections;

  bool operator==(const Snapshot&) const = default;
};

struct SectionStat {
  std::string digest;  // SHA-256 hex of the section; empty for an empty section
  int64_t chars = 0;   // characters (an undecodable byte counts as one)

  bool operator==(const SectionStat&) const = default;
};

struct Diagnostics {
  SectionStat environment;
  SectionStat workspace;
  SectionStat background_memory;
  SectionStat skills_catalog;

  bool operator==(const Diagnostics&) const = default;
};

// One piece of a text: plain text, or exactly one valid block.
struct Part {
  std::string text;
  bool session_context = false;

  bool operator==(const Part&) const = default;
};

// The block of the four sections (line breaks normalised, trimmed, a
// section's own leading "## <heading>" line removed); the zero Snapshot when
// all four are empty.
Snapshot Build(const Sections& sections);

// The snapshot of text when it (line breaks normalised, trimmed) is one
// complete, valid block; the zero Snapshot and false otherwise.
std::pair<Snapshot, bool> Parse(std::string_view text);

// Digest and character count of each section of the snapshot.
Diagnostics SectionDiagnostics(const Snapshot& snapshot);

// The text split into plain parts and valid blocks, in order; joined, the
// parts give back the text. Two plain parts never stand side by side.
std::vector<Part> SplitBlocks(std::string_view text);

}  // namespace tw::sessioncontext

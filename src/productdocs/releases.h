#pragma once

// The release list that travels inside every build
// (release-notes/releases.json), read and rendered as two Markdown documents
// per release, English and Simplified Chinese. Rendering is deterministic:
// the same file gives byte-identical documents, so the line ranges that
// documentation search cites are stable for a build. Pure functions; any
// thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::productdocs {

// A text in both languages.
struct LocalizedText {
  std::string english;  // "en"
  std::string chinese;  // "zh"
};
TW_JSON_RECORD(LocalizedText, TW_JSON_FIELD(english, "en", json::OmitEmpty),
               TW_JSON_FIELD(chinese, "zh", json::OmitEmpty));

// One entry of a release: a highlight, a change, an upgrade note, a risk or
// a guide.
struct ReleaseItem {
  std::string kind;
  std::string level;  // shown only when there is no kind
  LocalizedText title;
  LocalizedText body;
  std::string href;
  std::vector<int64_t> refs;
  std::vector<std::string> targets;  // "desktop", "cli", "service", "site" or any other word
};
TW_JSON_RECORD(ReleaseItem, TW_JSON_FIELD(kind, "kind", json::OmitEmpty),
               TW_JSON_FIELD(level, "level", json::OmitEmpty), TW_JSON_FIELD(title, "title"),
               TW_JSON_FIELD(body, "body"), TW_JSON_FIELD(href, "href", json::OmitEmpty),
               TW_JSON_FIELD(refs, "refs", json::OmitEmpty), TW_JSON_FIELD(targets, "targets", json::OmitEmpty));

struct ReleaseChanges {
  std::vector<ReleaseItem> added;  // "new"
  std::vector<ReleaseItem> improved;
  std::vector<ReleaseItem> fixed;
};
TW_JSON_RECORD(ReleaseChanges, TW_JSON_FIELD(added, "new", json::OmitEmpty),
               TW_JSON_FIELD(improved, "improved", json::OmitEmpty), TW_JSON_FIELD(fixed, "fixed", json::OmitEmpty));

struct ReleaseRecord {
  std::string version;            // without the leading "v"
  int64_t targeting_version = 0;  // 1: the per-target layout; anything else: the plain one
  std::string date;
  std::string channel;
  std::string status;
  LocalizedText title;
  LocalizedText summary;
  std::vector<std::string> surfaces;
  std::vector<ReleaseItem> guides;
  std::vector<ReleaseItem> highlights;
  std::vector<ReleaseItem> upgrade;
  std::vector<ReleaseItem> risks;
  std::vector<std::string> contributors;
  ReleaseChanges changes;
};
TW_JSON_RECORD(ReleaseRecord, TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(targeting_version, "targetingVersion", json::OmitEmpty), TW_JSON_FIELD(date, "date"),
               TW_JSON_FIELD(channel, "channel"), TW_JSON_FIELD(status, "status"), TW_JSON_FIELD(title, "title"),
               TW_JSON_FIELD(summary, "summary"), TW_JSON_FIELD(surfaces, "surfaces", json::OmitEmpty),
               TW_JSON_FIELD(guides, "guides", json::OmitEmpty),
               TW_JSON_FIELD(highlights, "highlights", json::OmitEmpty),
               TW_JSON_FIELD(upgrade, "upgrade", json::OmitEmpty), TW_JSON_FIELD(risks, "risks", json::OmitEmpty),
               TW_JSON_FIELD(contributors, "contributors", json::OmitEmpty), TW_JSON_FIELD(changes, "changes"));

// One rendered release note.
struct RenderedReleaseDocument {
  std::string path;     // "changelog/v<version>.md" or "changelog/v<version>.zh-CN.md"
  std::string source;   // "release-notes/releases.json#v<version>"
  std::string locale;   // "en" or "zh-CN"
  std::string version;  // the release's version
  std::string content;  // the Markdown
};

struct RenderedReleases {
  std::vector<RenderedReleaseDocument> documents;  // in file order, English first for each release
  int releases = 0;
};

// Decodes the file (every key but "releases" and those of the records is
// ignored; a value of the wrong type fails the whole file) and renders
// every release. Fails with "decode release-notes/releases.json: <cause>",
// "release-notes/releases.json contains no releases", "... has invalid
// version %q" or "... has duplicate version %q"; nothing is returned then.
Result<RenderedReleases> RenderReleaseDocuments(std::string_view file);

// Not empty, no "..", only ASCII letters, digits, "-" and ".": the version
// becomes part of a document path.
bool ValidReleaseVersion(std::string_view version);

// The Markdown of one release; Simplified Chinese exactly for the locale
// "zh-CN", English for every other.
std::string RenderReleaseMarkdown(std::string_view locale, const ReleaseRecord& release);

}  // namespace tw::productdocs

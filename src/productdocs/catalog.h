#pragma once

// The product documentation carried inside every build: the Markdown files
// of the repository's docs folder and the rendered release notes, loaded
// once per process into documents cut into sections at their headings, with
// exact source line ranges, the term statistics that lexical ranking needs,
// a digest of the whole corpus and the build identity.
//
// A catalog is built once and never changed; after the load any number of
// threads read it without a lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "retrieval/retrieval.h"

namespace tw::productdocs {

struct Document;

struct Section {
  std::string id;  // "<path>::s001"
  const Document* document = nullptr;
  std::string heading;      // the breadcrumb "A > B > C", or the title before the first heading
  std::string content;      // the trimmed source text, heading line included
  std::string search_text;  // title, heading and content joined with "\n"
  std::string search_lower;
  retrieval::TermCounts counts;
  retrieval::TermCounts heading_hits;  // tokens of the title, a space and the heading
  int length = 0;                      // tokens of search_text
  int start_line = 0;                  // 1-based lines of the first and last byte
  int end_line = 0;
};

struct Document {
  std::string path;    // "GUIDE.md", or "changelog/v1.2.3.md" for a release note
  std::string source;  // "docs/GUIDE.md", or "release-notes/releases.json#v1.2.3"
  std::string title;
  std::string locale;    // "en" or "zh-CN"
  std::string audience;  // "user", "developer" or "maintainer"
  bool release_note = false;
  std::string release_version;
  std::vector<Section> sections;

  // The path for release notes, "docs/" + path otherwise.
  std::string DisplayPath() const;
  // "<source>:<first>-<last>", or "<source> rendered-lines=<first>-<last>"
  // for release notes.
  std::string SourceRange(int first, int last) const;
};

// One heading found by the parser.
struct HeadingNode {
  long start = -1;  // byte offset of the heading in the source
  int level = 0;    // 1-4
  std::string text;
};

// A CommonMark parser (no extensions) that yields the top-level headings of
// level 1 to 4 with non-empty text; one serves a whole load. Not
// thread-safe.
class MarkdownParser {
 public:
  MarkdownParser();
  ~MarkdownParser();
  MarkdownParser(const MarkdownParser&) = delete;
  MarkdownParser& operator=(const MarkdownParser&) = delete;
  std::vector<HeadingNode> Headings(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  bool directory = false;
};

// A flat read-only folder: the embedded corpus, a map in memory, or a
// folder on disk.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The entries of the root ".".
  virtual Result<std::vector<DirEntry>> List() const = 0;
  virtual Result<std::string> ReadFile(std::string_view name) const = 0;
};

// Files by name (a name ending in "/" is listed as a directory).
std::unique_ptr<FileSystem> MemoryFileSystem(std::vector<std::pair<std::string, std::string>> files);
// The regular files and folders directly inside dir; files are read
// bounded (at most 16 MiB) and never through a symbolic link.
std::unique_ptr<FileSystem> DirectoryFileSystem(std::string dir);
// The docs folder and the release-notes folder compiled into the program.
const FileSystem& EmbeddedDocs();
const FileSystem& EmbeddedReleaseNotes();

// The build's version ("dev" when none) and revision ("unknown" when none).
struct BuildIdentity {
  std::string version;
  std::string revision;
};
BuildIdentity CurrentBuildIdentity();
// The rule behind it: the build-time version trimmed, else "dev", which a
// module version other than "" and "(devel)" replaces; the build-time
// revision, else vcs_revision with "+dirty" when vcs_modified is "true";
// "unknown" when still empty.
BuildIdentity ResolveBuildIdentity(std::string_view version, std::string_view revision, std::string_view module_version,
                                   std::string_view vcs_revision, std::string_view vcs_modified);

struct Manifest {
  std::string version;
  std::string revision;
  std::string digest;  // "sha256:<hex>"
  int documents = 0;
  int sections = 0;
  int release_notes = 0;
};

class Catalog {
 public:
  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::string& digest() const { return digest_; }
  const std::vector<std::unique_ptr<Document>>& docs() const { return docs_; }
  const std::vector<const Section*>& sections() const { return sections_; }
  const retrieval::DocFrequencies& df() const { return df_; }
  double avg_len() const { return avg_len_; }
  int release_notes() const { return release_notes_; }

  // A document by path or display path; a section by id; nullptr when none.
  const Document* FindDocument(std::string_view path) const;
  const Section* FindSection(std::string_view id) const;
  // One section holding a term: its position in sections() and the term's
  // count there (in counts, or in heading_hits for HeadingPostings).
  struct Posting {
    uint32_t section;
    int count;
  };
  // The sections whose counts (heading hits) hold the term, in section
  // order; nullptr when none does.
  const std::vector<Posting>* Postings(const std::string& term) const;
  const std::vector<Posting>* HeadingPostings(const std::string& term) const;

  // Appends the document and its sections. Fails with "duplicate embedded
  // documentation path %q" or "... section %q" (sections before the
  // duplicate stay registered).
  Error AddDocument(Document doc);

  Manifest manifest() const;
  // "version=%s revision=%s digest=sha256:%s"
  std::string IdentityLine() const;

  // For loaders and tests.
  void SetIdentity(BuildIdentity id) { identity_ = std::move(id); }

 private:
  friend Result<std::shared_ptr<const Catalog>> LoadCatalogEntries(const FileSystem&, const FileSystem*,
                                                                   std::vector<DirEntry>);
  std::string digest_;
  std::vector<std::unique_ptr<Document>> docs_;
  std::unordered_map<std::string, const Document*> by_path_;
  std::unordered_map<std::string, const Section*> by_id_;
  std::vector<const Section*> sections_;
  retrieval::DocFrequencies df_;
  std::unordered_map<std::string, std::vector<Posting>> postings_;
  std::unordered_map<std::string, std::vector<Posting>> heading_postings_;
  double avg_len_ = 1;
  int release_notes_ = 0;
  BuildIdentity identity_;
};

// One document parsed from its name and text: path, title, locale, audience
// and sections (no source). Never fails.
Document ParseDocumentWithParser(std::string_view name, std::string_view text, MarkdownParser& parser);
// "zh-CN" by a ".zh-CN.md" name (any case), or by more than 100 CJK
// characters with fewer Latin ones than four times as many; else "en".
std::string DetectDocumentLanguage(std::string_view name, std::string_view text);
// "developer" or "maintainer" for the few names that mark such material,
// else "user".
std::string DocumentAudience(std::string_view name);

// Builds a catalog from a listing of the documentation folder, reading the
// files from docs and "releases.json" from release_notes (may be null: then
// no release notes). The errors are those of the load, unprefixed.
Result<std::shared_ptr<const Catalog>> LoadCatalogEntries(const FileSystem& docs, const FileSystem* release_notes,
                                                          std::vector<DirEntry> listing);
// LoadCatalogEntries over the listing of docs (a listing error is returned
// as it is).
Result<std::shared_ptr<const Catalog>> LoadCatalogWithReleaseNotes(const FileSystem& docs,
                                                                   const FileSystem* release_notes);
// The catalog of the embedded corpus, built by the first call; every later
// call returns the same catalog or the same error. Thread-safe.
Result<std::shared_ptr<const Catalog>> LoadDefaultCatalog();

}  // namespace tw::productdocs

namespace tw::productdocs {

// The manifest of the embedded catalog (LoadDefaultCatalog), or its load
// error.
Result<Manifest> EmbeddedManifest();
// The manifest of a catalog built from the given folders over the document
// names of the embedded corpus: each embedded document's name is read from
// docs (one missing there is an error), "releases.json" from release_notes;
// files only the given folders hold are not read.
Result<Manifest> SourceManifestForEmbedded(const FileSystem& docs, const FileSystem& release_notes);

}  // namespace tw::productdocs

/*
 * Builds a searchable, read-only catalog from Markdown files and an optional JSON file of release
 * notes. Loading sorts the listing, adds each Markdown file to a running SHA-256, cuts its text
 * into sections at the headings cmark finds, and hands the document to the catalog. The catalog
 * owns the documents on the heap, and its lookup maps and section list hold pointers into them, so
 * a document must be complete before it is added. The term postings refer to sections by their
 * index in that list and are therefore built last, when the order is final.
 */
#include "productdocs/catalog.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "base/crypto.h"
#include "base/error.h"
#include "base/icu_library.h"
#include "base/path.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "fileutil/dir_handle.h"
#include "productdocs/releases.h"

namespace tw::productdocs {

namespace {

// Hashed ahead of the content, so changing the tag changes the digest even when the files stay the
// same.
constexpr std::string_view kDigestTag = "tarnwick-product-docs-v1";
// 16 MiB, the limit for one file read from a directory.
constexpr size_t kMaxDirectoryFile = 16u << 20;

// ---------------------------------------------------------------------------
// File systems.

class memoryFS final : public FileSystem {
 public:
  explicit memoryFS(std::vector<std::pair<std::string, std::string>> files) : files_(std::move(files)) {}

  Result<std::vector<DirEntry>> List() const override {
    std::vector<DirEntry> out;
    for (const auto& [name, content] : files_) {
      // A trailing slash marks a directory: "img/" is listed as "img" with the directory flag set.
      if (HasSuffix(name, "/")) {
        out.push_back(DirEntry{name.substr(0, name.size() - 1), true});
      } else {
        out.push_back(DirEntry{name, false});
      }
    }
    return out;
  }
  Result<std::string> ReadFile(std::string_view name) const override {
    // Linear search over the names as given; with duplicate names the first one wins.
    for (const auto& [n, content] : files_) {
      if (n == name) return content;
    }
    return Errorf("open %s: file does not exist", std::string(name));
  }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
};

// Opens the directory anew for each call, so no handle is held between calls, and a listing and a
// later read may see different states of the directory.
class directoryFS final : public FileSystem {
 public:
  explicit directoryFS(std::string dir) : dir_(std::move(dir)) {}

  Result<std::vector<DirEntry>> List() const override {
    TW_ASSIGN_OR_RETURN(fileutil::DirHandle h, fileutil::DirHandle::Open(dir_));
    TW_ASSIGN_OR_RETURN(std::vector<std::string> names, h.ListNames());
    std::vector<DirEntry> out;
    for (std::string& n : names) {
      // An entry whose Lstat fails is still listed, as a non-directory. Lstat does not follow
      // links, so a link to a directory is listed that way too.
      Result<struct stat> st = h.Lstat(n);
      out.push_back(DirEntry{std::move(n), st.ok() && S_ISDIR(st->st_mode)});
    }
    return out;
  }
  Result<std::string> ReadFile(std::string_view name) const override {
    TW_ASSIGN_OR_RETURN(fileutil::DirHandle h, fileutil::DirHandle::Open(dir_));
    return h.ReadFileLimited(name, kMaxDirectoryFile);
  }

 private:
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Parsing.

void appendHeadingText(cmark_node* node, std::string& out) {
  // Joins the literals in document order and descends into other nodes such as emphasis and links,
  // so their text is kept without the markup. Inline HTML is kept as written, tags included.
  for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
        if (const char* lit = cmark_node_get_literal(c)) out += lit;
        break;
      case CMARK_NODE_SOFTBREAK:
        out += "\n";
        break;
      default:
        appendHeadingText(c, out);
    }
  }
}

bool isTrimByte(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string stripName(std::string_view name) {
  // The order matters: "GUIDE.zh-CN.md" loses ".md" first, which exposes ".zh-CN", and ends as
  // "GUIDE". Both matches are case-sensitive.
  std::string_view s = name;
  if (HasSuffix(s, ".md")) s.remove_suffix(3);
  if (HasSuffix(s, ".zh-CN")) s.remove_suffix(6);
  return std::string(s);
}

// Offsets where lines start: 0, then after every "\n" that is not the last byte.
std::vector<size_t> sourceLineStarts(std::string_view text) {
  // For "a\nb\n" the result is {0, 2}: the final newline opens no third line.
  std::vector<size_t> starts = {0};
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

int sourceLineNumber(const std::vector<size_t>& starts, size_t offset) {
  const auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  return std::max(1, static_cast<int>(it - starts.begin()));
}

// Cuts one document's text into sections. It keeps a reference to the document and a view of the
// text, so both must outlive it, and the document's path and title must be set before the first
// Emit.
class sectionBuilder {
 public:
  sectionBuilder(Document& doc, std::string_view text) : doc_(doc), text_(text), starts_(sourceLineStarts(text)) {}

  // Adds the bytes from a up to but not including b as one section. The range is clamped to the
  // text and trimmed of blanks at both ends before anything is computed from it.
  void Emit(long a, long b, const std::string& heading) {
    const long size = static_cast<long>(text_.size());
    a = std::max(a, 0L);
    b = std::min(b, size);
    if (a >= b) return;
    while (a < b && isTrimByte(text_[static_cast<size_t>(a)])) ++a;
    while (b > a && isTrimByte(text_[static_cast<size_t>(b - 1)])) --b;
    // A range of blanks gives no section and uses up no number, because the counter is raised
    // after this check.
    if (a >= b) return;
    Section s;
    ++counter_;
    char num[32];
    // Pads to three digits, so the first section of GUIDE.md is "GUIDE.md::s001"; the thousandth
    // simply becomes s1000.
    std::snprintf(num, sizeof num, "%03d", counter_);
    s.id = doc_.path + "::s" + num;
    s.heading = heading;
    s.content = std::string(text_.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
    // Title and heading are part of the searched text, so a section can be found by them even when
    // its body lacks the words. They count towards its length too.
    s.search_text = doc_.title + "\n" + heading + "\n" + s.content;
    s.search_lower = retrieval::LowerSimple(s.search_text);
    const std::vector<std::string> tokens = retrieval::Tokens(s.search_text);
    s.counts = retrieval::Counts(tokens);
    s.length = static_cast<int>(tokens.size());
    s.heading_hits = retrieval::Counts(retrieval::Tokens(doc_.title + " " + heading));
    s.start_line = sourceLineNumber(starts_, static_cast<size_t>(a));
    // b is one past the end, so b - 1 is the last byte kept. As the range is already trimmed,
    // blank lines around a section are not in its line numbers.
    s.end_line = sourceLineNumber(starts_, static_cast<size_t>(b - 1));
    doc_.sections.push_back(std::move(s));
  }

 private:
  Document& doc_;
  std::string_view text_;
  std::vector<size_t> starts_;
  int counter_ = 0;
};

// Each part is preceded by its length, so the boundaries count: name "ab" with content "c" hashes
// differently from name "a" with content "bc".
void writeDigestRecord(Sha256Hasher& h, std::string_view name, std::string_view content) {
  auto be64 = [&](uint64_t n) {
    std::array<char, 8> b;
    // Fills from the last byte to get big-endian order on any machine: 258 ends in the bytes 1 and
    // 2.
    for (int i = 7; i >= 0; --i) {
      b[static_cast<size_t>(i)] = static_cast<char>(n & 0xFF);
      n >>= 8;
    }
    h.Update(std::string_view(b.data(), b.size()));
  };
  be64(name.size());
  h.Update(name);
  be64(content.size());
  h.Update(content);
}

}  // namespace

// ---------------------------------------------------------------------------

struct MarkdownParser::State {
  // Null until the first Headings call; freed by the MarkdownParser destructor.
  cmark_parser* parser = nullptr;
};

MarkdownParser::MarkdownParser() : state_(std::make_unique<State>()) {}

MarkdownParser::~MarkdownParser() {
  if (state_->parser) cmark_parser_free(state_->parser);
}

std::vector<HeadingNode> MarkdownParser::Headings(std::string_view text) {
  // A finished parser starts over, so one serves every document.
  if (!state_->parser) state_->parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  cmark_parser_feed(state_->parser, text.data(), text.size());
  cmark_node* root = cmark_parser_finish(state_->parser);
  std::vector<HeadingNode> out;
  if (!root) return out;
  const std::vector<size_t> starts = sourceLineStarts(text);
  // Visits just the direct children of the root, so a heading inside a quote or a list item does
  // not start a section.
  for (cmark_node* n = cmark_node_first_child(root); n != nullptr; n = cmark_node_next(n)) {
    if (cmark_node_get_type(n) != CMARK_NODE_HEADING) continue;
    const int level = cmark_node_get_heading_level(n);
    // Levels 5 and 6 stay ordinary text of the section around them; the breadcrumb in
    // ParseDocumentWithParser has four slots.
    if (level < 1 || level > 4) continue;
    const int line = cmark_node_get_start_line(n);
    const int column = cmark_node_get_start_column(n);
    // cmark counts lines and columns from 1. This check keeps the index into starts in range for
    // the next step.
    if (line < 1 || column < 1 || static_cast<size_t>(line) > starts.size()) continue;
    HeadingNode h;
    h.start = static_cast<long>(starts[static_cast<size_t>(line - 1)]) + column - 1;
    h.level = level;
    appendHeadingText(n, h.text);
    // A heading without text, such as a lone "##", makes no cut and stays in the section before
    // it.
    if (TrimSpace(h.text).empty()) continue;
    out.push_back(std::move(h));
  }
  // Frees the whole tree; the results hold copies of the text, so nothing points into it
  // afterwards.
  cmark_node_free(root);
  return out;
}

std::string Document::DisplayPath() const {
  return release_note ? path : "docs/" + path;
}

std::string Document::SourceRange(int first, int last) const {
  // Release notes are rendered from JSON, so the numbers are lines of the rendered text and are
  // labelled as such. Other documents give the plain form, such as "docs/GUIDE.md:3-9".
  if (release_note) return source + " rendered-lines=" + std::to_string(first) + "-" + std::to_string(last);
  return source + ":" + std::to_string(first) + "-" + std::to_string(last);
}

std::unique_ptr<FileSystem> MemoryFileSystem(std::vector<std::pair<std::string, std::string>> files) {
  return std::make_unique<memoryFS>(std::move(files));
}

std::unique_ptr<FileSystem> DirectoryFileSystem(std::string dir) {
  return std::make_unique<directoryFS>(std::move(dir));
}

// Explicit values win over those from the module or source control. An empty version becomes
// "dev", which a module version such as "v1.2.0" then replaces, but "(devel)" does not.
BuildIdentity ResolveBuildIdentity(std::string_view version, std::string_view revision, std::string_view module_version,
                                   std::string_view vcs_revision, std::string_view vcs_modified) {
  BuildIdentity id;
  id.version = std::string(TrimSpace(version));
  if (id.version.empty()) id.version = "dev";
  id.revision = std::string(TrimSpace(revision));
  if (id.version == "dev" && !module_version.empty() && module_version != "(devel)") {
    id.version = std::string(module_version);
  }
  if (id.revision.empty()) {
    id.revision = std::string(TrimSpace(vcs_revision));
    // The mark is added just to a revision taken from source control: "abc" with modified "true"
    // becomes "abc+dirty". An explicit revision is left as given.
    if (!id.revision.empty() && vcs_modified == "true") id.revision += "+dirty";
  }
  if (id.revision.empty()) id.revision = "unknown";
  return id;
}

BuildIdentity CurrentBuildIdentity() {
  // The program's version and the revision it was configured at; there is
  // no separate release revision, so the source-control revision stands.
  return ResolveBuildIdentity(buildinfo::Version(), "", "", buildinfo::Setting("vcs.revision"),
                              buildinfo::Setting("vcs.modified"));
}

// Compares the stripped, upper-cased name, so "spec.md" and "SPEC.zh-CN.md" both give "developer".
// A name in neither list is for users.
std::string DocumentAudience(std::string_view name) {
  const std::string base = ToUpperASCII(stripName(name));
  if (base == "SPEC" || base == "CHECKPOINTS" || base == "TASK_CONTRACT" || base == "TOOL_CONTRACT" ||
      base == "GOAL_ENFORCEMENT" || base == "SESSION_REFERENCE_ARCHITECTURE") {
    return "developer";
  }
  if (base == "RELEASING" || base == "THEME_ASSETS" || base == "PRODUCTION_CHECKLIST" ||
      base == "SIGNPATH_WINDOWS_ADMIN_SOP") {
    return "maintainer";
  }
  return "user";
}

// The file name decides first, in any letter case; otherwise the text is judged by its share of
// CJK characters.
std::string DetectDocumentLanguage(std::string_view name, std::string_view text) {
  if (HasSuffix(ToLowerASCII(name), ".zh-cn.md")) return "zh-CN";
  size_t cjk = 0;
  size_t latin = 0;
  for (size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text.substr(i));
    // Moves on by at least one byte, so the loop ends even if a decode reports size 0.
    i += r.size > 0 ? r.size : 1;
    const char32_t c = r.rune;
    if (c < 0x80) {
      latin += ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ? 1 : 0;
      continue;
    }
    if (retrieval::IsCJK(c)) {
      ++cjk;
      continue;
    }
    // Letters beyond ASCII, such as é, are counted as Latin by their Unicode script.
    UErrorCode status = U_ZERO_ERROR;
    if (Icu().getScript(static_cast<UChar32>(c), &status) == USCRIPT_LATIN && U_SUCCESS(status)) ++latin;
  }
  // Needs more than 100 CJK characters and fewer than four Latin letters for each. With 101 CJK
  // characters, 403 Latin letters still give zh-CN and 404 give en.
  return cjk > 100 && latin < 4 * cjk ? "zh-CN" : "en";
}

// Settles path and title before any section is emitted, because Emit copies both into the
// section's id and search text. The title is the first level 1 heading wherever it stands, else
// the stripped file name.
Document ParseDocumentWithParser(std::string_view name, std::string_view text, MarkdownParser& parser) {
  Document doc;
  doc.path = CleanPath(name);
  doc.title = stripName(name);
  doc.locale = DetectDocumentLanguage(name, text);
  doc.audience = DocumentAudience(name);
  const std::vector<HeadingNode> headings = parser.Headings(text);
  for (const HeadingNode& h : headings) {
    if (h.level == 1) {
      doc.title = h.text;
      break;
    }
  }
  sectionBuilder b(doc, text);
  const long end = static_cast<long>(text.size());
  if (headings.empty()) {
    b.Emit(0, end, doc.title);
    return doc;
  }
  // Text ahead of the first heading becomes a section of its own under the document title.
  if (headings.front().start > 0) b.Emit(0, headings.front().start, doc.title);
  // Holds the current heading of each level. A new heading clears the deeper ones: after A, B and
  // C at levels 1, 2 and 3, a level 2 heading D gives "A > D".
  std::array<std::string, 4> slots;
  for (size_t i = 0; i < headings.size(); ++i) {
    const HeadingNode& h = headings[i];
    slots[static_cast<size_t>(h.level - 1)] = h.text;
    for (size_t d = static_cast<size_t>(h.level); d < slots.size(); ++d) slots[d].clear();
    std::vector<std::string_view> crumbs;
    for (const std::string& s : slots) {
      if (!s.empty()) crumbs.push_back(s);
    }
    // A section ends at the next heading of any kept level, so a parent's section holds its own
    // opening text and not that of its subsections.
    const long stop = i + 1 < headings.size() ? headings[i + 1].start : end;
    b.Emit(h.start, stop, Join(crumbs, " > "));
  }
  return doc;
}

// ---------------------------------------------------------------------------
// The catalog.

const Document* Catalog::FindDocument(std::string_view path) const {
  auto it = by_path_.find(std::string(path));
  return it == by_path_.end() ? nullptr : it->second;
}

const Section* Catalog::FindSection(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : it->second;
}

const std::vector<Catalog::Posting>* Catalog::Postings(const std::string& term) const {
  auto it = postings_.find(term);
  return it == postings_.end() ? nullptr : &it->second;
}

const std::vector<Catalog::Posting>* Catalog::HeadingPostings(const std::string& term) const {
  auto it = heading_postings_.find(term);
  return it == heading_postings_.end() ? nullptr : &it->second;
}

// Moves the document to the heap first, so pointers to it and its sections stay valid while docs_
// grows. On a duplicate section id the document is already partly registered, so the catalog must
// be dropped after an error, as LoadCatalogEntries does by returning.
Error Catalog::AddDocument(Document doc) {
  if (by_path_.count(doc.path) != 0) return Errorf("duplicate embedded documentation path %q", doc.path);
  docs_.push_back(std::make_unique<Document>(std::move(doc)));
  Document* d = docs_.back().get();
  by_path_.emplace(d->path, d);
  // Makes the document reachable by its display path as well, such as "docs/GUIDE.md". For a
  // release note both paths are equal and this insert changes nothing.
  by_path_.emplace(d->DisplayPath(), d);
  for (Section& s : d->sections) {
    s.document = d;
    if (by_id_.count(s.id) != 0) return Errorf("duplicate embedded documentation section %q", s.id);
    // Takes addresses inside the document's section vector, which must not grow or be reordered
    // from here on.
    sections_.push_back(&s);
    by_id_.emplace(s.id, &s);
  }
  return {};
}

Manifest Catalog::manifest() const {
  Manifest m;
  m.version = identity_.version;
  m.revision = identity_.revision;
  m.digest = "sha256:" + digest_;
  m.documents = static_cast<int>(docs_.size());
  m.sections = static_cast<int>(sections_.size());
  m.release_notes = release_notes_;
  return m;
}

std::string Catalog::IdentityLine() const {
  const Manifest m = manifest();
  return "version=" + m.version + " revision=" + m.revision + " digest=" + m.digest;
}

Result<std::shared_ptr<const Catalog>> LoadCatalogEntries(const FileSystem& docs, const FileSystem* release_notes,
                                                          std::vector<DirEntry> listing) {
  // Sorting by name makes the digest and the section order independent of the order in which the
  // file system lists its entries.
  std::sort(listing.begin(), listing.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  auto cat = std::make_shared<Catalog>();
  cat->identity_ = CurrentBuildIdentity();
  Sha256Hasher hasher;
  // The tag's 24 bytes and one zero byte.
  hasher.Update(kDigestTag);
  // The explicit length is needed, since a view built from the bare literal would stop at the zero
  // byte and be empty.
  hasher.Update(std::string_view("\0", 1));
  MarkdownParser parser;
  for (const DirEntry& e : listing) {
    if (e.directory || !HasSuffix(ToLowerASCII(e.name), ".md")) continue;
    Result<std::string> content = docs.ReadFile(e.name);
    if (!content.ok()) return Errorf("read %s: %w", e.name, content.error());
    if (!ValidUTF8(*content)) return Errorf("read %s: Markdown is not valid UTF-8", e.name);
    // Hashed before parsing, so a file that yields no sections and is skipped below still affects
    // the digest.
    writeDigestRecord(hasher, e.name, *content);
    Document doc = ParseDocumentWithParser(e.name, *content, parser);
    doc.source = "docs/" + e.name;
    if (doc.sections.empty()) continue;
    TW_TRY(cat->AddDocument(std::move(doc)));
  }
  if (release_notes) {
    Result<std::string> content = release_notes->ReadFile("releases.json");
    if (!content.ok()) return Errorf("read release-notes/releases.json: %w", content.error());
    if (!ValidUTF8(*content)) return Error::New("read release-notes/releases.json: JSON is not valid UTF-8");
    // The digest covers the JSON as read, not the documents rendered from it.
    writeDigestRecord(hasher, "release-notes/releases.json", *content);
    TW_ASSIGN_OR_RETURN(RenderedReleases rendered, RenderReleaseDocuments(*content));
    for (RenderedReleaseDocument& r : rendered.documents) {
      Document doc = ParseDocumentWithParser(r.path, r.content, parser);
      doc.source = r.source;
      // The fields set here replace what the parser worked out from the name and text.
      doc.locale = r.locale;
      doc.release_version = r.version;
      doc.audience = "user";
      doc.release_note = true;
      // Stricter than for the Markdown files above, where a document without sections is skipped.
      if (doc.sections.empty()) return Errorf("rendered release note %s contains no sections", r.path);
      TW_TRY(cat->AddDocument(std::move(doc)));
    }
    cat->release_notes_ = rendered.releases;
  }
  // Also ensures that the average below does not divide by zero.
  if (cat->docs_.empty() || cat->sections_.empty()) return Error::New("embedded documentation corpus is empty");
  cat->digest_ = HexEncode(hasher.Finish());
  std::vector<const retrieval::TermCounts*> counts;
  double total = 0;
  for (size_t i = 0; i < cat->sections_.size(); ++i) {
    const Section* s = cat->sections_[i];
    counts.push_back(&s->counts);
    total += s->length;
    // The section's index identifies it in the postings. Sections are visited in order, so each
    // term's list is sorted by index.
    const auto at = static_cast<uint32_t>(i);
    for (const auto& [term, n] : s->counts) {
      if (n > 0) cat->postings_[term].push_back(Catalog::Posting{at, n});
    }
    for (const auto& [term, n] : s->heading_hits) {
      if (n > 0) cat->heading_postings_[term].push_back(Catalog::Posting{at, n});
    }
  }
  cat->df_ = retrieval::DocumentFrequency(counts);
  const double avg = total / static_cast<double>(cat->sections_.size());
  // If no section has a token the average is 0, and 1 is stored to keep it positive.
  cat->avg_len_ = avg > 0 ? avg : 1;
  return std::shared_ptr<const Catalog>(std::move(cat));
}

Result<std::shared_ptr<const Catalog>> LoadCatalogWithReleaseNotes(const FileSystem& docs,
                                                                   const FileSystem* release_notes) {
  TW_ASSIGN_OR_RETURN(std::vector<DirEntry> listing, docs.List());
  return LoadCatalogEntries(docs, release_notes, std::move(listing));
}

// The static is initialised once, even with concurrent first calls, and later calls share the same
// catalog.
Result<std::shared_ptr<const Catalog>> LoadDefaultCatalog() {
  // A failed load is kept as well: it is never retried.
  static const Result<std::shared_ptr<const Catalog>> loaded =
      LoadCatalogWithReleaseNotes(EmbeddedDocs(), &EmbeddedReleaseNotes());
  return loaded;
}

}  // namespace tw::productdocs

// Pinned context revisions: normalisation, the state digest, the document
// writer and reader, replay and the helpers that keep the pinned history
// through a projection.

#include "agent/pinned_revision.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <set>

#include "agent/pinned_xml.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "provider/projection.h"
#include "provider/provider.h"

namespace tw::agent {

namespace {

// Left open after the element name, because attributes follow it in the encoded document.
constexpr std::string_view kRevisionPrefix = "<pinned_context_revision";

// Go's path.Clean on slash paths.
std::string cleanSlashPath(std::string_view p) {
  // Splits at slashes and resolves the elements on a stack. "a/./b//c" becomes "a/b/c", and an
  // empty result becomes ".".
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    // Cancels the element before it if there is an ordinary one. With none left, a relative path
    // keeps the ".." and a rooted one drops it: "a/../../b" gives "../b", "/../b" gives "/b". Any
    // ".." that survives is therefore at the front.
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// Frames a field as its length, a colon, the bytes and a NUL, so "abc" becomes "3:abc" plus NUL.
// The length keeps neighbouring fields apart: "ab","c" and "a","bc" give different digests.
void writeDigestField(std::string& buf, std::string_view text) {
  buf += std::to_string(text.size());
  buf.push_back(':');
  buf.append(text);
  buf.push_back('\0');
}

// Same framing as writeDigestField, but fed straight to the hasher so that long message texts need
// no copy in a buffer.
void hashDigestField(Sha256Hasher& h, std::string_view text) {
  std::string head = std::to_string(text.size()) + ":";
  h.Update(head);
  h.Update(text);
  // The explicit length is needed; a view built from the plain literal would stop at the NUL and
  // be empty.
  h.Update(std::string_view("\0", 1));
}

// Brings its own leading space, so calls can be strung together directly after an element name,
// and escapes the value.
std::string attr(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + xmlEscape(value) + "\"";
}

// Accepts a path just when normalising leaves it unchanged. Documents must already hold the normal
// form, so "a//b" is refused instead of being silently read as "a/b".
bool isNormalised(std::string_view path) {
  Result<std::string> n = normalizePinnedContextPath(path);
  return n.ok() && *n == path;
}

Result<int64_t> parseInt(std::string_view text) {
  std::string_view t = TrimSpace(text);
  int64_t v = 0;
  // The whole trimmed text must be consumed: "12x" fails on the leftover, a number beyond 64 bits
  // on the error code, and blank text on the empty check.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    return Errorf("pinned context revision: invalid integer %q", std::string(text));
  }
  return v;
}

// Returns a pointer into the token, valid as long as the token is, or null when the attribute is
// absent. attrOr below gives up that distinction and turns absent into empty.
const std::string* findAttr(const xmlToken& t, std::string_view name) {
  for (const auto& [k, v] : t.attrs) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string attrOr(const xmlToken& t, std::string_view name) {
  const std::string* v = findAttr(t, name);
  return v ? *v : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Host records.

std::string SanitizePinnedContextContent(std::string_view content) {
  // Replaces whatever XML cannot carry with U+FFFD, so that content survives encoding and decoding
  // with the same digest. The result can be longer than the input, as one bad byte becomes three,
  // which is why size limits are checked on the output. Sanitising a second time changes nothing.
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size();) {
    // Plain ASCII runs are copied as they are.
    size_t j = i;
    while (j < content.size()) {
      unsigned char c = static_cast<unsigned char>(content[j]);
      if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) break;
      ++j;
    }
    if (j > i) {
      out.append(content.substr(i, j - i));
      i = j;
      continue;
    }
    DecodedRune r = DecodeRune(content.substr(i));
    // The size tells a broken byte from a real U+FFFD in the text: the latter decodes with size 3
    // and is copied unchanged further down.
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else if (!isXMLChar(r.rune)) {
      AppendRune(out, kRuneError);
    } else {
      out.append(content.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

Result<std::string> normalizePinnedContextPath(std::string_view path) {
  std::string slashed(TrimSpace(path));
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string cleaned = cleanSlashPath(slashed);
  // Cleaning has moved any surviving ".." to the front, so these prefix tests are enough to keep
  // the path relative and inside its root. Blank input arrives here as "." and is refused;
  // "a\..\..\b" arrives as "../b" and is refused too.
  if (cleaned == "." || HasPrefix(cleaned, "/") || cleaned == ".." || HasPrefix(cleaned, "../")) {
    return Errorf("invalid pinned context path %q", slashed);
  }
  if (!ValidUTF8(cleaned)) return Error::New("pinned context path is not valid UTF-8");
  return cleaned;
}

Result<PinnedContextFile> NormalizePinnedContextFile(const PinnedContextFile& file) {
  TW_ASSIGN_OR_RETURN(std::string path, normalizePinnedContextPath(file.path));
  std::string content = SanitizePinnedContextContent(file.content);
  if (content.size() > kPinnedContextMaxFileBytes) {
    return Errorf("pinned context file %q exceeds %d bytes", path, static_cast<int64_t>(kPinnedContextMaxFileBytes));
  }
  // Computed over the sanitised text. A digest or size the caller took from raw bytes will not
  // match if sanitising changed anything; an empty digest or a zero size means the caller did not
  // supply one.
  std::string digest = Sha256Hex(content);
  if (!file.sha256.empty() && file.sha256 != digest) {
    return Errorf("pinned context file %q digest does not match content", path);
  }
  const int64_t size = static_cast<int64_t>(content.size());
  if (file.size_bytes != 0 && file.size_bytes != size) {
    return Errorf("pinned context file %q size does not match content", path);
  }
  return PinnedContextFile{std::move(path), std::move(content), std::move(digest), size};
}

// The closed list of reasons, applied both to host snapshots and to decoded documents. A new
// reason has to be added here, or snapshots using it fail and revisions carrying it break the
// chain.
bool validPinnedContextIssueReason(std::string_view reason) {
  return reason == "not_found" || reason == "not_regular" || reason == "read_failed" || reason == "total_limit" ||
         reason == "file_too_large";
}

pinnedContextState emptyPinnedContextState() {
  pinnedContextState s;
  // Even the empty state has a real revision, the digest of an empty buffer, so a first delta can
  // name it as its base.
  s.revision = pinnedContextStateRevision(s);
  return s;
}

// Keeps the last good files and revision and merely sets the flag. Later deltas are refused while
// it is set; a valid checkpoint clears it.
pinnedContextState brokenPinnedContextState(pinnedContextState state) {
  state.broken = true;
  return state;
}

// Merges files and issues into one sorted list. A path present in both would appear twice, which
// the callers that build states rule out beforehand.
std::vector<std::string> pinnedContextStatePaths(const pinnedContextState& state) {
  std::vector<std::string> paths;
  paths.reserve(state.files.size() + state.issues.size());
  for (const auto& [p, f] : state.files) paths.push_back(p);
  for (const auto& [p, r] : state.issues) paths.push_back(p);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Digest of what the state means: path, content hash and size for each file, path and reason for
// each issue, in path order. The leading word separates the two kinds. File contents enter through
// their hash, so the cost does not grow with their length.
std::string pinnedContextStateRevision(const pinnedContextState& state) {
  std::string buf;
  for (const std::string& p : pinnedContextStatePaths(state)) {
    if (auto f = state.files.find(p); f != state.files.end()) {
      buf.append("file", 4);
      buf.push_back('\0');
      writeDigestField(buf, p);
      writeDigestField(buf, f->second.sha256);
      writeDigestField(buf, std::to_string(f->second.size));
    } else {
      buf.append("issue", 5);
      buf.push_back('\0');
      writeDigestField(buf, p);
      writeDigestField(buf, state.issues.at(p));
    }
  }
  return "sha256:" + Sha256Hex(buf);
}

Result<pinnedContextState> normalizePinnedContextSnapshot(const PinnedContextSnapshot& snapshot) {
  // The entry count is checked first, before any content is sanitised or hashed.
  if (snapshot.files.size() + snapshot.issues.size() > kPinnedContextMaxEntries) {
    return Errorf("pinned context exceeds %d files", static_cast<int64_t>(kPinnedContextMaxEntries));
  }
  pinnedContextState s = emptyPinnedContextState();
  for (const PinnedContextFile& f : snapshot.files) {
    TW_ASSIGN_OR_RETURN(PinnedContextFile n, NormalizePinnedContextFile(f));
    if (s.files.count(n.path)) return Errorf("duplicate pinned context path %q", n.path);
    // The key is a separate copy because the path is also needed inside the stored value, and
    // moving one string into both places would leave one of them empty.
    std::string key = n.path;
    s.files.emplace(std::move(key), pinnedContextStateFile{n.path, std::move(n.content), n.sha256, n.size_bytes});
  }
  for (const PinnedContextIssue& i : snapshot.issues) {
    TW_ASSIGN_OR_RETURN(std::string path, normalizePinnedContextPath(i.path));
    // A path must be either a file or an issue. The digest looks among the files first, so an
    // issue under the same path would not show up in it.
    if (s.files.count(path)) return Errorf("pinned context path %q is both active and unavailable", path);
    if (s.issues.count(path)) return Errorf("duplicate pinned context path %q", path);
    if (!validPinnedContextIssueReason(i.reason)) return Errorf("unsupported pinned context issue reason %q", i.reason);
    s.issues.emplace(std::move(path), i.reason);
  }
  // Replaces the empty state's revision taken over above, and has to precede the encoding, which
  // writes this value into the document.
  s.revision = pinnedContextStateRevision(s);
  // A trial encoding whose text is thrown away: it makes a snapshot fail now if its full
  // checkpoint would exceed the byte limit, not later when the checkpoint is needed.
  TW_TRY(encodePinnedContextRevision(s, "checkpoint", emptyPinnedContextState()).error());
  return s;
}

Error ValidatePinnedContextSnapshot(const PinnedContextSnapshot& snapshot) {
  return normalizePinnedContextSnapshot(snapshot).error();
}

bool IsPinnedContextRevision(const provider::Message& message) {
  // The host origin is required as well as the user role, so text a user typed that happens to
  // begin with the same tag is not taken for a revision.
  if (message.role != provider::kRoleUser || message.origin != provider::kOriginHost) return false;
  std::string_view c = TrimSpace(message.content);
  return c.size() >= kRevisionPrefix.size() && HasPrefix(c, kRevisionPrefix);
}

// ---------------------------------------------------------------------------
// The document.

Result<std::string> encodePinnedContextRevision(const pinnedContextState& next, std::string_view kind,
                                                const pinnedContextState& base) {
  // The manifest describes the complete next state in both kinds, while the changes section
  // carries contents: all files for a checkpoint, just the differing ones for a delta. For a
  // checkpoint the base is not consulted.
  const bool delta = kind == "delta";
  std::vector<std::string> paths = pinnedContextStatePaths(next);
  std::string out =
      "<pinned_context_revision" + attr("schema_version", "1") + attr("kind", kind) + attr("revision", next.revision);
  if (delta && !base.revision.empty()) out += attr("base_revision", base.revision);
  out += ">\n  <instruction>" + xmlEscape(kPinnedContextInstruction) + "</instruction>\n";

  std::string manifest;
  // Files come before unavailable entries, each group in path order, so equal states encode to the
  // same text.
  for (const std::string& p : paths) {
    if (auto f = next.files.find(p); f != next.files.end()) {
      manifest += "    <file" + attr("path", p) + attr("sha256", f->second.sha256) +
                  attr("size_bytes", std::to_string(f->second.size)) + "></file>\n";
    }
  }
  for (const std::string& p : paths) {
    if (auto i = next.issues.find(p); i != next.issues.end()) {
      manifest += "    <unavailable" + attr("path", p) + attr("reason", i->second) + "></unavailable>\n";
    }
  }
  out += manifest.empty() ? "  <manifest></manifest>\n" : "  <manifest>\n" + manifest + "  </manifest>\n";

  std::string changes;
  for (const auto& [p, f] : next.files) {
    bool include = !delta;
    if (delta) {
      auto b = base.files.find(p);
      // With a base of files a and b and a next state of changed a and new c, the delta carries
      // the bodies of a and c and a removal for b. An unchanged file appears in the manifest
      // alone.
      include = b == base.files.end() || b->second.sha256 != f.sha256 || b->second.size != f.size;
    }
    if (!include) continue;
    changes += "    <file" + attr("path", p) + attr("sha256", f.sha256) + attr("size_bytes", std::to_string(f.size)) +
               ">" + xmlEscape(f.content) + "</file>\n";
  }
  if (delta) {
    for (const auto& [p, f] : base.files) {
      if (!next.files.count(p)) changes += "    <remove" + attr("path", p) + "></remove>\n";
    }
  }
  out += changes.empty() ? "  <changes></changes>\n" : "  <changes>\n" + changes + "  </changes>\n";
  out += "</pinned_context_revision>";
  // parsePinnedContextRevision applies the same limit, so a document returned here is not refused
  // for its size when read back.
  if (out.size() > kPinnedContextMaxRevisionBytes) {
    return Errorf("pinned context revision exceeds %d bytes", static_cast<int64_t>(kPinnedContextMaxRevisionBytes));
  }
  return out;
}

Result<pinnedRevisionDocument> decodePinnedContextRevision(std::string_view content) {
  // Bounds on tokens and nesting stop the tokeniser early on input that is small in bytes but
  // heavy in structure.
  xmlLimits lim;
  lim.max_tokens = kPinnedContextMaxXMLTokens;
  lim.max_depth = kPinnedContextMaxXMLDepth;
  lim.too_many_tokens = "pinned context revision has too many XML nodes";
  lim.too_deep = "pinned context revision XML is too deep";
  lim.unbalanced = "pinned context revision XML is unbalanced";
  TW_ASSIGN_OR_RETURN(std::vector<xmlToken> tokens, xmlTokenize(content, lim));

  // Whatever precedes the first start tag is skipped, so leading white space does no harm.
  size_t i = 0;
  while (i < tokens.size() && tokens[i].kind != xmlToken::kStart) ++i;
  if (i == tokens.size()) return Error::New("pinned context revision: no root element");
  const xmlToken& root = tokens[i];
  if (root.name != "pinned_context_revision") {
    return Errorf("expected element type <pinned_context_revision> but have <%s>", root.name);
  }
  pinnedRevisionDocument doc;
  if (const std::string* v = findAttr(root, "schema_version")) {
    TW_ASSIGN_OR_RETURN(int64_t n, parseInt(*v));
    // Checked before the narrowing cast below, which could otherwise turn a huge number into a
    // supported version.
    if (n < INT32_MIN || n > INT32_MAX) return Errorf("pinned context revision: invalid integer %q", *v);
    doc.schema_version = static_cast<int>(n);
  }
  doc.kind = attrOr(root, "kind");
  doc.revision = attrOr(root, "revision");
  doc.base_revision = attrOr(root, "base_revision");

  // Walks the root's children. path holds the names of the open elements
  // below the root; only the named ones fill records, the rest is ignored.
  std::vector<std::string> path;
  // Points at the last element of a vector. That stays valid because it is cleared when the
  // element closes, before another file can be appended and move the storage.
  pinnedRevisionChangeFile* body = nullptr;
  bool in_instruction = false;
  for (++i; i < tokens.size(); ++i) {
    const xmlToken& t = tokens[i];
    if (t.kind == xmlToken::kEnd) {
      // The root's own name is not pushed on the path, so an end tag met with an empty path is the
      // root's, and anything after it is ignored.
      if (path.empty()) break;  // the root's end
      if (path.size() == 1 && path[0] == "instruction") in_instruction = false;
      // The path still includes the element being closed, so two names mean a record inside the
      // manifest or the changes is ending.
      if (path.size() == 2) body = nullptr;
      path.pop_back();
      continue;
    }
    if (t.kind == xmlToken::kText) {
      // Text is added piece by piece, as one element may yield several text tokens. The depth test
      // leaves out text of elements nested inside.
      if (in_instruction && path.size() == 1) doc.instruction += t.text;
      if (body && path.size() == 2) body->content += t.text;
      continue;
    }
    path.push_back(t.name);
    if (path.size() == 1 && t.name == "instruction") {
      // A repeated instruction element starts over, so the last one counts.
      in_instruction = true;
      doc.instruction.clear();
    } else if (path.size() == 2 && path[0] == "manifest" && t.name == "file") {
      pinnedRevisionManifestFile f;
      f.path = attrOr(t, "path");
      f.sha256 = attrOr(t, "sha256");
      if (const std::string* v = findAttr(t, "size_bytes")) {
        TW_ASSIGN_OR_RETURN(f.size, parseInt(*v));
      }
      doc.manifest.files.push_back(std::move(f));
    } else if (path.size() == 2 && path[0] == "manifest" && t.name == "unavailable") {
      doc.manifest.issues.push_back({attrOr(t, "path"), attrOr(t, "reason")});
    } else if (path.size() == 2 && path[0] == "changes" && t.name == "file") {
      pinnedRevisionChangeFile f;
      f.path = attrOr(t, "path");
      f.sha256 = attrOr(t, "sha256");
      if (const std::string* v = findAttr(t, "size_bytes")) {
        TW_ASSIGN_OR_RETURN(f.size, parseInt(*v));
      }
      doc.changes.files.push_back(std::move(f));
      body = &doc.changes.files.back();
    } else if (path.size() == 2 && path[0] == "changes" && t.name == "remove") {
      doc.changes.removes.push_back({attrOr(t, "path")});
    }
  }
  return doc;
}

Result<pinnedRevisionDocument> parsePinnedContextRevision(const pinnedContextState& state, std::string_view content) {
  // Checked before decoding, so oversized text is turned away without being tokenised.
  if (content.size() > kPinnedContextMaxRevisionBytes) {
    return Error::New("pinned context revision exceeds its byte limit");
  }
  TW_ASSIGN_OR_RETURN(pinnedRevisionDocument doc, decodePinnedContextRevision(content));
  // The instruction must equal the built-in text exactly; an altered one makes the whole revision
  // invalid.
  if (doc.schema_version != kPinnedContextSchemaVersion || (doc.kind != "delta" && doc.kind != "checkpoint") ||
      doc.instruction != kPinnedContextInstruction) {
    return Error::New("unsupported pinned context revision envelope");
  }
  // Entry and change counts are bounded separately, since a delta may remove files that its
  // manifest no longer lists. A checkpoint starts from nothing, so a removal in it cannot be
  // valid.
  if (doc.manifest.files.size() + doc.manifest.issues.size() > kPinnedContextMaxEntries ||
      doc.changes.files.size() + doc.changes.removes.size() > kPinnedContextMaxChanges ||
      (doc.kind == "checkpoint" && !doc.changes.removes.empty())) {
    return Error::New("invalid pinned context revision cardinality");
  }
  // A delta makes sense solely on the exact state it was made from. Checkpoints skip this test,
  // which is what allows them to restart a damaged chain.
  if (doc.kind == "delta" && (state.broken || doc.base_revision != state.revision)) {
    return Error::New("pinned context revision base mismatch");
  }
  return doc;
}

namespace {

Result<pinnedContextState> applyPinnedContextChanges(const pinnedContextState& state,
                                                     const pinnedRevisionDocument& doc) {
  // Works on a copy, so a failure halfway leaves the caller's state as it was.
  pinnedContextState work = doc.kind == "checkpoint" ? emptyPinnedContextState() : state;
  // Remembers each path already handled, so a document cannot change a file twice or both remove
  // and change it.
  std::set<std::string> touched;
  for (const pinnedRevisionRemove& r : doc.changes.removes) {
    if (!isNormalised(r.path) || touched.count(r.path) || !work.files.count(r.path)) {
      return Errorf("invalid pinned context removal %q", r.path);
    }
    touched.insert(r.path);
    work.files.erase(r.path);
  }
  for (const pinnedRevisionChangeFile& f : doc.changes.files) {
    if (!isNormalised(f.path) || touched.count(f.path)) return Errorf("invalid pinned context change %q", f.path);
    std::string body = SanitizePinnedContextContent(f.content);
    // The decoded body must match the size and hash written beside it, so damaged content is
    // caught here and not carried on into the state.
    if (body.size() > kPinnedContextMaxFileBytes || static_cast<int64_t>(body.size()) != f.size ||
        Sha256Hex(body) != f.sha256) {
      return Errorf("invalid pinned context change %q", f.path);
    }
    touched.insert(f.path);
    work.files[f.path] = pinnedContextStateFile{f.path, std::move(body), f.sha256, f.size};
  }
  return work;
}

Result<pinnedContextState> applyPinnedContextManifest(const pinnedContextState& work,
                                                      const pinnedRevisionDocument& doc) {
  pinnedContextState next;
  for (const pinnedRevisionManifestFile& f : doc.manifest.files) {
    // Each listed file must exist after the changes with the same hash and size. The new state
    // takes its contents from there, because the manifest holds none.
    auto it = work.files.find(f.path);
    if (!isNormalised(f.path) || it == work.files.end() || it->second.sha256 != f.sha256 || it->second.size != f.size) {
      return Errorf("invalid pinned context manifest file %q", f.path);
    }
    if (next.files.count(f.path)) return Errorf("duplicate pinned context manifest file %q", f.path);
    next.files.emplace(f.path, it->second);
  }
  for (const pinnedRevisionManifestIssue& i : doc.manifest.issues) {
    if (!isNormalised(i.path) || !validPinnedContextIssueReason(i.reason)) {
      return Errorf("invalid pinned context issue %q", i.path);
    }
    // Files were entered first, so this test sees every active path and keeps files and issues
    // disjoint, as the digest needs.
    if (next.files.count(i.path)) return Errorf("active pinned context file also marked unavailable %q", i.path);
    if (next.issues.count(i.path)) return Errorf("duplicate pinned context issue %q", i.path);
    next.issues.emplace(i.path, i.reason);
  }
  // Each manifest file was found in the working set and duplicates were refused, so equal counts
  // mean equal sets. A lower count reveals a file that was dropped without a removal.
  if (next.files.size() < work.files.size()) return Error::New("pinned context manifest omits active files");
  return next;
}

}  // namespace

// Runs one message through parsing, changes and manifest. Other messages return the state
// unchanged; a failure at any stage returns the previous state marked broken, with nothing applied
// in part.
pinnedContextState applyPinnedContextRevision(const pinnedContextState& state, const provider::Message& message) {
  if (!IsPinnedContextRevision(message)) return state;
  Result<pinnedRevisionDocument> doc = parsePinnedContextRevision(state, message.content);
  if (!doc.ok()) return brokenPinnedContextState(state);
  Result<pinnedContextState> work = applyPinnedContextChanges(state, *doc);
  if (!work.ok()) return brokenPinnedContextState(state);
  Result<pinnedContextState> next = applyPinnedContextManifest(*work, *doc);
  // Recomputing the digest ties the result to the revision the document claims. Issues are covered
  // by it as well, though they have no hash of their own.
  if (!next.ok() || pinnedContextStateRevision(*next) != doc->revision) return brokenPinnedContextState(state);
  // The state built from the manifest starts with default fields, so revision and flags are set
  // here; the next delta compares its base with this revision.
  next->revision = doc->revision;
  next->seen = true;
  next->broken = false;
  return std::move(*next);
}

// Replays in transcript order, which matters because each delta builds on the revision before it.
// After a damaged one the state stays broken until a valid checkpoint comes along.
pinnedContextState pinnedContextStateFromMessages(const Transcript& messages) {
  pinnedContextState s = emptyPinnedContextState();
  for (const provider::Message& m : messages) {
    if (IsPinnedContextRevision(m)) s = applyPinnedContextRevision(s, m);
  }
  return s;
}

bool containsPinnedContextRevision(const Transcript& messages) {
  for (const provider::Message& m : messages) {
    if (IsPinnedContextRevision(m)) return true;
  }
  return false;
}

// Hashes the index and content of each revision among the first count messages. The index makes a
// revision that merely moved change the result, while edits to other messages do not. An empty
// string stands for a count out of range or no revision found.
std::string pinnedContextCoverageHash(const Transcript& messages, int64_t count) {
  if (count < 0 || count > static_cast<int64_t>(messages.size())) return "";
  Sha256Hasher h;
  bool found = false;
  for (int64_t i = 0; i < count; ++i) {
    const provider::Message& m = messages[static_cast<size_t>(i)];
    if (!IsPinnedContextRevision(m)) continue;
    found = true;
    hashDigestField(h, std::to_string(i));
    hashDigestField(h, m.content);
  }
  if (!found) return "";
  return "sha256:" + HexEncode(h.Finish());
}

// Sets the role and origin that IsPinnedContextRevision looks for; without either, the replay
// would skip the message.
provider::Message pinnedRevisionMessage(std::string document) {
  provider::Message m;
  m.role = std::string(provider::kRoleUser);
  m.origin = std::string(provider::kOriginHost);
  m.content = std::move(document);
  return m;
}

Result<std::pair<provider::Message, bool>> pinnedContextCheckpointForMessages(const Transcript& messages) {
  pinnedContextState s = pinnedContextStateFromMessages(messages);
  if (s.broken) return Error::New("pinned context revision chain is damaged");
  // The seen flag separates "nothing was ever pinned" from "everything was removed". In the second
  // case an empty checkpoint is still produced, so the emptied state stays on record.
  if (!s.seen && s.files.empty() && s.issues.empty()) return std::make_pair(provider::Message(), false);
  TW_ASSIGN_OR_RETURN(std::string doc, encodePinnedContextRevision(s, "checkpoint", emptyPinnedContextState()));
  return std::make_pair(pinnedRevisionMessage(std::move(doc)), true);
}

// The flag in the result says whether anything was taken out; without revisions the list is
// returned as a plain copy.
std::pair<std::vector<provider::Message>, bool> withoutPinnedContextRevisions(
    const std::vector<provider::Message>& messages) {
  bool any = false;
  for (const provider::Message& m : messages) any = any || IsPinnedContextRevision(m);
  if (!any) return {messages, false};
  std::vector<provider::Message> out;
  out.reserve(messages.size());
  for (const provider::Message& m : messages) {
    if (!IsPinnedContextRevision(m)) out.push_back(m);
  }
  return {std::move(out), true};
}

Result<std::pair<std::vector<provider::Message>, bool>> rebasePinnedContextProjection(
    const std::vector<provider::Message>& projection, const Transcript& source, int64_t coverage) {
  if (coverage < 0 || coverage > static_cast<int64_t>(source.size())) {
    return Errorf("invalid pinned context coverage %d", coverage);
  }
  // Replays just the messages the projection stands for. Revisions after the covered part remain
  // in the transcript and build on this checkpoint.
  Transcript covered(std::vector<MessageRef>(source.refs().begin(), source.refs().begin() + coverage));
  TW_ASSIGN_OR_RETURN(auto checkpoint, pinnedContextCheckpointForMessages(covered));
  // Old revisions go first, as the single checkpoint replaces them; leaving them in would replay
  // outdated deltas next to it.
  std::vector<provider::Message> out = withoutPinnedContextRevisions(projection).first;
  if (!checkpoint.second) return std::make_pair(std::move(out), false);
  // The checkpoint goes behind the leading system messages: system, old revision, user turns into
  // system, checkpoint, user.
  size_t at = 0;
  while (at < out.size() && out[at].role == provider::kRoleSystem) ++at;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::move(checkpoint.first));
  return std::make_pair(std::move(out), true);
}

std::vector<provider::Message> projectionMessagesPreservingPinnedContext(
    const std::vector<provider::Message>& messages) {
  // Marks of the messages that are not local-only, in order; a fixed array
  // serves the common short lists.
  bool small[32];
  std::vector<bool> large;
  const bool use_small = messages.size() <= 32;
  if (!use_small) large.reserve(messages.size());
  size_t n = 0;
  for (const provider::Message& m : messages) {
    // Skipped without a mark and without advancing n, because marks are matched to the projected
    // messages by position.
    if (m.local_only) continue;
    bool rev = IsPinnedContextRevision(m);
    if (use_small) {
      small[n] = rev;
    } else {
      large.push_back(rev);
    }
    ++n;
  }
  provider::MessageList projected = provider::ProjectionMessages(messages);
  std::vector<provider::Message> out = projected.ToVector();
  // Marks beyond n were not written, so both bounds are needed. Restoring the host origin lets
  // IsPinnedContextRevision recognise these messages again after the projection.
  for (size_t i = 0; i < out.size() && i < n; ++i) {
    if (use_small ? small[i] : large[i]) out[i].origin = std::string(provider::kOriginHost);
  }
  return out;
}

}  // namespace tw::agent

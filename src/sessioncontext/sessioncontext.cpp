/*
 * Builds a tagged text snapshot from four sections, reads such a text back, and separates
 * snapshots from the plain text around them. Build trims the sections, frames them with a manifest
 * of byte lengths and seals the body with its SHA-256; Parse undoes this and accepts a text when
 * tags, digest and framing agree. SplitBlocks leaves the decision about a candidate to Parse. No
 * state is kept between calls, but writer and reader share the constants and the order of
 * kHeadings, so a format change has to reach both.
 */
#include "sessioncontext/sessioncontext.h"

#include <array>

#include "base/crypto.h"
#include "base/error.h"
#include "base/strings.h"

namespace tw::sessioncontext {
namespace {

constexpr std::string_view kOpenTag = "<session-context version=\"1\">";
constexpr std::string_view kCloseTag = "</session-context>";
constexpr std::string_view kFirstSentence =
    "This host-generated snapshot supersedes every earlier session-context snapshot.";
constexpr std::string_view kLengthsPrefix = "Section lengths: ";
constexpr std::string_view kDigestMarker = "\n\nDigest: sha256:";
constexpr std::array<std::string_view, 4> kHeadings = {"Environment", "Workspace", "Background memory",
                                                       "Skills catalog"};

// The position in the array is the section's identity: this order, FromArray's and that of
// kHeadings must stay the same.
std::array<std::string, 4> AsArray(const Sections& s) {
  return {s.environment, s.workspace, s.background_memory, s.skills_catalog};
}

Sections FromArray(std::array<std::string, 4> a) {
  return Sections{std::move(a[0]), std::move(a[1]), std::move(a[2]), std::move(a[3])};
}

std::string normalizeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Drops one leading copy of the section's own heading, since Build adds it again: a text that is
// just "## Workspace" becomes empty, while "## Workspace foo" stays as it is, because the heading
// must fill its line.
std::string normalizeSection(std::string_view text, std::string_view heading) {
  std::string normalized = normalizeNewlines(text);
  std::string_view t = TrimSpace(normalized);
  const std::string own_heading = "## " + std::string(heading);
  if (t == own_heading) return std::string();
  if (HasPrefix(t, own_heading + "\n")) return std::string(TrimSpace(t.substr(own_heading.size())));
  return std::string(t);
}

std::string digestOf(std::string_view text) {
  return Sha256Hex(text);
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A decimal integer with an optional sign; false for anything else or a
// negative value.
bool ParseLength(std::string_view s, uint64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Refuses before the multiplication can wrap: the bound is 1844674407370955160, and ten times
    // that plus 9 still fits in 64 bits.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative && v != 0) return false;
  out = v;
  return true;
}

bool parseSectionManifest(std::string_view manifest, std::array<uint64_t, 4>& lengths) {
  std::vector<std::string> items = Split(manifest, "; ");
  if (items.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    std::string_view item = items[i];
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != kHeadings[i]) return false;
    if (!ParseLength(item.substr(eq + 1), lengths[i])) return false;
  }
  return true;
}

// Lengths decide where a section ends, so its text may itself contain blank lines or something
// that looks like a heading. With lengths 5, 0, 3, 0 the area holds the Environment heading and 5
// bytes, a blank line, then the Background memory heading and 3 bytes. The output is assigned only
// when the whole body fits.
bool parseFramedSections(std::string_view body, std::array<std::string, 4>& sections) {
  const std::string head = std::string(kFirstSentence) + "\n\n" + std::string(kLengthsPrefix);
  if (!HasPrefix(body, head)) return false;
  std::string_view rest = body.substr(head.size());
  size_t cut = rest.find("\n\n");
  if (cut == std::string_view::npos) return false;
  std::array<uint64_t, 4> lengths{};
  if (!parseSectionManifest(rest.substr(0, cut), lengths)) return false;
  std::string_view area = rest.substr(cut + 2);
  std::array<std::string, 4> out;
  for (size_t i = 0; i < 4; ++i) {
    if (lengths[i] == 0) continue;
    const std::string heading = "## " + std::string(kHeadings[i]) + "\n\n";
    if (!HasPrefix(area, heading)) return false;
    area.remove_prefix(heading.size());
    if (area.size() < lengths[i]) return false;
    std::string_view text = area.substr(0, lengths[i]);
    // A length that cuts a UTF-8 character or leaves whitespace at an edge cannot describe a
    // trimmed section.
    if (!ValidUTF8(text) || TrimSpace(text).size() != text.size()) return false;
    out[i] = std::string(text);
    area.remove_prefix(lengths[i]);
    // The separator belongs between non-empty sections, so it is required only if one follows;
    // after the last one, leftover bytes fail the check below.
    bool later = false;
    for (size_t j = i + 1; j < 4; ++j) later = later || lengths[j] > 0;
    if (later) {
      if (!HasPrefix(area, "\n\n")) return false;
      area.remove_prefix(2);
    }
  }
  if (!area.empty()) return false;
  sections = std::move(out);
  return true;
}

SectionStat StatOf(const std::string& section) {
  // An empty section gets default values, not the digest of an empty string; otherwise the count
  // is in runes, unlike the manifest's bytes.
  if (section.empty()) return SectionStat{};
  return SectionStat{digestOf(section), static_cast<int64_t>(RuneCount(section))};
}

}  // namespace

Snapshot Build(const Sections& input) {
  std::array<std::string, 4> sections = AsArray(input);
  bool any = false;
  for (size_t i = 0; i < 4; ++i) {
    sections[i] = normalizeSection(sections[i], kHeadings[i]);
    any = any || !sections[i].empty();
  }
  if (!any) return Snapshot{};
  std::string body(kFirstSentence);
  body += "\n\n";
  // Spelled out here, but it must match kLengthsPrefix and kHeadings, which the parser compares
  // against. The sizes are bytes of the normalised sections.
  body += Sprintf("Section lengths: Environment=%d; Workspace=%d; Background memory=%d; Skills catalog=%d",
                  sections[0].size(), sections[1].size(), sections[2].size(), sections[3].size());
  for (size_t i = 0; i < 4; ++i) {
    if (sections[i].empty()) continue;
    body += "\n\n## ";
    body += kHeadings[i];
    body += "\n\n";
    body += sections[i];
  }
  Snapshot s;
  s.version = 1;
  // The digest covers the body alone; the tags and the digest line are added around it afterwards.
  s.digest = digestOf(body);
  s.content =
      std::string(kOpenTag) + "\n" + body + std::string(kDigestMarker) + s.digest + "\n" + std::string(kCloseTag);
  s.sections = FromArray(std::move(sections));
  return s;
}

std::pair<Snapshot, bool> Parse(std::string_view text) {
  const std::string normalized = normalizeNewlines(text);
  const std::string_view t = TrimSpace(normalized);
  const size_t open = kOpenTag.size() + 1;
  const size_t close = kCloseTag.size() + 1;
  // Both sums include a newline, so the tags cannot share one, and the subtraction for inner
  // cannot go below zero.
  if (t.size() < open + close) return {Snapshot{}, false};
  if (!HasPrefix(t, std::string(kOpenTag) + "\n") || !HasSuffix(t, "\n" + std::string(kCloseTag))) {
    return {Snapshot{}, false};
  }
  const std::string_view inner = t.substr(open, t.size() - open - close);
  // Searched from the end, because section text may contain the marker too; the real one comes
  // last.
  const size_t marker = inner.rfind(kDigestMarker);
  if (marker == std::string_view::npos) return {Snapshot{}, false};
  const std::string_view body = inner.substr(0, marker);
  const std::string_view digest = inner.substr(marker + kDigestMarker.size());
  if (!IsLowerHex64(digest) || digest != digestOf(body)) return {Snapshot{}, false};
  std::array<std::string, 4> sections;
  if (!HasPrefix(body, kFirstSentence) || !parseFramedSections(body, sections)) return {Snapshot{}, false};
  Snapshot s;
  s.version = 1;
  s.digest = std::string(digest);
  s.content = std::string(t);
  s.sections = FromArray(std::move(sections));
  return {std::move(s), true};
}

Diagnostics SectionDiagnostics(const Snapshot& snapshot) {
  const Sections& s = snapshot.sections;
  return Diagnostics{StatOf(s.environment), StatOf(s.workspace), StatOf(s.background_memory), StatOf(s.skills_catalog)};
}

// Joining the text of the parts gives back the input exactly; neighbouring plain pieces are
// merged.
std::vector<Part> SplitBlocks(std::string_view text) {
  std::vector<Part> parts;
  auto plain = [&](std::string_view s) {
    if (s.empty()) return;
    if (!parts.empty() && !parts.back().session_context) {
      parts.back().text += s;
    } else {
      parts.push_back(Part{std::string(s), false});
    }
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t open = rest.find(kOpenTag);
    if (open == std::string_view::npos) {
      plain(rest);
      break;
    }
    const size_t after_open = open + kOpenTag.size();
    bool tried = false;
    bool found = false;
    // Section text may contain a closing tag, so later ones are tried until a candidate parses.
    for (size_t close = rest.find(kCloseTag, after_open); close != std::string_view::npos;
         close = rest.find(kCloseTag, close + 1)) {
      tried = true;
      const size_t end = close + kCloseTag.size();
      std::string_view candidate = rest.substr(open, end - open);
      if (Parse(candidate).second) {
        plain(rest.substr(0, open));
        parts.push_back(Part{std::string(candidate), true});
        rest.remove_prefix(end);
        found = true;
        break;
      }
    }
    if (found) continue;
    // No closing tag follows this opening tag, so none follows a later one either and the rest is
    // plain.
    if (!tried) {
      plain(rest);
      break;
    }
    // Steps past the opening tag alone, so a genuine snapshot that starts inside the rejected
    // stretch is still found.
    plain(rest.substr(0, after_open));
    rest.remove_prefix(after_open);
  }
  return parts;
}

}  // namespace tw::sessioncontext

/*
 * Decodes releases.json and turns each release into two Markdown documents, English then Chinese,
 * ready to be cut into sections like the hand-written files. RenderReleaseDocuments checks the
 * versions and builds paths, and RenderReleaseMarkdown lays out the text using a renderer that
 * holds the language's labels. Records with targeting version 1 are grouped by desktop and CLI;
 * others get one plain list per kind of change. The helpers pass around pointers to items inside
 * the decoded record, so the record must stay unchanged until its text is finished.
 */
#include "productdocs/releases.h"

#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/strings.h"

namespace tw::productdocs {

TW_JSON_DEFINE(LocalizedText);
TW_JSON_DEFINE(ReleaseItem);
TW_JSON_DEFINE(ReleaseChanges);
TW_JSON_DEFINE(ReleaseRecord);

namespace {

// The decoding target for the whole file. A bare "{}" decodes to an empty list, which
// RenderReleaseDocuments then rejects.
struct releaseFile {
  std::vector<ReleaseRecord> releases;
};
TW_JSON_FIELDS(releaseFile, TW_JSON_FIELD(releases, "releases"));

// The labels and fixed texts of one language.
struct labels {
  const char* surfaces;
  const char* summary;
  const char* desktop_updates;
  const char* cli_updates;
  const char* target_highlights;
  const char* plain_highlights;
  const char* changes;
  const char* added;
  const char* improved;
  const char* fixed;
  const char* other_updates;
  const char* upgrade;
  const char* risks;
  const char* guides;
  const char* contributors;
  const char* open_guide;
  const char* refs;
  const char* no_cli_changes;
  const char* empty_section;
};

// The values are matched to the fields of labels by position, so a new field needs its text at the
// same place in both tables. A field left without one at the end would be null, from which no
// std::string may be built.
constexpr labels kEnglish = {
    "Surfaces",
    "Summary",
    "Desktop updates",
    "CLI updates",
    "Highlights",
    "Highlights",
    "Changes",
    "New",
    "Improved",
    "Fixed",
    "Other project updates",
    "Upgrade notes",
    "Known risks",
    "Related guides",
    "Contributors",
    "Open guide",
    "Refs",
    "This release has no CLI features, improvements, or fixes; CLI users may skip it if preferred.",
    "No feature or fix entries are listed here; see the upgrade and risk notes below.",
};

constexpr labels kChinese = {
    "涉及产品面",
    "摘要",
    "桌面端更新",
    "CLI 端更新",
    "重点内容",
    "亮点",
    "变更",
    "新增",
    "改进",
    "修复",
    "其他项目更新",
    "升级说明",
    "已知风险",
    "相关指南",
    "贡献者",
    "打开指南",
    "关联",
    "本版本没有 CLI 相关功能、改进或修复，CLI 用户可按需跳过。",
    "此板块没有功能或修复条目；相关说明请查看下方升级提醒和风险提示。",
};

class renderer {
 public:
  // Both tables have static storage, so the reference kept in l_ stays valid for as long as the
  // renderer lives.
  explicit renderer(bool chinese) : zh_(chinese), l_(chinese ? kChinese : kEnglish) {}

  // There is no fallback to the other language: a text missing in Chinese comes out empty in the
  // Chinese document.
  std::string text(const LocalizedText& t) const { return std::string(TrimSpace(zh_ ? t.chinese : t.english)); }

  std::string targetLabel(std::string_view target) const {
    if (target == "cli") return "CLI";
    if (target == "desktop") return zh_ ? "桌面端" : "Desktop";
    if (target == "service") return zh_ ? "服务端" : "Service";
    if (target == "site") return zh_ ? "网站" : "Site";
    // An unlisted target is shown as it is written in the file.
    return std::string(target);
  }

  // Each entry begins and ends with a newline, which leaves a blank line between entries. In
  // English, title "T", targets cli and desktop, kind "x", body "B" and ref 12 give "- **T** [CLI
  // · Desktop] [x]: B (Refs: #12)".
  void bullets(std::string& out, const std::vector<const ReleaseItem*>& items) const {
    for (const ReleaseItem* item : items) {
      const std::string title = text(item->title);
      const std::string body = text(item->body);
      if (title.empty() && body.empty()) continue;
      out += "\n- **" + title + "**";
      if (!item->targets.empty()) {
        std::vector<std::string> shown;
        for (const std::string& t : item->targets) shown.push_back(targetLabel(t));
        out += " [" + Join(shown, " · ") + "]";
      }
      // One tag at most: the level is shown only when the item has no kind.
      if (!item->kind.empty()) {
        out += " [" + item->kind + "]";
      } else if (!item->level.empty()) {
        out += " [" + item->level + "]";
      }
      if (!body.empty()) out += ": " + body;
      if (!item->href.empty()) out += " [" + std::string(l_.open_guide) + "](" + item->href + ")";
      if (!item->refs.empty()) {
        std::vector<std::string> refs;
        for (int64_t r : item->refs) refs.push_back("#" + std::to_string(r));
        out += " (" + std::string(l_.refs) + ": " + Join(refs, ", ") + ")";
      }
      out += "\n";
    }
  }

  void section(std::string& out, const char* title, const std::vector<const ReleaseItem*>& items) const {
    if (items.empty()) return;
    out += "\n## " + std::string(title) + "\n";
    bullets(out, items);
  }
  // One heading level below section(), so in the catalog a group's breadcrumb ends in "section >
  // group".
  void group(std::string& out, const char* title, const std::vector<const ReleaseItem*>& items) const {
    if (items.empty()) return;
    out += "\n### " + std::string(title) + "\n";
    bullets(out, items);
  }

  const labels& l() const { return l_; }

 private:
  bool zh_;
  const labels& l_;
};

// The match is exact and case-sensitive, so "CLI" in the file would not count as "cli".
bool targets(const ReleaseItem& item, std::string_view t) {
  return std::find(item.targets.begin(), item.targets.end(), t) != item.targets.end();
}

std::vector<const ReleaseItem*> all(const std::vector<ReleaseItem>& items) {
  std::vector<const ReleaseItem*> out;
  for (const ReleaseItem& i : items) out.push_back(&i);
  return out;
}

std::vector<const ReleaseItem*> targeting(const std::vector<ReleaseItem>& items, std::string_view t) {
  std::vector<const ReleaseItem*> out;
  for (const ReleaseItem& i : items) {
    if (targets(i, t)) out.push_back(&i);
  }
  return out;
}

// The six lists whose entries the count line and the CLI notice count.
std::vector<const std::vector<ReleaseItem>*> countedLists(const ReleaseRecord& r) {
  // Guides are left out, so a guide aimed at the CLI does not raise its count.
  return {&r.highlights, &r.changes.added, &r.changes.improved, &r.changes.fixed, &r.upgrade, &r.risks};
}

int countTargeting(const ReleaseRecord& r, std::string_view t) {
  int n = 0;
  for (const std::vector<ReleaseItem>* list : countedLists(r)) {
    // An item aimed at both desktop and CLI counts once in each total, so the two numbers can add
    // up to more than the number of items.
    for (const ReleaseItem& i : *list) n += targets(i, t) ? 1 : 0;
  }
  return n;
}

void targetSection(std::string& out, const renderer& rr, const ReleaseRecord& r, std::string_view t,
                   const char* title) {
  // The heading is written even when nothing follows it; one of the fixed sentences below then
  // fills the section.
  out += "\n## " + std::string(title) + "\n";
  const auto highlights = targeting(r.highlights, t);
  const auto added = targeting(r.changes.added, t);
  const auto improved = targeting(r.changes.improved, t);
  const auto fixed = targeting(r.changes.fixed, t);
  rr.group(out, rr.l().target_highlights, highlights);
  rr.group(out, rr.l().added, added);
  rr.group(out, rr.l().improved, improved);
  rr.group(out, rr.l().fixed, fixed);
  if (highlights.empty() && added.empty() && improved.empty() && fixed.empty()) {
    // Upgrade notes and risks count too. A release whose only CLI entry is a risk has a count of
    // 1, so it gets the sentence pointing to the notes below instead of the one saying CLI users
    // may skip it.
    const bool no_cli = t == "cli" && countTargeting(r, "cli") == 0;
    out += "\n" + std::string(no_cli ? rr.l().no_cli_changes : rr.l().empty_section) + "\n";
  }
}

}  // namespace

// The version becomes part of a document path, so slashes and ".." are refused. "1.2.3-rc.1"
// passes; "", "1..2" and "1/2" fail.
bool ValidReleaseVersion(std::string_view version) {
  if (version.empty() || version.find("..") != std::string_view::npos) return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::string RenderReleaseMarkdown(std::string_view locale, const ReleaseRecord& r) {
  // Any locale other than exactly "zh-CN" renders in English.
  const bool zh = locale == "zh-CN";
  const renderer rr(zh);
  const labels& l = rr.l();
  std::string out = "# Tarnwick v" + r.version + " — " + rr.text(r.title) + "\n\n";
  if (zh) {
    out += "发布日期：" + r.date + "\n\n发布渠道：" + r.channel + "\n\n状态：" + r.status + "\n";
  } else {
    out += "Release date: " + r.date + "\n\nChannel: " + r.channel + "\n\nStatus: " + r.status + "\n";
  }
  if (!r.surfaces.empty()) out += "\n" + std::string(l.surfaces) + ": " + Join(r.surfaces, ", ") + "\n";
  out += "\n## " + std::string(l.summary) + "\n\n" + rr.text(r.summary) + "\n";
  if (r.targeting_version == 1) {
    out += "\n**Desktop " + std::to_string(countTargeting(r, "desktop")) + " · CLI " +
           std::to_string(countTargeting(r, "cli")) + "**\n";
    targetSection(out, rr, r, "desktop", l.desktop_updates);
    targetSection(out, rr, r, "cli", l.cli_updates);
    std::vector<const ReleaseItem*> other;
    for (const std::vector<ReleaseItem>* list :
         {&r.highlights, &r.changes.added, &r.changes.improved, &r.changes.fixed}) {
      for (const ReleaseItem& i : *list) {
        // Takes items aimed only elsewhere, such as at "site". One aimed at "site" and "cli"
        // already stands in the CLI section, and one without targets is not listed in this layout.
        if (!i.targets.empty() && !targets(i, "desktop") && !targets(i, "cli")) other.push_back(&i);
      }
    }
    rr.section(out, l.other_updates, other);
  } else {
    rr.section(out, l.plain_highlights, all(r.highlights));
    if (!r.changes.added.empty() || !r.changes.improved.empty() || !r.changes.fixed.empty()) {
      out += "\n## " + std::string(l.changes) + "\n";
      rr.group(out, l.added, all(r.changes.added));
      rr.group(out, l.improved, all(r.changes.improved));
      rr.group(out, l.fixed, all(r.changes.fixed));
    }
  }
  // These lists appear in both layouts, unfiltered and after the changes, which is where the
  // empty-section sentence sends the reader.
  rr.section(out, l.upgrade, all(r.upgrade));
  rr.section(out, l.risks, all(r.risks));
  rr.section(out, l.guides, all(r.guides));
  if (!r.contributors.empty()) {
    out += "\n## " + std::string(l.contributors) + "\n\n" + Join(r.contributors, ", ") + "\n";
  }
  // Ends the text with exactly one newline, whichever optional part came last.
  std::string trimmed(TrimSpace(out));
  trimmed += "\n";
  return trimmed;
}

Result<RenderedReleases> RenderReleaseDocuments(std::string_view file) {
  releaseFile decoded;
  if (Error err = json::UnmarshalInto(file, decoded)) {
    return Errorf("decode release-notes/releases.json: %w", err);
  }
  if (decoded.releases.empty()) return Error::New("release-notes/releases.json contains no releases");
  RenderedReleases out;
  // Compares versions as plain strings. A repeated one would give two documents the same path,
  // which the catalog refuses; stopping here names the version instead.
  std::set<std::string, std::less<>> seen;
  for (const ReleaseRecord& r : decoded.releases) {
    if (!ValidReleaseVersion(r.version)) {
      // One bad record fails the whole call, and documents already rendered are dropped.
      return Errorf("release-notes/releases.json has invalid version %q", r.version);
    }
    if (!seen.insert(r.version).second) {
      return Errorf("release-notes/releases.json has duplicate version %q", r.version);
    }
    // The catalog's document order follows this one, and its tests expect English before Chinese
    // within each release.
    for (const char* locale : {"en", "zh-CN"}) {
      RenderedReleaseDocument doc;
      const bool zh = std::string_view(locale) == "zh-CN";
      doc.path = "changelog/v" + r.version + (zh ? ".zh-CN.md" : ".md");
      doc.source = "release-notes/releases.json#v" + r.version;
      doc.locale = locale;
      doc.version = r.version;
      doc.content = RenderReleaseMarkdown(locale, r);
      out.documents.push_back(std::move(doc));
    }
  }
  // Counts records, not documents: two releases give 2 here and four documents.
  out.releases = static_cast<int>(decoded.releases.size());
  return out;
}

}  // namespace tw::productdocs

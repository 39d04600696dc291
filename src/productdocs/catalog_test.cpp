/*
 * Feeds in-memory folders, a temporary folder and the embedded corpus to the catalog loader, and
 * single texts to the parser, then compares ids, line ranges, titles and digests with exact
 * values. The Load helper returns the finished catalog, or null after recording a failure, so its
 * callers assert on the pointer before reading through it. Parse goes round the catalog and shows
 * how one text is cut into sections. Load error texts and one digest are pinned literally, so a
 * change to the wording or to what is hashed fails here.
 */
#include "productdocs/catalog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_home.h"

namespace tw::productdocs {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Both folders are destroyed on return while the tests go on reading the catalog, so a catalog
// must own its text and keep no reference to the folders it came from.
std::shared_ptr<const Catalog> Load(const Files& docs, const Files* releases = nullptr) {
  auto d = MemoryFileSystem(docs);
  std::unique_ptr<FileSystem> r = releases ? MemoryFileSystem(*releases) : nullptr;
  auto c = LoadCatalogWithReleaseNotes(*d, r.get());
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

Document Parse(std::string_view name, std::string_view text) {
  MarkdownParser p;
  return ParseDocumentWithParser(name, text, p);
}

TEST(CatalogTest, OneDocumentFixture) {
  auto c = Load({{"A.md", "# A\n"}});
  ASSERT_TRUE(c);
  // The same literal is expected in the DirectoryFileSystem test: equal names and bytes must give
  // this digest whether they come from memory or from disk.
  EXPECT_EQ(c->digest(), "7018d6c39e087fe8a19e0392520ade4d49771134d8e85d96e8f6ded7b0fd6c29");
  ASSERT_EQ(c->sections().size(), 1u);
  const Section& s = *c->sections()[0];
  EXPECT_EQ(s.id, "A.md::s001");
  EXPECT_EQ(s.document->SourceRange(s.start_line, s.end_line), "docs/A.md:1-1");
  EXPECT_EQ(s.heading, "A");
  EXPECT_EQ(s.content, "# A");
  // The three lines are the title, the heading and the content. The title and heading are both "A"
  // here, so the word is repeated.
  EXPECT_EQ(s.search_text, "A\nA\n# A");
  EXPECT_EQ(c->FindDocument("A.md"), c->FindDocument("docs/A.md"));
  EXPECT_EQ(c->release_notes(), 0);
  const Manifest m = c->manifest();
  EXPECT_EQ(m.digest, "sha256:" + c->digest());
  EXPECT_EQ(m.documents, 1);
  EXPECT_EQ(m.sections, 1);
  EXPECT_EQ(c->IdentityLine(), "version=" + m.version + " revision=" + m.revision + " digest=" + m.digest);
}

TEST(CatalogTest, WhatEntersTheDigestAndTheDocuments) {
  auto base = Load({{"A.md", "# A\n"}});
  // A white-space file: no document, another digest.
  auto blank = Load({{"A.md", "# A\n"}, {"B.md", " \n\t\n"}});
  ASSERT_TRUE(base && blank);
  // The digest covers the blank file although no document comes of it, so adding or removing such
  // a file still changes the corpus identity.
  EXPECT_NE(blank->digest(), base->digest());
  EXPECT_EQ(blank->docs().size(), 1u);
  // Other extensions and folders are ignored and not digested; listing order does not matter.
  auto other = Load({{"notes.txt", "# N\n"}, {"sub/", ""}, {"A.md", "# A\n"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->digest(), base->digest());
  // Upper-case .MD loads; without a level-1 heading the title keeps that ending.
  auto upper = Load({{"X.MD", "## only two\n"}});
  ASSERT_TRUE(upper);
  ASSERT_EQ(upper->docs().size(), 1u);
  EXPECT_EQ(upper->docs()[0]->title, "X.MD");
}

TEST(CatalogTest, LoadErrors) {
  struct Case {
    Files docs;
    // Without a value the loader gets a null folder and skips release notes. An empty list is a
    // real folder that lacks releases.json, which is an error.
    std::optional<Files> releases;
    std::string want;
  };
  // In the last case the docs folder already holds the path that release "1" renders to,
  // "changelog/v1.md", so the collision shows only when the release notes are added.
  const std::vector<Case> cases = {
      {{{"A.md", "\xff"}}, std::nullopt, "read A.md: Markdown is not valid UTF-8"},
      {{{"A.md", " "}}, std::nullopt, "embedded documentation corpus is empty"},
      {{}, std::nullopt, "embedded documentation corpus is empty"},
      {{{"A.md", "# A"}}, Files{}, "read release-notes/releases.json: open releases.json: file does not exist"},
      {{{"A.md", "# A"}},
       Files{{"releases.json", "\xfe"}},
       "read release-notes/releases.json: JSON is not valid UTF-8"},
      {{{"A.md", "# A"}}, Files{{"releases.json", "{}"}}, "release-notes/releases.json contains no releases"},
      {{{"changelog/v1.md", "# A"}},
       Files{{"releases.json", R"({"releases":[{"version":"1"}]})"}},
       R"(duplicate embedded documentation path "changelog/v1.md")"},
  };
  for (const Case& c : cases) {
    auto d = MemoryFileSystem(c.docs);
    std::unique_ptr<FileSystem> r = c.releases ? MemoryFileSystem(*c.releases) : nullptr;
    auto got = LoadCatalogWithReleaseNotes(*d, r.get());
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Only top-level headings of level 1 to 4 with text may cut the document. The quoted, listed,
// fenced, indented, level 5 and empty ones are decoys, which leaves the preamble, Top, Sub, Deep
// and Next: five sections.
TEST(CatalogTest, Sections) {
  const std::string text =
      "Intro line.\n\n"
      "# Top\n\nText.\n\n\n"
      "## Sub\n"
      "> # quoted\n\n"
      "- # listed\n\n"
      "```\n# fenced\n```\n\n"
      "    # indented\n\n"
      "##### five\n\n"
      "### Deep *em* `code`\n\n"
      "#\n\n"
      "## Next\nlast\n\n";
  Document d = Parse("guide.md", text);
  EXPECT_EQ(d.title, "Top");
  EXPECT_EQ(d.path, "guide.md");
  ASSERT_EQ(d.sections.size(), 5u);
  EXPECT_EQ(d.sections[0].heading, "Top");  // the preamble takes the title
  EXPECT_EQ(d.sections[0].content, "Intro line.");
  EXPECT_EQ(d.sections[1].heading, "Top");
  EXPECT_EQ(d.sections[1].start_line, 3);
  EXPECT_EQ(d.sections[1].end_line, 5);  // the trailing blank lines are not in it
  EXPECT_EQ(d.sections[2].heading, "Top > Sub");
  // A level 5 heading is too deep to cut, so its line stays in the section of the heading before
  // it.
  EXPECT_NE(d.sections[2].content.find("##### five"), std::string::npos);
  // The breadcrumb carries the plain text of the heading, with the emphasis and code marks gone.
  EXPECT_EQ(d.sections[3].heading, "Top > Sub > Deep em code");
  EXPECT_EQ(d.sections[3].id, "guide.md::s004");
  // A level 2 heading drops Sub and Deep from the breadcrumb but keeps Top. The empty "#" just
  // before it neither makes a section nor clears Top.
  EXPECT_EQ(d.sections[4].heading, "Top > Next");
  EXPECT_EQ(d.sections[4].content, "## Next\nlast");
  EXPECT_EQ(d.sections[4].start_line, 25);
  EXPECT_EQ(d.sections[4].end_line, 26);

  Document none = Parse("n.zh-CN.md", "just text\n");
  // With no level 1 heading the title falls back to the file name, without the whole ".zh-CN.md"
  // ending.
  EXPECT_EQ(none.title, "n");
  ASSERT_EQ(none.sections.size(), 1u);
  EXPECT_EQ(none.sections[0].heading, "n");

  // Adjacent headings leave no gap in the numbers.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "## h" + std::to_string(i) + "\n";
  Document big = Parse("./dir//big.md", many);
  // The path is normalised, and the section ids are built from the normalised form.
  EXPECT_EQ(big.path, "dir/big.md");
  ASSERT_EQ(big.sections.size(), 1000u);
  EXPECT_EQ(big.sections[998].id, "dir/big.md::s999");
  // Numbers are padded to three digits but not cut to three, so the thousandth section gets four.
  EXPECT_EQ(big.sections[999].id, "dir/big.md::s1000");
}

TEST(CatalogTest, LanguageAndAudience) {
  std::string cjk;
  for (int i = 0; i < 101; ++i) cjk += "文";
  // The file name decides before the text is looked at, so English text under a Chinese name is
  // still "zh-CN".
  EXPECT_EQ(DetectDocumentLanguage("GUIDE.zh-CN.md", "plain English"), "zh-CN");
  EXPECT_EQ(DetectDocumentLanguage("x.ZH-cn.md", ""), "zh-CN");
  // 101 CJK characters allow fewer than 4 * 101 = 404 Latin ones: 403 is still Chinese, and 404 in
  // the next case is not.
  EXPECT_EQ(DetectDocumentLanguage("x.md", cjk + std::string(403, 'a')), "zh-CN");
  EXPECT_EQ(DetectDocumentLanguage("x.md", cjk + std::string(404, 'a')), "en");
  // The character takes three bytes in UTF-8, so substr(3) removes exactly one, and 100 is not
  // more than 100.
  EXPECT_EQ(DetectDocumentLanguage("x.md", cjk.substr(3)), "en");  // 100 CJK characters

  EXPECT_EQ(DocumentAudience("CHECKPOINTS.md"), "developer");
  EXPECT_EQ(DocumentAudience("checkpoints.zh-CN.md"), "developer");
  // Upper and lower case base names both match above, but the language suffix must be spelled
  // exactly "zh-CN" here, unlike in DetectDocumentLanguage.
  EXPECT_EQ(DocumentAudience("checkpoints.ZH-CN.md"), "user");
  EXPECT_EQ(DocumentAudience("RELEASING.md"), "maintainer");
  EXPECT_EQ(DocumentAudience("GUIDE.md"), "user");
}

TEST(CatalogTest, ReleaseNotesBecomeDocuments) {
  const Files releases = {{"releases.json",
                           R"({"releases":[{"version":"1.2.3","targetingVersion":1,"title":{"en":"T"}},)"
                           R"({"version":"1.2.4","title":{"en":"U"}}]})"}};
  auto c = Load({{"A.md", "# A\n"}}, &releases);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->release_notes(), 2);
  // One Markdown file plus two releases in two languages each. release_notes() counts releases, so
  // it is 2 and not 4.
  ASSERT_EQ(c->docs().size(), 5u);
  const Document* en = c->FindDocument("changelog/v1.2.3.md");
  ASSERT_TRUE(en);
  EXPECT_TRUE(en->release_note);
  EXPECT_EQ(en->release_version, "1.2.3");
  EXPECT_EQ(en->audience, "user");
  EXPECT_EQ(en->DisplayPath(), "changelog/v1.2.3.md");
  EXPECT_EQ(en->title, "Tarnwick v1.2.3 — T");
  EXPECT_EQ(en->sections[0].start_line, 1);
  // SourceRange only formats the numbers it is given; 7 need not be a real last line of the note.
  EXPECT_EQ(en->SourceRange(1, 7), "release-notes/releases.json#v1.2.3 rendered-lines=1-7");
  const Document* zh = c->FindDocument("changelog/v1.2.3.zh-CN.md");
  ASSERT_TRUE(zh);
  EXPECT_EQ(zh->locale, "zh-CN");
  // Load order: the Markdown files, then the notes in file order, English first.
  EXPECT_EQ(c->docs()[1]->path, "changelog/v1.2.3.md");
  EXPECT_EQ(c->docs()[4]->path, "changelog/v1.2.4.zh-CN.md");
}

TEST(CatalogTest, BuildIdentity) {
  EXPECT_EQ(ResolveBuildIdentity(" v1.0 ", " abc ", "", "def", "true").version, "v1.0");
  EXPECT_EQ(ResolveBuildIdentity("", "abc", "", "", "").revision, "abc");
  EXPECT_EQ(ResolveBuildIdentity("", "", "(devel)", "", "").version, "dev");
  EXPECT_EQ(ResolveBuildIdentity("", "", "v2", "", "").version, "v2");
  EXPECT_EQ(ResolveBuildIdentity("", "", "", "abc", "true").revision, "abc+dirty");
  EXPECT_EQ(ResolveBuildIdentity("", "", "", "abc", "false").revision, "abc");
  // "+dirty" is added only to a revision that exists, so a modified tree without one is still
  // "unknown".
  EXPECT_EQ(ResolveBuildIdentity("", "", "", "", "true").revision, "unknown");
}

TEST(CatalogTest, DirectoryFileSystem) {
  testing::TempDir dir;
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the load reads them.
  std::ofstream(dir.path() + "/A.md") << "# A\n";
  std::ofstream(dir.path() + "/skip.txt") << "x";
  auto fs = DirectoryFileSystem(dir.path());
  auto c = LoadCatalogWithReleaseNotes(*fs, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->digest(), "7018d6c39e087fe8a19e0392520ade4d49771134d8e85d96e8f6ded7b0fd6c29");
}

// The corpus this build carries loads, and every topic has its twin.
TEST(CatalogTest, EmbeddedCorpusLoads) {
  auto c = LoadDefaultCatalog();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Compares addresses, not contents: a second call must hand out the very same catalog rather
  // than build an equal one.
  EXPECT_EQ(c->get(), LoadDefaultCatalog()->get());
  EXPECT_GE((*c)->release_notes(), 1);
  int developer = 0;
  for (const std::unique_ptr<Document>& d : (*c)->docs()) {
    // Release notes are generated in both languages from one record, so the twin and
    // opening-heading rules below are checked on the Markdown files only.
    if (d->release_note) continue;
    EXPECT_FALSE(d->sections.empty()) << d->path;
    EXPECT_EQ(d->sections[0].start_line, 1) << d->path << " opens with its level-1 heading";
    EXPECT_TRUE(d->sections[0].content.starts_with("# ")) << d->path;
    developer += d->audience == "developer" ? 1 : 0;
    if (d->path.ends_with(".zh-CN.md")) {
      // 9 is the length of ".zh-CN.md"; the English branch below cuts the 3 of ".md".
      // "GUIDE.zh-CN.md" thus looks for "GUIDE.md", and the other way round.
      const std::string twin = d->path.substr(0, d->path.size() - 9) + ".md";
      EXPECT_TRUE((*c)->FindDocument(twin)) << twin;
    } else if (d->path != "MODEL_IDENTITY.md" && d->path != "current-version-baseline.md") {
      const std::string twin = d->path.substr(0, d->path.size() - 3) + ".zh-CN.md";
      EXPECT_TRUE((*c)->FindDocument(twin)) << twin;
    }
  }
  // An English page and its Chinese twin count separately. Adding or renaming a developer page
  // means changing this number.
  EXPECT_EQ(developer, 2);
}

}  // namespace
}  // namespace tw::productdocs

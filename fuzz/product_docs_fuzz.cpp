// The documentation folder and release list of a source tree: the release
// list either renders or fails with one of its file errors, and renders the
// same documents twice; every document, release note or Markdown file,
// parses into sections whose lines lie inside the text, numbered without
// gaps, each beginning at its heading or at the first byte of text.

#include <cstdio>
#include <string>

#include "fuzz.h"
#include "productdocs/catalog.h"
#include "productdocs/releases.h"

namespace tw::fuzz {
namespace {

void checkDocument(std::string_view name, std::string_view text, productdocs::MarkdownParser& parser) {
  const productdocs::Document d = productdocs::ParseDocumentWithParser(name, text, parser);
  size_t lines = 1;
  for (size_t i = 0; i + 1 < text.size(); ++i) lines += text[i] == '\n' ? 1 : 0;
  int previous_end = 0;
  for (size_t i = 0; i < d.sections.size(); ++i) {
    const productdocs::Section& s = d.sections[i];
    char want[32];
    std::snprintf(want, sizeof want, "::s%03d", static_cast<int>(i + 1));
    TW_FUZZ_CHECK(s.id == d.path + want, "a section number with a gap: " + s.id);
    TW_FUZZ_CHECK(!s.content.empty(), "an empty section in " + Show(text));
    TW_FUZZ_CHECK(s.start_line >= 1 && s.start_line <= s.end_line && static_cast<size_t>(s.end_line) <= lines,
                  "lines outside the text: " + s.id);
    TW_FUZZ_CHECK(s.start_line >= previous_end, "overlapping sections: " + s.id);
    TW_FUZZ_CHECK(text.find(s.content) != std::string_view::npos, "content that is not in the text: " + s.id);
    previous_end = s.end_line;
  }
  TW_FUZZ_CHECK(!d.title.empty() || name.empty() || name == ".md", "a document without a title: " + Show(name));
}

TW_FUZZ_TARGET(product_docs) {
  const bool release_list = in.Bool();
  const std::string_view text = in.TakeRest();
  productdocs::MarkdownParser parser;
  if (!release_list) {
    checkDocument("GUIDE.md", text, parser);
    return;
  }
  auto first = productdocs::RenderReleaseDocuments(text);
  auto second = productdocs::RenderReleaseDocuments(text);
  TW_FUZZ_CHECK(first.ok() == second.ok(), "two renderings disagree");
  if (!first.ok()) {
    const std::string& m = first.error().Message();
    TW_FUZZ_CHECK(m.starts_with("decode release-notes/releases.json: ") ||
                      m == "release-notes/releases.json contains no releases" ||
                      m.starts_with("release-notes/releases.json has invalid version ") ||
                      m.starts_with("release-notes/releases.json has duplicate version "),
                  "an unexpected error: " + m);
    return;
  }
  TW_FUZZ_CHECK(first->documents.size() == static_cast<size_t>(first->releases) * 2, "not two documents a release");
  for (size_t i = 0; i < first->documents.size(); ++i) {
    const productdocs::RenderedReleaseDocument& d = first->documents[i];
    TW_FUZZ_CHECK(d.content == second->documents[i].content, "a rendering that is not deterministic");
    TW_FUZZ_CHECK(productdocs::ValidReleaseVersion(d.version), "an invalid version rendered");
    TW_FUZZ_CHECK(d.content.starts_with("# Tarnwick v") && d.content.ends_with("\n"), "a note without its heading");
    checkDocument(d.path, d.content, parser);
  }
}

}  // namespace
}  // namespace tw::fuzz

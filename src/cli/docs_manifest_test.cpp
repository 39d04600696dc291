// The documentation manifest command against the corpus compiled into the
// program and a source tree copied from it.

#include "cli/docs_manifest.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "buildinfo/buildinfo.h"
#include "productdocs/catalog.h"
#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// What one run of the command left behind: its exit code and the full text of both streams.
struct Outcome {
  int code = 0;
  std::string out, err;
};

// Reads the stream from its start, since writing left the position at the end, and then closes it.
// The handle can't be used afterwards, so each stream is drained once.
std::string drain(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Runs the command on two temporary files in place of the standard streams. The default version is
// the build's own, so tests that leave it out get past the CLI version check.
Outcome Manifest(const std::vector<std::string>& args, const std::string& version = buildinfo::Version()) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome o;
  o.code = docsManifestCommand(args, version, out, err);
  o.out = drain(out);
  o.err = drain(err);
  return o;
}

// The embedded docs and release notes written out as a source tree.
void copyCorpus(const tw::testing::TempDir& dir) {
  const std::vector<productdocs::DirEntry> listing = productdocs::EmbeddedDocs().List().value();
  for (const productdocs::DirEntry& e : listing) {
    // Directory entries have no content to copy; files keep their listed name under docs/.
    if (!e.directory) dir.WriteFile("docs/" + e.name, productdocs::EmbeddedDocs().ReadFile(e.name).value());
  }
  dir.WriteFile("release-notes/releases.json", productdocs::EmbeddedReleaseNotes().ReadFile("releases.json").value());
}

TEST(DocsManifestTest, PrintsTheEmbeddedManifest) {
  const productdocs::Manifest m = productdocs::EmbeddedManifest().value();
  Outcome o = Manifest({});
  ASSERT_EQ(o.code, 0) << o.err;
  // Compares the whole line, which pins the key order, the compact form and the closing line feed.
  EXPECT_EQ(o.out, "{\"version\":\"" + m.version + "\",\"revision\":\"" + m.revision + "\",\"digest\":\"" + m.digest +
                       "\",\"documents\":" + std::to_string(m.documents) + ",\"sections\":" +
                       std::to_string(m.sections) + ",\"release_notes\":" + std::to_string(m.release_notes) + "}\n");
  EXPECT_EQ(o.err, "");
  // Spaces around the CLI version are ignored.
  EXPECT_EQ(Manifest({}, "  " + m.version + " ").code, 0);
  // A blank expected version switches that check off, and the second flag covers the single-dash
  // form with "=".
  EXPECT_EQ(Manifest({"--expect-version", "  ", "-expect-revision=" + m.revision}).code, 0);
}

// Each case gets past the checks before the one it targets: the expectation cases pass the real
// version so that the CLI version check succeeds first.
TEST(DocsManifestTest, Refusals) {
  const productdocs::Manifest m = productdocs::EmbeddedManifest().value();
  struct Case {
    std::vector<std::string> args;
    std::string version;
    int code;
    std::string err;
  } cases[] = {
      {{"--expect-version", "v1", "x"}, m.version, 2, "error: docs-manifest accepts flags only\n"},
      {{}, " v9.9.9", 1, "error: docs build version \"" + m.version + "\" does not match CLI version \" v9.9.9\"\n"},
      {{"--expect-version", " v9 "},
       m.version,
       1,
       "error: docs build version \"" + m.version + "\", expected \"v9\"\n"},
      {{"--expect-revision", "abc"},
       m.version,
       1,
       "error: docs source revision \"" + m.revision + "\", expected \"abc\"\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Manifest(c.args, c.version);
    EXPECT_EQ(o.code, c.code) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // The output here is the parse error followed by the flag help, so the test looks for one flag
  // name instead of the full text.
  Outcome bad = Manifest({"--bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("verify-source"), std::string::npos) << bad.err;
}

TEST(DocsManifestTest, VerifiesASourceTree) {
  tw::testing::TempDir tree;
  copyCorpus(tree);
  // A document found only in the tree must not cause a mismatch.
  tree.WriteFile("docs/EXTRA_ONLY_IN_TREE.md", "# Extra\n\ntext\n");
  Outcome same = Manifest({"--verify-source", tree.path()});
  EXPECT_EQ(same.code, 0) << same.err;

  std::string guide = tree.ReadFile("docs/GUIDE.md");
  ASSERT_FALSE(guide.empty());
  // Looks for " the " from the middle of the guide on; at + 1 is then its "t". Changing one
  // letter's case keeps the file length and the document count, so the digest has to reveal the
  // edit.
  const size_t at = guide.find(" the ", guide.size() / 2);
  ASSERT_NE(at, std::string::npos);
  guide[at + 1] = 'T';
  tree.WriteFile("docs/GUIDE.md", guide);
  Outcome changed = Manifest({"--verify-source", tree.path()});
  EXPECT_EQ(changed.code, 1);
  // rfind with position 0 tests for a prefix; the digests and counts after it are not pinned.
  EXPECT_EQ(changed.err.rfind("error: embedded docs do not match " + tree.path() + ": embedded=sha256:", 0), 0u)
      << changed.err;
  EXPECT_EQ(changed.out, "");

  // With a document gone the source manifest can't be built, so the exit code is still 1 but the
  // message is the load error, not the mismatch.
  ASSERT_EQ(std::remove(tree.Join("docs/GUIDE.md").c_str()), 0);
  Outcome missing = Manifest({"--verify-source", tree.path()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.rfind("error: load source documentation: ", 0), 0u) << missing.err;
}

}  // namespace
}  // namespace tw::cli

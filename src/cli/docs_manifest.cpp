/*
 * Answers one command by checking the embedded documentation manifest in steps and printing it
 * only if all of them pass. Flags are parsed first, then the embedded manifest is loaded and
 * compared with the program version, the expected version and revision, and a source tree if one
 * is named. The first failed check writes its reason to err and returns, so out stays empty on a
 * refusal.
 */
#include "cli/docs_manifest.h"

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "productdocs/catalog.h"

namespace tw::cli {

namespace {

// The JSON shape of the printed line. It is filled by position further down, so the field order
// here matters.
struct docsManifestJSON {
  std::string version;
  std::string revision;
  std::string digest;
  int documents = 0;
  int sections = 0;
  int release_notes = 0;
};
TW_JSON_FIELDS(docsManifestJSON, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(digest, "digest"), TW_JSON_FIELD(documents, "documents"),
               TW_JSON_FIELD(sections, "sections"), TW_JSON_FIELD(release_notes, "release_notes"));

// Judges by content alone: version and revision are left out, so a tree matches when its digest
// and its three counts agree.
bool sameCorpus(const productdocs::Manifest& a, const productdocs::Manifest& b) {
  return a.digest == b.digest && a.documents == b.documents && a.sections == b.sections &&
         a.release_notes == b.release_notes;
}

}  // namespace

int docsManifestCommand(const std::vector<std::string>& args, const std::string& version, std::FILE* out,
                        std::FILE* err) {
  FlagSet fs("docs-manifest");
  fs.StopAtFirstNonFlag();
  fs.String("verify-source", "", "", "compare the embedded corpus with a Tarnwick source root");
  fs.String("expect-version", "", "", "require this embedded product version");
  fs.String("expect-revision", "", "", "require this embedded source revision");
  if (Error perr = fs.Parse(args)) {
    // A help request skips the error line but still prints the flag help and returns 2.
    if (!IsHelpRequest(perr)) std::fprintf(err, "%s\n", perr.Message().c_str());
    std::fputs(fs.Help().c_str(), err);
    return 2;
  }
  if (!fs.Args().empty()) {
    std::fputs("error: docs-manifest accepts flags only\n", err);
    return 2;
  }
  Result<productdocs::Manifest> embedded = productdocs::EmbeddedManifest();
  if (!embedded.ok()) {
    std::fprintf(err, "error: load embedded documentation: %s\n", embedded.error().Message().c_str());
    return 1;
  }
  const productdocs::Manifest& m = *embedded;
  // Only the CLI version is trimmed for the comparison. The message quotes it untrimmed, so stray
  // spaces show, as in " v9.9.9".
  if (TrimSpace(version) != m.version) {
    std::fputs(Sprintf("error: docs build version %q does not match CLI version %q\n", m.version, version).c_str(),
               err);
    return 1;
  }
  const std::string expect_version(TrimSpace(fs.GetString("expect-version")));
  // A blank value counts as no expectation: "  " trims to "" and the check is skipped.
  if (!expect_version.empty() && expect_version != m.version) {
    std::fputs(Sprintf("error: docs build version %q, expected %q\n", m.version, expect_version).c_str(), err);
    return 1;
  }
  const std::string expect_revision(TrimSpace(fs.GetString("expect-revision")));
  if (!expect_revision.empty() && expect_revision != m.revision) {
    std::fputs(Sprintf("error: docs source revision %q, expected %q\n", m.revision, expect_revision).c_str(), err);
    return 1;
  }
  const std::string root(TrimSpace(fs.GetString("verify-source")));
  // The tree is read only when a root is given; its docs and release-notes folders are passed as
  // two separate file systems.
  if (!root.empty()) {
    std::unique_ptr<productdocs::FileSystem> docs = productdocs::DirectoryFileSystem(JoinPath(root, "docs"));
    std::unique_ptr<productdocs::FileSystem> notes = productdocs::DirectoryFileSystem(JoinPath(root, "release-notes"));
    Result<productdocs::Manifest> source = productdocs::SourceManifestForEmbedded(*docs, *notes);
    if (!source.ok()) {
      std::fprintf(err, "error: load source documentation: %s\n", source.error().Message().c_str());
      return 1;
    }
    // Both sides print as digest/documents/sections/release_notes, so the reader can see which
    // part differs.
    if (!sameCorpus(m, *source)) {
      std::fputs(Sprintf("error: embedded docs do not match %s: embedded=%s/%d/%d/%d source=%s/%d/%d/%d\n", root,
                         m.digest, m.documents, m.sections, m.release_notes, source->digest, source->documents,
                         source->sections, source->release_notes)
                     .c_str(),
                 err);
      return 1;
    }
  }
  // Initialised by position. The three counts are all ints, so swapping two of them would compile
  // and print wrong numbers.
  const docsManifestJSON doc{m.version, m.revision, m.digest, m.documents, m.sections, m.release_notes};
  Result<std::string> text = json::Marshal(doc);
  if (!text.ok()) {
    std::fprintf(err, "error: encode docs manifest: %s\n", text.error().Message().c_str());
    return 1;
  }
  std::fprintf(out, "%s\n", text->c_str());
  return 0;
}

}  // namespace tw::cli

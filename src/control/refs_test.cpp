/*
 * Exercises the path of an "@" reference through a turn: tokens are cut from the text, classified
 * against a workspace or a table of registered outside paths, read as text, listing, image or PDF,
 * and joined into the block that precedes the input. The tests work on real files, symlinks and
 * child processes in temporary folders. One fixture lays out a workspace beside a folder it must
 * not reach; another replaces PATH with a folder holding a fake pdftotext. Expected strings are
 * compared to the byte, so a change to a limit, a sort order or a message has to be made here too.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "attachment/error.h"
#include "attachment/service.h"
#include "base/crypto.h"
#include "base/environment.h"
#include "base/path.h"
#include "control/refs.h"
#include "control/refs_outside.h"
#include "control/refs_resolve.h"
#include "control/slash_commands.h"
#include "memory/set.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "tool/builtin/paths.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;
using tw::testing::TempDir;

// Each row pins one rule of the token grammar. Closing punctuation is trimmed, a repeated token is
// kept once, and a token left empty by trimming is dropped. An "@" inside a word still starts a
// token, but a second "@" belongs to the token already begun. A backslash escapes a space or a tab
// and is otherwise an ordinary character, and a vertical tab does not end a token.
TEST(RefTokens, Grammar) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"see @a.txt, @a.txt and @my\\ file.md.", {"a.txt", "my file.md"}},
      {"@", {}},
      {"lone @.,;!?)]} here", {}},
      {"mail me@host.example.", {"host.example"}},
      {"@a\\b @c\vd @e\\\tf", {"a\\b", "c\vd", "e\tf"}},
      {"@x@y", {"x@y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRefTokens(c.text), c.tokens) << c.text;
  const std::string odd = "dir/my file\twith tab";
  // Round trip: escaping a path with a space and a tab, then parsing it, must give the same path
  // back as one token.
  EXPECT_EQ(parseRefTokens("@" + EscapeRefPath(odd)), std::vector<std::string>{odd});
}

// Only the ending of the whole path decides, whatever its case, so "a.png/readme" is no image, and
// neither is "png" without a dot.
TEST(RefTokens, ImageNamesAndVisionWords) {
  struct Case {
    const char* path;
    bool image;
  } cases[] = {{"A.PNG", true}, {"x/y.jpeg", true}, {"a.png/readme", false},
               {"png", false},  {"x.heic", false},  {".tarnwick/attachments/x.webp", true}};
  for (const Case& c : cases) EXPECT_EQ(isImageAttachmentRef(c.path), c.image) << c.path;

  // Wanted from this text are one address and one identifier: the angle brackets and the comma are
  // stripped, the second mention of the address is a duplicate, the .html page is no image, and an
  // identifier with 129 characters after "file-api-" is too long.
  std::vector<ref> bare = bareVisionRefs(
      "look <https://e.com/a.png>, and https://e.com/a.png again; page https://e.com/p.html file-api-x "
      "file-api-" +
      std::string(129, 'a'));
  // ASSERT rather than EXPECT, since the lines below index the vector.
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].kind, refImageURL);
  EXPECT_EQ(bare[0].path, "https://e.com/a.png");
  EXPECT_EQ(bare[1].kind, refImageFileID);
  EXPECT_EQ(bare[1].path, "file-api-x");
}

// A workspace and a separate folder outside it, joined by one symlink that leaves the workspace
// and one that stays inside.
class RefWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.WriteFile("a.txt", "alpha");
    ws_.WriteFile("my file.md", "spaced");
    ws_.WriteFile("src/main.cpp", "int main(){}");
    outside_.WriteFile("secret.txt", "secret");
    // leak.txt has a harmless name inside the workspace but a target outside it, so a check on the
    // name alone would let it through. inner.txt is the counterpart that must go on working.
    fs::create_symlink(outside_.Join("secret.txt"), ws_.Join("leak.txt"));
    fs::create_symlink(ws_.Join("a.txt"), ws_.Join("inner.txt"));
    env_.workspaceRoot = ws_.path();
  }
  std::vector<ref> detect(std::string_view text, bool scoped = true) { return detectRefsMode(env_, text, scoped); }
  TempDir ws_, outside_;
  refEnv env_;
};

// Ten references and near misses are dropped or kept by where they lead. Dropped are the climb by
// "..", the absolute path outside, the symlink that leaves, the missing file, and the server forms
// with an empty name or an empty resource. An absolute path inside the workspace comes back
// relative to it, a folder counts as a file reference, and an attachment image is kept although it
// does not exist, so that resolution can report it.
TEST_F(RefWorkspace, ClassificationConfinesToTheWorkspace) {
  env_.serverNames = {"docs"};
  std::vector<ref> refs =
      detect("@a.txt @../x @" + outside_.Join("secret.txt") + " @leak.txt @inner.txt @" + ws_.Join("src/main.cpp") +
             " @.tarnwick/attachments/x.png @docs:readme @:x @docs: " + "@src @missing.md @my\\ file.md /help");
  // Flattens each reference to a kind and one string, so that a single comparison checks kinds,
  // values and their order in the text.
  std::vector<std::pair<int, std::string>> got;
  for (const ref& r : refs) got.emplace_back(r.kind, r.kind == refMCPResource ? r.server + "|" + r.uri : r.path);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{refFile, "a.txt"},
                                                           {refFile, "inner.txt"},
                                                           {refFile, "src/main.cpp"},
                                                           {refImageAttachment, ".tarnwick/attachments/x.png"},
                                                           {refMCPResource, "docs|readme"},
                                                           {refFile, "src"},
                                                           {refFile, "my file.md"}}));
}

TEST_F(RefWorkspace, PastedLines) {
  // One segment after the slash reads as a command; several segments, with or without a line
  // number, read as a path.
  EXPECT_FALSE(SlashPathLikeLine("/help"));
  EXPECT_TRUE(SlashPathLikeLine("/src/x.go:12"));
  EXPECT_TRUE(SlashCodeCommentLine("  // note"));
  EXPECT_TRUE(SlashCodeCommentLine("/* c */"));
  EXPECT_FALSE(SlashPathLikeLine("//src/x"));
  const std::string abs = ws_.Join("src/main.cpp");
  // The ":12:3" position and the words after it are cut, leaving a plain reference to the file.
  EXPECT_EQ(SlashPathLineRef(abs + ":12:3 please", ws_.path()), "@" + abs);
  EXPECT_EQ(SlashPathLineRef(outside_.Join("secret.txt"), ws_.path()), std::nullopt);
  // The quotes around a pasted path are removed and its space is escaped, so that the result
  // parses as one token.
  EXPECT_EQ(FileRefLine("'" + ws_.Join("my file.md") + "'"), "@" + EscapeRefPath(ws_.Join("my file.md")));
  EXPECT_EQ(FileRefLine(ws_.Join("src")), std::nullopt);
}

// Follows one outside folder through registration, subpaths, listing, search and the move to a
// rebuilt table. The folder name has two spaces to show that the token gets a cleaned name while
// the root keeps the real one.
TEST(OutsideFolders, TokensRegistrationAndSubpaths) {
  TempDir base;
  fs::create_directories(base.Join("my  docs/a"));
  base.WriteFile("my  docs/b.txt", "b");
  base.WriteFile("my  docs/file10.txt", "x");
  base.WriteFile("my  docs/file2.txt", "x");
  // This file, the build folder and the passwd link below exist to be absent from the listing
  // checked later.
  base.WriteFile("my  docs/.DS_Store", "x");
  fs::create_directories(base.Join("my  docs/build"));
  fs::create_symlink(base.Join("my  docs"), base.Join("link"));
  fs::create_symlink("/etc/passwd", base.Join("my  docs/passwd"));
  const std::string root = base.Join("my  docs");
  EXPECT_EQ(safeExternalFolderRefComponent(" my  docs "), "my-docs");
  EXPECT_EQ(safeExternalFolderRefComponent("/"), "folder");
  // A name that leaves no usable character falls back to "folder", as the root directory does.
  EXPECT_EQ(safeExternalFolderRefComponent("日本"), "folder");

  ExternalFolderRefs t;
  auto tools = std::make_shared<tool::builtin::PathResolver>();
  // The resolver is attached before registering; registration then passes the token on to it,
  // which the Resolve check below relies on.
  t.setToolRefs(tools);
  Result<ExternalFolderRefs::registered> r1 = t.RegisterExternalFolderRef(root);
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  EXPECT_TRUE(tools->Resolve(r1->token + "/b.txt").has_value()) << "the file tools accept the token";
  // The token is a fixed prefix, the first 12 hex digits of the SHA-256 of the root path, and the
  // cleaned name. It depends on the path and not on the contents, so the same folder gets the same
  // token again.
  EXPECT_EQ(r1->token, "__tarnwick_external_folder/" + Sha256Hex(root).substr(0, 12) + "/my-docs");
  // Registering through a symlink resolves it first, so the result is the existing token and root
  // and the table still holds one entry.
  Result<ExternalFolderRefs::registered> r2 = t.RegisterExternalFolderRef(base.Join("link"));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->token, r1->token);
  EXPECT_EQ(r2->root, root);
  EXPECT_EQ(t.snapshotExternalFolderRefs()->size(), 1u);
  EXPECT_EQ(t.RegisterExternalFolderRef(base.Join("my  docs/b.txt")).error().Message(),
            base.Join("my  docs/b.txt") + " is not a directory");

  // The rest of the token is cleaned before use: "./a/../b.txt" becomes "b.txt". A rest that
  // climbs above the root, as "../x" does below, gives no reference.
  std::optional<ref> sub = t.externalFolderRef(r1->token + "/./a/../b.txt");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->path, "b.txt");
  EXPECT_EQ(sub->baseDir, root);
  EXPECT_EQ(sub->displayPath, root + "/b.txt");
  EXPECT_FALSE(t.externalFolderRef(r1->token + "/../x"));
  // A leading "@" and a trailing slash are tolerated, and the folder itself is written as ".".
  std::optional<ref> self = t.externalFolderRef("@" + r1->token + "/");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->path, ".");

  // The flag says whether the path belongs to a registered folder at all. A missing subfolder
  // therefore gives an empty list with the flag still true, which a caller must not take for a
  // path that is not its concern.
  bool handled = false;
  std::vector<std::string> names;
  for (const ExternalFolderRefEntry& e : t.ListExternalFolderRefDir(r1->token, &handled)) names.push_back(e.Name);
  EXPECT_TRUE(handled);
  // Folders come first, then files with their numbers compared as numbers, so file2 precedes
  // file10.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b.txt", "file2.txt", "file10.txt"}));
  EXPECT_TRUE(t.ListExternalFolderRefDir(r1->token + "/missing", &handled).empty());
  EXPECT_TRUE(handled);
  // The link lies under the root but leads out of it, so it is refused. A path that does not exist
  // yet, as in the next check, is allowed when it stays under the root.
  EXPECT_EQ(t.AuthorizedExternalFolderLocalPath(root + "/passwd"), std::nullopt);
  EXPECT_EQ(t.AuthorizedExternalFolderLocalPath(root + "/new/file.txt"), root + "/new/file.txt");

  std::vector<ExternalFolderRefEntry> found = t.SearchExternalFolderRefs("docs", 5);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].Path, r1->token);
  // A single letter finds nothing even though the folder name contains it.
  EXPECT_TRUE(t.SearchExternalFolderRefs("d", 5).empty());

  // A rebuilt controller gets the table and tells its own file tools.
  ExternalFolderRefs rebuilt;
  auto new_tools = std::make_shared<tool::builtin::PathResolver>();
  rebuilt.setToolRefs(new_tools);
  // Restoring the snapshot is enough for the new resolver to accept the old token; nothing is
  // registered a second time.
  rebuilt.restoreExternalFolderRefs(t.snapshotExternalFolderRefs());
  EXPECT_TRUE(rebuilt.externalFolderRef(r1->token));
  EXPECT_TRUE(new_tools->Resolve(r1->token).has_value());

  // An outside reference classifies before any workspace test.
  refEnv env;
  env.outside = &t;
  std::vector<ref> refs = detectRefsMode(env, "@" + r1->token + "/b.txt", true);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].baseDir, root);
}

// A single file is looked up by its own absolute path, not by a token, and is split into its
// folder and its name. Admitting it opens nothing else: a path below it is refused, and search
// does not offer it.
TEST(OutsideFolders, FilesAreAdmittedByTheirExactPath) {
  TempDir base;
  base.WriteFile("one.txt", "1");
  ExternalFolderRefs t;
  Result<ExternalFolderRefs::registered> r = t.RegisterExternalFileRef(base.Join("one.txt"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(t.RegisterExternalFileRef(base.path()).error().Message(), "external reference must be a regular file");
  std::optional<ref> f = t.externalFolderRef(base.Join("one.txt"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, "one.txt");
  EXPECT_EQ(f->baseDir, base.path());
  EXPECT_EQ(t.AuthorizedExternalFolderLocalPath(base.Join("one.txt/x")), std::nullopt);
  EXPECT_TRUE(t.SearchExternalFolderRefs("one", 5).empty());
}

// Tests both sides of each limit: 65536 bytes pass whole and 65537 are cut with a note giving the
// full size; 100 entries are listed whole and 101 are cut.
TEST_F(RefWorkspace, ReadingBoundsTextFilesAndListings) {
  ws_.WriteFile("exact.txt", std::string(65536, 'a'));
  ws_.WriteFile("over.txt", std::string(65537, 'b'));
  Result<fileRefText> exact = readFileRefWithVision("exact.txt", ws_.path(), false);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->text.size(), 65536u);
  Result<fileRefText> over = readFileRefWithVision("over.txt", ws_.path(), false);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->text, std::string(65536, 'b') + "\n…[truncated; file is 65537 bytes]…");

  for (int i = 0; i < 101; ++i) ws_.WriteFile("many/f" + std::to_string(i), "");
  Result<fileRefText> many = readFileRefWithVision("many", ws_.path(), false);
  ASSERT_TRUE(many.ok());
  EXPECT_TRUE(many->isDir);
  EXPECT_TRUE(HasSuffix(many->text, "f99\n\n…[truncated; directory has more entries]…")) << many->text.substr(0, 300);
  // Counts the newlines: 2 after the heading, 100 for the entries and 1 for the blank line before
  // the note, which has no newline of its own. f100 sorts last by number, so f99 is the last entry
  // shown.
  EXPECT_EQ(std::count(many->text.begin(), many->text.end(), '\n'), 2 + 100 + 1);
  fs::remove(ws_.Join("many/f100"));
  Result<fileRefText> hundred = readFileRefWithVision("many", ws_.path(), false);
  EXPECT_FALSE(Contains(hundred->text, "truncated"));

  ws_.WriteFile("tree/file10.txt", "");
  ws_.WriteFile("tree/file2.txt", "");
  ws_.WriteFile("tree/z/inner.txt", "");
  ws_.WriteFile("tree/node_modules/x.js", "");
  Result<fileRefText> tree = readFileRefWithVision("tree", ws_.path(), false);
  ASSERT_TRUE(tree.ok());
  // Folders precede files, nested entries carry their path from the listed folder, and
  // node_modules is left out.
  EXPECT_TRUE(HasSuffix(tree->text, "]\n\nz/\nz/inner.txt\nfile2.txt\nfile10.txt\n")) << tree->text;

  // Reading applies the confinement itself and does not count on classification having run first.
  // The symlink that stays inside is still followed.
  EXPECT_FALSE(readFileRefWithVision("leak.txt", ws_.path(), false).ok());
  EXPECT_FALSE(readFileRefWithVision("../" + Base(outside_.path()) + "/secret.txt", ws_.path(), false).ok());
  Result<fileRefText> inner = readFileRefWithVision("inner.txt", ws_.path(), false);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->text, "alpha");
}

// Content is judged before the name: a PNG signature makes an image of pic.txt, while odd.webp,
// which has no known signature, falls back to its extension. SVG is read as text.
TEST_F(RefWorkspace, ImagesAndBinaryFiles) {
  const std::string png_sig("\x89PNG\r\n\x1a\n", 8);
  ws_.WriteFile("pic.txt", png_sig + std::string(20, 'x'));
  ws_.WriteFile("odd.webp", "not really");
  // Starts with the letters "BM" like a bitmap but has no NUL byte, and must stay text.
  ws_.WriteFile("notes.txt", "BMW is a car maker.\n");
  // The explicit length is needed because the bytes contain NULs, at which a plain literal would
  // end. The same holds for the icon and bin.dat.
  ws_.WriteFile("real.bmp", std::string("BM\x36\x00\x00\x00\x00\x00", 8) + std::string(40, '\0'));
  ws_.WriteFile("icon.ico", std::string("\x00\x00\x01\x00\x01\x00", 6) + std::string(20, '\0'));
  ws_.WriteFile("draw.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  ws_.WriteFile("bin.dat", std::string("ab\0cd", 5));
  // The NUL stands at offset 8192, just past the first 8192 bytes, so the file still counts as
  // text and all 8193 bytes come back.
  ws_.WriteFile("late.txt", std::string(8192, 'a') + std::string(1, '\0'));
  auto read = [&](const char* p, bool attached = false) {
    Result<fileRefText> r = readFileRefWithVision(p, ws_.path(), attached);
    return r.ok() ? r->text : "error: " + r.error().Message();
  };
  EXPECT_TRUE(HasPrefix(read("pic.txt"), "[image file pic.txt, mime=image/png, 28 bytes — sent as direct"));
  // The last argument changes only how the note says the image is delivered; type and size stay
  // the same.
  EXPECT_TRUE(HasPrefix(read("pic.txt", true), "[image file pic.txt, mime=image/png, 28 bytes — attached as"));
  EXPECT_TRUE(HasPrefix(read("odd.webp"), "[image file odd.webp, mime=image/webp, 10 bytes"));
  EXPECT_EQ(read("notes.txt"), "BMW is a car maker.\n");
  EXPECT_TRUE(HasPrefix(read("real.bmp"), "[image file real.bmp, mime=image/bmp"));
  EXPECT_TRUE(HasPrefix(read("icon.ico"), "[image file icon.ico, mime=image/x-icon"));
  EXPECT_EQ(read("draw.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  EXPECT_EQ(read("bin.dat"), "[binary file bin.dat, 5 bytes — not shown]");
  EXPECT_EQ(read("late.txt").size(), 8193u);
  EXPECT_EQ(imageMime("BM no nul here", "x.txt"), "");
}

// Fake PDF programs on a PATH of their own (no Python there).
class PDFPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH belongs to the whole process, so it is saved here and put back in TearDown, or later
    // tests would run with the fake folder.
    old_path_ = env::Lookup("PATH").value_or("");
    setPDFDeadlineForTest(300);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    setPDFDeadlineForTest(0);
  }
  // Installs a shell script as pdftotext and makes its folder the whole PATH. Scripts must
  // therefore call other programs by absolute path, as with /usr/bin/cat.
  void program(const std::string& body) {
    bin_.WriteFile("pdftotext", "#!/bin/sh\n" + body + "\n", 0755);
    setenv("PATH", bin_.path().c_str(), 1);
  }
  TempDir bin_, ws_;
  std::string old_path_;
};

TEST_F(PDFPrograms, HangingProgramIsKilledWithItsGroup) {
  const std::string pids = bin_.Join("pids");
  // The shell records its own process number and that of its background child, then waits. Killing
  // the shell alone would leave the sleep running, so the test needs both numbers.
  program("echo $$ > " + pids + "; /usr/bin/sleep 60 & echo $! >> " + pids + "; wait");
  ws_.WriteFile("doc.PDF", "%PDF-1.4");
  Result<fileRefText> r = readFileRefWithVision("doc.PDF", ws_.path(), false);
  ASSERT_TRUE(r.ok());
  // The message names both routes that failed, the timed out program and the missing Python
  // libraries. The upper-case extension shows that PDF files are recognised in either case.
  EXPECT_EQ(r->text, "[PDF file " + ws_.Join("doc.PDF") +
                         ", 8 bytes — text extraction unavailable: pdftotext failed (PDF text extraction timed out), "
                         "and Python PDF libraries are not available. If this is a scanned/image-only PDF, use OCR "
                         "or an available multimodal/vision tool with this path.]");
  std::vector<int> started;
  {
    std::ifstream in(pids);
    for (int pid = 0; in >> pid;) started.push_back(pid);
  }
  // Gone, or a zombie waiting for its reaper: either way it runs no more. A
  // killed process takes a moment to die on a busy machine.
  auto running = [&] {
    int alive = 0;
    for (int pid : started) {
      if (!tw::testing::ProcessGone(pid)) ++alive;
    }
    return alive;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms for at most 10 seconds and stops as soon as no recorded process runs, so the
  // usual run is short.
  while (running() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(running(), 0);
}

TEST_F(PDFPrograms, ProgramsReadTheCheckedFileThroughDescriptorThree) {
  // The script exits with 9 unless its fourth argument is the descriptor path, so text in the
  // result proves that the program was given the open file and not its name. Blanks around the
  // text are trimmed.
  program("test \"$4\" = /dev/fd/3 || exit 9; /usr/bin/cat /dev/fd/3");
  ws_.WriteFile("doc.pdf", "  page one text  ");
  Result<fileRefText> r = readFileRefWithVision("doc.pdf", ws_.path(), false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "[PDF text extracted from " + ws_.Join("doc.pdf") + " using pdftotext]\npage one text");

  // Success without output is reported as a PDF without text, not as a failed program.
  program("exit 0");
  r = readFileRefWithVision("doc.pdf", ws_.path(), false);
  EXPECT_TRUE(Contains(r->text, "8 bytes — no extractable text found") ||
              Contains(r->text, "no extractable text found"))
      << r->text;

  // A relative PATH entry (the workspace) is never searched.
  ws_.WriteFile("pdftotext", "#!/bin/sh\necho hijacked\n", 0755);
  // Makes "." mean the folder that holds the planted pdftotext, so that a search of relative
  // entries would find it.
  ASSERT_EQ(::chdir(ws_.path().c_str()), 0);
  setenv("PATH", ".", 1);
  r = readFileRefWithVision("doc.pdf", ws_.path(), false);
  EXPECT_TRUE(Contains(r->text, "pdftotext and Python PDF libraries are not available")) << r->text;
  // TearDown restores PATH but not the working directory, so this is undone here.
  ASSERT_EQ(::chdir("/"), 0);
}

// 65530 and 10 bytes make 65540, 4 over the capacity of 65536. The second write still reports all
// 10 as taken, so the writer sees no error, and only Truncated tells of the loss.
TEST(LimitedBuffer, CutsAtCapacityAndNeverFails) {
  limitedBuffer b;
  EXPECT_EQ(b.Write(std::string(65530, 'a')), 65530u);
  EXPECT_FALSE(b.Truncated());
  EXPECT_EQ(b.Write(std::string(10, 'b')), 10u);
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.String().size(), 65536u);
}

// Checks the block's layout first, then the failures of attachment images. The folder name holds
// "&" and a quote to show that the instructions' target is escaped while the file's path attribute
// is written as it is.
TEST_F(RefWorkspace, ResolutionBuildsTheReferencedContextBlock) {
  ws_.WriteFile("a&\"b/AGENTS.md", "Use tabs.");
  ws_.WriteFile("a&\"b/f.txt", "inside");
  ws_.WriteFile("a&\"b/g.txt", "second");
  refResolveEnv env;
  env.classify = env_;
  env.memory = std::make_shared<memory::Set>();
  resolvedReferences r =
      resolveRefsForTurn(Background(), env, "see @a.txt @missing.md @a&\"b/f.txt @a&\"b/g.txt", true);
  // @missing.md names nothing, so it stays ordinary text and leaves no message.
  EXPECT_TRUE(r.errs.empty());
  EXPECT_TRUE(
      HasPrefix(r.block, "<file path=\"a.txt\">\nalpha\n</file>\n\n<path-instructions target=\"a&amp;&#34;b/f.txt\">"))
      << r.block;
  EXPECT_TRUE(Contains(r.block, "Use tabs."));
  EXPECT_TRUE(Contains(r.block, "<file path=\"a&\"b/f.txt\">\ninside\n</file>"));
  // f.txt and g.txt share a folder, so its AGENTS.md is put before the first of them and not
  // repeated for the second.
  size_t first = r.block.find("Use tabs."), second = r.block.find("Use tabs.", first + 1);
  EXPECT_EQ(second, std::string::npos) << "instructions are shown once: " << r.block;
  EXPECT_EQ(withReferencedContext("<file path=\"a.txt\">\nalpha\n</file>", "see @a.txt"),
            "Referenced context:\n\n<file path=\"a.txt\">\nalpha\n</file>\n\nsee @a.txt");
  EXPECT_EQ(withReferencedContext("", "plain"), "plain");

  // An unscoped token that names nothing is not a reference; a missing
  // attachment image is a failure with its message.
  resolvedReferences img = resolveRefsForTurn(Background(), env, "@.tarnwick/attachments/a.png", true);
  // The failure is reported twice, as a coded entry here and as a message for the reader in errs,
  // and adds nothing to the block.
  ASSERT_EQ(img.imageErrs.size(), 1u);
  EXPECT_EQ(img.imageErrs[0].Code, "missing");
  EXPECT_EQ(img.errs, std::vector<std::string>{"@.tarnwick/attachments/a.png — image attachment \"a.png\" does not "
                                               "exist; remove and re-add it, then retry (missing)"});
  EXPECT_TRUE(img.block.empty());

  // One byte that is no real PNG is enough: the image is checked as a file here, not decoded. With
  // no image resolver set, the block gets the note but images stays empty.
  ws_.WriteFile(".tarnwick/attachments/b.png", "x");
  resolvedReferences ok = resolveRefsForTurn(Background(), env, "@.tarnwick/attachments/b.png", true);
  EXPECT_TRUE(ok.imageErrs.empty());
  EXPECT_TRUE(ok.images.empty());
  EXPECT_TRUE(HasPrefix(ok.block, "<image path=\".tarnwick/attachments/b.png\">\n[image attachment available at @"));
  ws_.WriteFile(".tarnwick/attachments/empty.png", "");
  // The target lies inside the workspace, yet the link is refused; attachments are held to a
  // stricter rule than inner.txt, which may be read.
  fs::create_symlink(ws_.Join("a.txt"), ws_.Join(".tarnwick/attachments/link.png"));
  // Gives one failure per token in text order. The empty file falls below the 1 byte minimum, and
  // the last path cleans to "a.png", outside the attachment folder, which makes it unsafe and not
  // merely missing.
  resolvedReferences bad = resolveRefsForTurn(
      Background(), env,
      "@.tarnwick/attachments/empty.png @.tarnwick/attachments/link.png @.tarnwick/attachments/../../a.png", true);
  ASSERT_EQ(bad.imageErrs.size(), 3u);
  EXPECT_EQ(bad.imageErrs[0].Code, "size_limit");
  EXPECT_EQ(bad.imageErrs[1].Code, "unsafe_path");
  EXPECT_EQ(bad.imageErrs[2].Code, "unsafe_path");
}

// One failing server must not stop the rest: its message goes to errs while the other references
// still resolve.
TEST_F(RefWorkspace, ResolutionOfImagesAndResources) {
  refResolveEnv env;
  env.classify = env_;
  env.classify.serverNames = {"wiki", "down"};
  env.readResource = [](const Context&, const std::string& server, const std::string& uri) -> Result<std::string> {
    if (server == "down") return Error::New("server down");
    return "page " + uri;
  };
  int calls = 0;
  env.resolveReferenceImage = [&](const ref& r) -> Result<std::string> {
    ++calls;
    return r.path;
  };
  resolvedReferences r = resolveRefsForTurn(
      Background(), env, "@wiki:home @down:x @https://e.com/a.png and https://e.com/a.png file-api-abc", true);
  // The address appears once although it is written both with and without "@". The bare identifier
  // is sent as an image too, but gets no entry in the block below.
  EXPECT_EQ(r.images, (std::vector<std::string>{"https://e.com/a.png", "file-api-abc"}));
  EXPECT_EQ(r.errs, std::vector<std::string>{"@down:x — server down"});
  EXPECT_EQ(r.block,
            "<resource ref=\"@wiki:home\">\npage home\n</resource>\n\n<image path=\"https://e.com/a.png\">\n[image "
            "attachment available at @https://e.com/a.png; sent as direct model image input only when the selected "
            "model supports vision. Text-only models can still use an available OCR/image/vision tool with this local "
            "path; image bytes are not inlined into prompt text.]\n</image>");
}

// Attachment codes are mapped to reference codes: too_many becomes size_limit, while corrupt keeps
// its name. Order, names and indexes survive, and the texts are joined with "; ".
TEST(ImageReferenceFailures, TextsAndAttachmentCodes) {
  EXPECT_EQ(ImageReferenceFailures{}.Error(), "image attachments could not be read");
  attachment::BatchError batch;
  batch.errors.push_back({"too_many", "a.png", 1});
  batch.errors.push_back({"corrupt", "b.png", 2});
  ImageReferenceFailures f = imageFailuresFromAttachment(batch.ToError());
  ASSERT_EQ(f.items.size(), 2u);
  EXPECT_EQ(f.items[0].Code, "size_limit");
  EXPECT_EQ(f.items[1].Code, "corrupt");
  EXPECT_EQ(f.items[1].Index, 2);
  EXPECT_EQ(f.Error(),
            "image attachment \"a.png\" must be between 1 byte and 64 MB; remove and re-add it, then retry "
            "(size_limit); image attachment \"b.png\" is damaged; remove and re-add it, then retry (corrupt)");
}

// Of four tokens one source remains: "./a.png" cleans to the path already taken, n.txt is no
// image, and x.png lies outside the attachment folder. Path and confining folder both stay
// relative to the workspace.
TEST(ExplicitImageSources, AttachmentTokensOnce) {
  std::vector<attachment::Source> s = explicitImageSources(
      "/w", "@.tarnwick/attachments/a.png @.tarnwick/attachments/./a.png @.tarnwick/attachments/n.txt @x.png");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].path, ".tarnwick/attachments/a.png");
  EXPECT_EQ(s[0].display_name, "a.png");
  EXPECT_EQ(s[0].confine, ".tarnwick/attachments");
}

}  // namespace
}  // namespace tw::control

/*
 * Drives the move, range, symbol and notebook tools through their JSON Execute call on real files
 * in a temporary directory, and checks exact messages and resulting bytes. The writing tools share
 * one set of options, and a fileops store travels in the context, so a read through the reader is
 * what lets a later range, symbol or notebook edit pass. Tests therefore write a file, observe it,
 * then edit it, while the move tests need no read first. A few helpers beneath the tools are also
 * called directly, with line lists and short texts in place of files.
 */
#include "tool/builtin/edit_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "testing/temp_home.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/structural.h"
#include "tool/errors.h"

namespace tw::tool::builtin {
namespace {

// Quotes text as a JSON string, so tabs, quotes and backslashes in paths or anchors survive being
// spliced into hand-built arguments. The result is dereferenced without a check, so the input must
// be text that Marshal accepts.
std::string q(std::string_view s) {
  return *json::Marshal(std::string(s));
}

class EditToolsTest : public ::testing::Test {
 protected:
  // The temporary directory is both the writable root and the work directory: the first bounds
  // where writes may land, the second resolves relative names such as "a.txt". The store starts
  // empty, so no file counts as observed when a test begins.
  void SetUp() override {
    WriterOptions w;
    w.roots = {dir_.path()};
    w.work_dir = dir_.path();
    move_ = NewMoveFile(w);
    range_ = NewDeleteRange(w);
    symbol_ = NewDeleteSymbol(w);
    notebook_ = NewNotebookEdit(w);
    writer_ = NewWriteFile(w);
    editor_ = NewEditFile(w);
    ReaderOptions r;
    r.work_dir = dir_.path();
    reader_ = NewReadFile(r);
    store_ = std::make_shared<fileops::Store>();
    ctx_ = fileops::WithStore(Background(), store_);
  }

  // Reads the file through the real reader with ctx_, which records its current version in store_.
  // The ASSERT inside ends this helper and not the calling test, so a failed read also shows up in
  // the edit that follows.
  void observe(const std::string& rel) {
    Result<std::string> r = reader_->Execute(ctx_, "{\"path\":" + q(dir_.Join(rel)) + "}");
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Passes both paths unchanged, unlike delRange and observe, which join them to the directory.
  // Relative names thus test resolution against work_dir, and an absolute path can point outside
  // the roots.
  Result<std::string> move(const std::string& from, const std::string& to) {
    return move_->Execute(ctx_, "{\"source_path\":" + q(from) + ",\"destination_path\":" + q(to) + "}");
  }
  // The text in extra goes in just before the closing brace, so it must start with a comma, as in
  // ,"inclusive":false.
  Result<std::string> delRange(const std::string& rel, std::string_view start, std::string_view end,
                               std::string extra = "") {
    return range_->Execute(ctx_, "{\"path\":" + q(dir_.Join(rel)) + ",\"start_anchor\":" + q(start) +
                                     ",\"end_anchor\":" + q(end) + extra + "}");
  }

  testing::TempDir dir_;
  ToolPtr move_, range_, symbol_, notebook_, writer_, editor_, reader_;
  std::shared_ptr<fileops::Store> store_;
  Context ctx_;
};

TEST_F(EditToolsTest, MoveNeverReplacesAndKeepsObservations) {
  dir_.WriteFile("a.txt", "alpha\n");
  dir_.WriteFile("b.txt", "beta\n");
  Result<std::string> r = move("a.txt", "b.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "FS_ALREADY_EXISTS: ")) << r.error().Message();
  EXPECT_TRUE(HasSuffix(r.error().Message(), "; choose a different destination or inspect the existing target"));
  EXPECT_EQ(dir_.ReadFile("a.txt"), "alpha\n");
  EXPECT_EQ(dir_.ReadFile("b.txt"), "beta\n");

  r = move("a.txt", "sub/dir/c.txt");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "moved " + dir_.Join("a.txt") + " to " + dir_.Join("sub/dir/c.txt"));
  EXPECT_EQ(dir_.ReadFile("sub/dir/c.txt"), "alpha\n");
  // Edited at its new path without a new read; the old path can be created.
  r = editor_->Execute(
      ctx_, "{\"path\":" + q(dir_.Join("sub/dir/c.txt")) + ",\"old_string\":\"alpha\",\"new_string\":\"gamma\"}");
  // No read_file call comes before this edit, so the move itself must leave the new path observed
  // in store_. Otherwise the edit would be refused as a change to an unobserved file.
  EXPECT_TRUE(r.ok()) << r.error().Message();
  // This counts as creating a new file. If the store still held an observation of a.txt as
  // present, the write would be refused as stale, so the move has to clear the old path's entry
  // too.
  r = writer_->Execute(ctx_, "{\"path\":" + q(dir_.Join("a.txt")) + ",\"content\":\"new\"}");
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

TEST_F(EditToolsTest, MoveEdgeCases) {
  dir_.WriteFile("a.txt", "x");
  std::filesystem::create_directory(dir_.Join("d"));
  Result<std::string> r = move("d", "e");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), dir_.Join("d") + " is a directory; move_file only moves files");
  // Both spellings resolve to one path, so the call succeeds and does nothing. Treating the
  // destination as an existing target would turn this into an error.
  r = move("a.txt", "./a.txt");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, dir_.Join("a.txt") + " is already at " + dir_.Join("a.txt") + "; no changes made");
  r = move("missing.txt", "z.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "FS_NOT_FOUND: ")) << r.error().Message();
  // A second hard link of the same file: the source name goes, the link stays.
  ASSERT_EQ(::link(dir_.Join("a.txt").c_str(), dir_.Join("h.txt").c_str()), 0);
  // The destination exists, which for b.txt above was an error. Here both names refer to one
  // inode, so dropping the source name loses no content.
  r = move("a.txt", "h.txt");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("a.txt")));
  EXPECT_EQ(dir_.ReadFile("h.txt"), "x");
  r = move_->Execute(ctx_, "{\"source_path\":\"\",\"destination_path\":\"x\"}");
  EXPECT_EQ(r.error().Message(), "source_path is required");
  // Outside the writable roots.
  r = move("h.txt", "/tmp/elsewhere-" + std::to_string(::getpid()));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(dir_.ReadFile("h.txt"), "x");
}

TEST_F(EditToolsTest, MoveAcrossDevicesCopies) {
  const std::string shm = "/dev/shm";
  if (::access(shm.c_str(), W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  WriterOptions w;
  // The fixture's own mover would refuse /dev/shm as outside its roots, so this one gets both
  // directories. A rename cannot cross filesystems, which is what forces the copying path.
  w.roots = {dir_.path(), shm};
  w.work_dir = dir_.path();
  ToolPtr mover = NewMoveFile(w);
  const std::string other = shm + "/tw-move-" + std::to_string(::getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::create_directories(other);
  // The mode 0640 differs from the 0644 that new files get, so a copy that forgot to carry the
  // mode over would be noticed below.
  dir_.WriteFile("c.txt", "content", 0640);
  Result<std::string> r = mover->Execute(
      ctx_, "{\"source_path\":" + q(dir_.Join("c.txt")) + ",\"destination_path\":" + q(other + "/c.txt") + "}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("c.txt")));
  struct stat st{};
  ASSERT_EQ(::stat((other + "/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A fifo has no stored content to copy, and opening one for reading can block until a writer
  // appears. The fallback must refuse it and leave nothing at the destination.
  ASSERT_EQ(::mkfifo(dir_.Join("fifo").c_str(), 0600), 0);
  r = mover->Execute(ctx_,
                     "{\"source_path\":" + q(dir_.Join("fifo")) + ",\"destination_path\":" + q(other + "/fifo") + "}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("cross-filesystem fallback only supports regular files"), std::string::npos)
      << r.error().Message();
  EXPECT_FALSE(std::filesystem::exists(other + "/fifo"));
  // Looks for staging files left in the destination directory, after one copy that succeeded and
  // one that was refused.
  for (const auto& e : std::filesystem::directory_iterator(other)) {
    EXPECT_FALSE(HasPrefix(e.path().filename().string(), ".tarnwick-move-")) << e.path();
  }
  std::filesystem::remove_all(other);
}

TEST_F(EditToolsTest, DeleteRangeMessages) {
  dir_.WriteFile("a.go", "package a\n\nfunc F() {\n\tx := 1\n\t_ = x\n}\n");
  observe("a.go");
  Result<std::string> r = delRange("a.go", "func F() {", "\tx := 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "delete_range in " + dir_.Join("a.go") +
                                     " would cut a code block: opening brace at line 3 is deleted but its closing "
                                     "brace at line 6 is kept. Choose anchors that include the whole block, or use "
                                     "edit_file/multi_edit with the full exact block");
  r = delRange("a.go", "package a", "func F() {");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(),
                        "end_anchor in " + dir_.Join("a.go") + " appears to open a code block at line 3;"));
  r = delRange("a.go", "\t_ = x", "}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("closing brace at line 6 is deleted but its opening brace at line 3 is kept"),
            std::string::npos);

  dir_.WriteFile("s.txt", "a\n--\nb\nc\nd\n--\ne\n");
  observe("s.txt");
  r = delRange("s.txt", "--", "e");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "start_anchor is not unique in " + dir_.Join("s.txt") +
                                     " (matching lines include 2, 6); add nearby unique code, not just repeated "
                                     "separator lines");
  r = delRange("s.txt", "e", "a");
  EXPECT_EQ(r.error().Message(), "start_anchor appears after end_anchor (lines 7 and 1)");
  r = delRange("s.txt", "b", "b", ",\"inclusive\":false");
  EXPECT_EQ(r.error().Message(), "start_anchor and end_anchor match the same line in " + dir_.Join("s.txt") +
                                     "; with inclusive=false there is nothing between them to delete");
  r = delRange("s.txt", "zz", "b");
  EXPECT_EQ(r.error().Message(), "start_anchor not found in " + dir_.Join("s.txt"));
  // Seven lines match but the limit is 5, so five numbers are listed and an ellipsis stands for
  // the rest. The two matches in s.txt above fit within the limit and get no ellipsis.
  std::vector<std::string_view> seven = {"x", "x", "x", "x", "x", "x", "x"};
  EXPECT_EQ(lineMatchSummary(seven, "x", 5), " (matching lines include 1, 2, 3, 4, 5, ...)");
}

TEST_F(EditToolsTest, DeleteRangeRemovesOnlyTheLinesBytes) {
  // Mixed endings and a lone carriage return survive; only the run goes.
  dir_.WriteFile("m.txt", "one\r\ntwo\nthr\ree\nfour\r\nfive\n");
  observe("m.txt");
  Result<std::string> r = delRange("m.txt", "two", "four");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(dir_.ReadFile("m.txt"), "one\r\nfive\n");
  EXPECT_NE(r->find("-two"), std::string::npos) << *r;

  // A lone carriage return inside a line does not hide it from its anchor.
  dir_.WriteFile("cr.txt", "x\ny\rz\nw\n");
  observe("cr.txt");
  r = delRange("cr.txt", "yz", "yz");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(dir_.ReadFile("cr.txt"), "x\nw\n");
  // Carriage returns are dropped from the file's line but not from the anchor, so "x\r" does not
  // match the line "x".
  EXPECT_EQ(delRange("cr.txt", "x\r", "w").error().Message(), "start_anchor not found in " + dir_.Join("cr.txt"));

  // Adjacent anchors with inclusive=false: nothing is written.
  dir_.WriteFile("n.txt", "a\r\nb\nc\n");
  observe("n.txt");
  // The inode is compared as well as the bytes, because a write that publishes by rename would
  // give the name a new inode even with equal content.
  struct stat before{};
  ASSERT_EQ(::stat(dir_.Join("n.txt").c_str(), &before), 0);
  r = delRange("n.txt", "a", "b", ",\"inclusive\":false");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(dir_.ReadFile("n.txt"), "a\r\nb\nc\n");
  struct stat after{};
  ASSERT_EQ(::stat(dir_.Join("n.txt").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The last lines of a text without a final line feed; every line.
  EXPECT_EQ(removeLineSpan("a\nb\nc", 1, 2), "a");
  // Indices are 0-based and inclusive, so 2, 2 names "c". That line has no break of its own, so
  // the break before it goes instead, both bytes of it, and the text still ends without one.
  EXPECT_EQ(removeLineSpan("a\r\nb\r\nc", 2, 2), "a\r\nb");
  EXPECT_EQ(removeLineSpan("a\nb\n", 0, 1), "");
  EXPECT_EQ(removeLineSpan("a\nb\nc\n", 2, 2), "a\nb\n");

  // Unobserved files are refused; nothing changes.
  dir_.WriteFile("u.txt", "a\nb\n");
  r = delRange("u.txt", "a", "a");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), "FS_")) << r.error().Message();
  EXPECT_EQ(dir_.ReadFile("u.txt"), "a\nb\n");
}

TEST_F(EditToolsTest, NotebookEditsValidate) {
  const std::string nb =
      "{\n  \"cells\": [\n"
      "    {\"cell_type\": \"markdown\", \"id\": \"m0\", \"metadata\": {\"z\": 1, \"a\": 2}, \"source\": [\"<b>hi</b>\"]},\n"
      "    {\"cell_type\": \"code\", \"execution_count\": 3, \"id\": \"c1\", \"metadata\": {}, \"outputs\": "
      "[{\"name\": \"stdout\", \"output_type\": \"stream\", \"text\": [\"x\"]}], \"source\": [\"print(1)\"]},\n"
      "    {\"cell_type\": \"raw\", \"id\": \"r2\", \"metadata\": {}, \"source\": []},\n"
      "    {\"cell_type\": \"code\", \"execution_count\": null, \"id\": \"c3\", \"metadata\": {}, \"outputs\": [], "
      "\"source\": []},\n"
      "    {\"cell_type\": \"markdown\", \"id\": \"m4\", \"metadata\": {}, \"source\": []}\n"
      "  ],\n  \"metadata\": {},\n  \"nbformat\": 4,\n  \"nbformat_minor\": 5\n}\n";
  dir_.WriteFile("n.ipynb", nb);
  observe("n.ipynb");
  auto edit = [&](const std::string& extra) {
    return notebook_->Execute(ctx_, "{\"path\":" + q(dir_.Join("n.ipynb")) + extra + "}");
  };
  // Removes the raw cell r2, leaving m0, c1, c3 and m4. Later indices shift down by one, so c3 is
  // now cell 2, and the edits that follow run without a new read.
  Result<std::string> r = edit(",\"cell_number\":2,\"edit_mode\":\"delete\"");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "deleted cell in " + dir_.Join("n.ipynb") + " (cell 2; 4 cells total)");
  r = edit(",\"cell_number\":1,\"new_source\":\"a\\nb\"");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Turning a code cell into markdown has to drop its execution_count and outputs, which the
  // notebook schema does not allow on markdown cells; the nbformat check at the end would reject
  // them. The new text is given here as "source" instead of "new_source".
  r = edit(",\"cell_id\":\"c3\",\"cell_type\":\"markdown\",\"source\":\"# t\\n\"");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Without a cell number an insert goes to the front, hence cell 0, and the count rises from 4 to
  // 5.
  r = edit(",\"edit_mode\":\"insert\",\"cell_type\":\"code\",\"new_source\":\"x = 1\"");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "inserted code cell in " + dir_.Join("n.ipynb") + " (cell 0; 5 cells total)");
  const std::string out = dir_.ReadFile("n.ipynb");
  // This cell was not edited, yet its angle brackets come out escaped: an edit writes the whole
  // notebook anew, with the same JSON value but not the same bytes.
  EXPECT_NE(out.find("\\u003cb\\u003ehi\\u003c/b\\u003e"), std::string::npos) << out;
  EXPECT_NE(out.find("\"source\": [\n    \"a\\n\",\n    \"b\"\n   ]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"z\": 1,\n    \"a\": 2"), std::string::npos) << out;  // nested order kept
  EXPECT_TRUE(HasPrefix(out, "{\n \"cells\": [\n  {\n   \"cell_type\": \"code\",")) << out;

  // Errors leave the file alone.
  EXPECT_EQ(edit(",\"edit_mode\":\"insert\",\"cell_number\":5,\"cell_type\":\"code\"").error().Message(),
            "cell_number 5 out of range for insert (notebook has 5 cells; use -1 to prepend)");
  // With no edit_mode the call is a replace, which has no default target, unlike insert.
  EXPECT_EQ(edit(",\"new_source\":\"x\"").error().Message(),
            "cell_number or cell_id is required for replace (notebook has 5 cells; pass the 0-based cell_number)");
  EXPECT_EQ(edit(",\"edit_mode\":\"move\"").error().Message(),
            "edit_mode must be replace, insert, or delete (got \"move\")");
  EXPECT_EQ(edit(",\"cell_id\":\"nope\"").error().Message(), "no cell with id \"nope\"");
  EXPECT_EQ(dir_.ReadFile("n.ipynb"), out);

  if (::system("/usr/bin/python3 -c 'import nbformat' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-nbformat missing";
  const std::string cmd =
      "/usr/bin/python3 -c 'import nbformat,sys; nbformat.validate(nbformat.read(sys.argv[1], as_version=4))' " +
      dir_.Join("n.ipynb") + " 2>&1";
  EXPECT_EQ(::system(cmd.c_str()), 0) << out;

  // The text is well-formed JSON but an array, not an object, and is reported with the same
  // message prefix as invalid notebook JSON.
  dir_.WriteFile("bad.ipynb", "[1]");
  observe("bad.ipynb");
  r = notebook_->Execute(ctx_, "{\"path\":" + q(dir_.Join("bad.ipynb")) + "}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().Message(), dir_.Join("bad.ipynb") + ": not valid notebook JSON: "));
}

TEST(BracePairs, StringsCommentsAndTemplates) {
  struct Case {
    std::vector<std::string_view> lines;
    size_t pairs;
  } cases[] = {
      {{"a { \"}\" '{' // }", "}"}, 1},
      {{"x = `{", "}` ; {", "}"}, 1},
      {{"/* { */ {", "}"}, 1},
      {{"fn f<'a>() { }", "}"}, 0},  // the lifetime mark hides the rest of its line
  };
  for (const Case& c : cases) {
    size_t closed = 0;
    for (const bracePair& p : bracePairsByLine(c.lines)) closed += (p.openLine >= 0 && p.closeLine >= 0) ? 1 : 0;
    EXPECT_EQ(closed, c.pairs) << c.lines[0];
  }
  EXPECT_TRUE(shouldValidateBraceCompleteDeletion("x/a.JSON"));
  EXPECT_FALSE(shouldValidateBraceCompleteDeletion("a.py"));
  EXPECT_FALSE(shouldValidateBraceCompleteDeletion("go"));
}

}  // namespace
}  // namespace tw::tool::builtin

namespace tw::tool::builtin {
namespace {

TEST_F(EditToolsTest, DeleteSymbolGo) {
  const std::string src =
      "package a\n\n"
      "// Store keeps things.\n"
      "type Store struct{}\n\n"
      "type Other struct{}\n\n"
      "// Get gets.\n"
      "func (s *Store) Get() {}\n\n"
      "func (o Other) Get() {}\n\n"
      "var a, b = 1, 2\n"
      "var (\n\t// C doc\n\tc = 3\n\td = 4\n)\n"
      "func X() {}; func Y() {}\n"
      "func (g *G[T]) Z() {}\n";
  dir_.WriteFile("a.go", src);
  observe("a.go");
  auto del = [&](const std::string& extra) {
    return symbol_->Execute(ctx_, "{\"path\":" + q(dir_.Join("a.go")) + extra + "}");
  };
  Result<std::string> r = del(",\"name\":\"Get\"");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "Multiple matches for \"Get\" — disambiguate with kind/parent:\n  line 9: method Get (on Store)\n  line "
            "11: method Get (on Other)\n");
  EXPECT_EQ(del(",\"name\":\"a\"").error().Message(),
            "var \"a\" is declared in a multi-name var spec with a, b; delete_symbol refuses to remove it because that "
            "would also delete sibling symbols");
  EXPECT_EQ(del(",\"name\":\"Get\",\"kind\":\"function\"").error().Message(),
            "symbol \"Get\" with kind \"function\" not found");
  // The receiver is written *G[T], and the plain parent name "G" does not match it. The message
  // repeats the filters, showing the unset kind as empty.
  EXPECT_EQ(del(",\"name\":\"Z\",\"parent\":\"G\"").error().Message(),
            "symbol \"Z\" (kind=\"\" parent=\"G\") not found");
  // Another declaration on the same line is never cut.
  r = del(",\"name\":\"X\"");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("shares a line with other code"), std::string::npos);
  EXPECT_EQ(dir_.ReadFile("a.go"), src);

  r = del(",\"name\":\"Get\",\"parent\":\"Store\"");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  r = del(",\"name\":\"c\"");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  r = del(",\"name\":\"Store\"");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(dir_.ReadFile("a.go"),
            "package a\n\n\ntype Other struct{}\n\n\nfunc (o Other) Get() {}\n\nvar a, b = 1, 2\nvar (\n\td = 4\n)\n"
            "func X() {}; func Y() {}\nfunc (g *G[T]) Z() {}\n");

  // This file was not observed, yet the error is about the language, so the extension is checked
  // before the observation rule.
  dir_.WriteFile("p.py", "def f():\n  pass\n");
  r = symbol_->Execute(ctx_, "{\"path\":" + q(dir_.Join("p.py")) + ",\"name\":\"f\"}");
  EXPECT_EQ(r.error().Message(), "delete_symbol only supports Go files — use delete_range for .py files");
  dir_.WriteFile("broken.go", "package a\nfunc F() {\n");
  observe("broken.go");
  r = symbol_->Execute(ctx_, "{\"path\":" + q(dir_.Join("broken.go")) + ",\"name\":\"F\"}");
  EXPECT_TRUE(HasPrefix(r.error().Message(), "parse " + dir_.Join("broken.go") + ": ")) << r.error().Message();
}

}  // namespace
}  // namespace tw::tool::builtin

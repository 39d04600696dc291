/*
 * Runs the read, write, edit and multi-edit tools on real files and checks messages, envelopes and
 * exact bytes. A read records the file's version in the store carried by the context; an edit or
 * overwrite compares the file with that version, reports its intent, publishes, and commits the
 * new version for the next call. Tests step into that sequence with an intent hook, a replaced
 * write function, changed timestamps or parallel threads. Further tests cover previews, which must
 * leave files and store alone, and an overlay that holds text in memory in place of the disk.
 */
#include "tool/builtin/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "fileutil/atomic_write.h"
#include "testing/temp_home.h"
#include "textenc/textenc.h"
#include "tool/bindings.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/edit_source.h"
#include "tool/builtin/search_tools.h"
#include "tool/builtin/textedit.h"
#include "tool/errors.h"
#include "tool/registry.h"

namespace tw::tool::builtin {
namespace {

// Turns text into a quoted JSON string, so the argument builders below can take raw line breaks,
// quotes and non-ASCII text.
std::string q(std::string_view s) {
  return *json::Marshal(std::string(s));
}

// The extra members follow the path value directly and must begin with a comma, for example
// ,"offset":7,"limit":5.
std::string readArgs(std::string_view path, std::string extra = "") {
  return "{\"path\":" + q(path) + extra + "}";
}
std::string editArgs(std::string_view path, std::string_view old_text, std::string_view new_text) {
  return "{\"path\":" + q(path) + ",\"old_string\":" + q(old_text) + ",\"new_string\":" + q(new_text) + "}";
}
std::string writeArgs(std::string_view path, std::string_view content) {
  return "{\"path\":" + q(path) + ",\"content\":" + q(content) + "}";
}

// Numbers start at 1 and the last line ends with a line feed too, so lines(10) has ten lines and
// no empty eleventh.
std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

class FileToolsTest : public ::testing::Test {
 protected:
  // The writers share one root and work directory, and neither they nor the reader get an overlay,
  // so the fixture's tools work on the disk. The tests that need an overlay, a guard or forbidden
  // roots build their own tools.
  void SetUp() override {
    WriterOptions w;
    w.roots = {dir_.path()};
    w.work_dir = dir_.path();
    writer_ = NewWriteFile(w);
    editor_ = NewEditFile(w);
    multi_ = NewMultiEdit(w);
    ReaderOptions r;
    r.work_dir = dir_.path();
    reader_ = NewReadFile(r);
    store_ = std::make_shared<fileops::Store>();
    ctx_ = fileops::WithStore(Background(), store_);
  }

  Result<std::string> read(const std::string& rel, std::string extra = "") const {
    return reader_->Execute(ctx_, readArgs(dir_.Join(rel), std::move(extra)));
  }
  // Reaches the reader's structured result through its ReadExecutor ability, since Execute returns
  // just the text and not the envelope.
  Result<ReadResult> readFull(const std::string& rel, std::string extra = "") const {
    return Ability<ReadExecutor>(reader_)->ExecuteRead(ctx_, readArgs(dir_.Join(rel), std::move(extra)));
  }
  Result<std::string> edit(const std::string& rel, std::string_view o, std::string_view n) const {
    return editor_->Execute(ctx_, editArgs(dir_.Join(rel), o, n));
  }
  // Reads raw bytes from the disk without the tools' decoding, so encoding marks and line endings
  // can be compared exactly.
  std::string bytes(const std::string& rel) const { return dir_.ReadFile(rel); }

  testing::TempDir dir_;
  ToolPtr reader_, writer_, editor_, multi_;
  std::shared_ptr<fileops::Store> store_;
  Context ctx_;
};

TEST_F(FileToolsTest, ReadWindowsTrailersAndEnvelope) {
  dir_.WriteFile("big.txt", lines(5000));
  // With no limit given the window is 2000 lines. The trailer says "at least 2001" and not 5000,
  // so a reader needs to look just one line past the window and not count the whole file.
  Result<ReadResult> r = readFull("big.txt");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->text.substr(0, 21), "   1\xE2\x86\x92line 1\n   2\xE2\x86\x92");
  const std::string trailer =
      "\n[PARTIAL view: showing lines 1-2000 of at least 2001; pass offset=2000 to continue. A partial window may be "
      "sufficient for local work.]\n";
  ASSERT_GE(r->text.size(), trailer.size());
  EXPECT_EQ(r->text.substr(r->text.size() - trailer.size()), trailer);
  EXPECT_TRUE(r->envelope.has_more);
  EXPECT_EQ(r->envelope.source_cut, "page_limit");
  EXPECT_EQ(r->envelope.next_cursor.rfind("rc2:", 0), 0u);
  std::optional<ReadCursor> cursor = DecodeReadCursor(r->envelope.next_cursor);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->next_start, 2000);
  EXPECT_EQ(r->envelope.source.kind, "disk");
  EXPECT_FALSE(r->envelope.requested_range.has_value());
  Result<std::string> json = json::Marshal(r->envelope);
  EXPECT_NE(json->find("\"source_cut_reason\":\"page_limit\""), std::string::npos);

  dir_.WriteFile("ten.txt", lines(10));
  Result<ReadResult> past = readFull("ten.txt", ",\"offset\":10");
  // An offset counts the lines to skip, so 10 skips the whole file. That is an ordinary result
  // with eof set, not an error.
  EXPECT_EQ(past->text, "(offset 10 is past EOF — file has 10 lines)");
  EXPECT_TRUE(past->envelope.eof);
  EXPECT_EQ(past->envelope.source_end, 10);
  EXPECT_TRUE(past->envelope.requested_range.has_value());

  Result<ReadResult> window = readFull("ten.txt", ",\"offset\":7,\"limit\":5");
  EXPECT_EQ(window->text.substr(0, 14), " 8\xE2\x86\x92line 8\n 9");
  EXPECT_EQ(window->text.substr(window->text.size() - 13), "10\xE2\x86\x92line 10\n");
  EXPECT_TRUE(window->envelope.eof);
  EXPECT_EQ(window->envelope.source_end, 10);

  // A negative offset and a zero limit fall back to the defaults instead of failing or giving an
  // empty window.
  EXPECT_EQ(*read("ten.txt", ",\"offset\":-5,\"limit\":0"),
            reader_->Execute(ctx_, readArgs(dir_.Join("ten.txt"))).value());
  dir_.WriteFile("empty.txt", "");
  EXPECT_EQ(*read("empty.txt"), "(empty file)");
  // A lone line feed is one empty line and gets a number, unlike a file of zero bytes.
  dir_.WriteFile("nl.txt", "\n");
  EXPECT_EQ(*read("nl.txt"), "1\xE2\x86\x92\n");
  dir_.WriteFile("crlf.txt", "a\r\nb\r\n");
  EXPECT_EQ(*read("crlf.txt"),
            "1\xE2\x86\x92"
            "a\n2\xE2\x86\x92"
            "b\n");
}

TEST_F(FileToolsTest, ReadGivesEveryLineWhateverTheFileSize) {
  // Sizes about the steps in which the reader's buffers grow (from 16 KiB,
  // doubling) and about the 256 KiB head read to tell the encoding.
  for (size_t size : {size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{16384}, size_t{24577}, size_t{49153},
                      size_t{65536}, size_t{262143}, size_t{262144}, size_t{262145}, size_t{290001}}) {
    std::string content;
    std::vector<std::string> want;
    while (content.size() < size) {
      // Row lengths vary with the row number, so line ends fall at different places relative to
      // the buffer edges. The largest size gives about 1,970 rows; more than 2000 would pass the
      // default window and add a trailer that the expected text lacks.
      std::string line =
          "row " + std::to_string(want.size()) + " " + std::string(130 + want.size() % 17, 'a' + want.size() % 26);
      // Cuts the row to the bytes still missing, so the content ends at exactly the wanted size.
      // For size 1 it is just "r", with no final line feed.
      line.resize(std::min(line.size(), size - content.size()));
      content += line;
      want.push_back(line);
      if (content.size() < size) content.push_back('\n');
    }
    dir_.WriteFile("sized.txt", content);
    Result<std::string> got = read("sized.txt");
    ASSERT_TRUE(got.ok()) << size << ": " << got.error().Message();
    std::string expected;
    const std::string last = std::to_string(want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string num = std::to_string(i + 1);
      // Repeats the reader's padding: with 58 rows, the numbers 1 to 9 get one leading space.
      expected += std::string(last.size() - num.size(), ' ') + num + "\xE2\x86\x92" + want[i] + "\n";
    }
    EXPECT_EQ(*got, expected) << size;
  }
}

TEST_F(FileToolsTest, ReadDecodesEncodingsAndRefusesWhatIsNotText) {
  const std::string text = "价格 €5, 中文 and some ascii\n";
  dir_.WriteFile("le.txt", *textenc::Encode(text, textenc::Kind::kUTF16LEBOM));
  dir_.WriteFile("be.txt", *textenc::Encode(text, textenc::Kind::kUTF16BE));
  dir_.WriteFile("gbk.txt", *textenc::Encode(text, textenc::Kind::kGBK));
  for (const char* name : {"le.txt", "be.txt", "gbk.txt"}) {
    EXPECT_EQ(*read(name), "1\xE2\x86\x92价格 €5, 中文 and some ascii\n") << name;
  }
  // A system program serves as a real binary file; it contains NUL bytes, which is what the reader
  // reports.
  std::ifstream in("/bin/true", std::ios::binary);
  std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  dir_.WriteFile("true", binary);
  EXPECT_EQ(read("true").error().Message(), "binary file (NUL byte detected); use a binary inspection tool");

  // The second line is 2 << 20 = 2,097,152 bytes, twice the 1 MiB limit for one line. The read
  // then fails as a whole, although the first line is short.
  dir_.WriteFile("long.txt", "short\n" + std::string(2 << 20, 'x') + "\n");
  EXPECT_EQ(read("long.txt").error().Message().rfind("scan: source line exceeds the 1 MiB local safety limit: ", 0),
            0u);

  ASSERT_EQ(::mkfifo(dir_.Join("pipe").c_str(), 0600), 0);
  EXPECT_TRUE(read("pipe").error());  // returns instead of waiting for a writer

  ::mkdir(dir_.Join("sub").c_str(), 0755);
  EXPECT_EQ(read("sub").error().Message(), dir_.Join("sub") +
                                               " is a directory, not a file — use the ls tool to list it, or read a "
                                               "specific file inside it");
  // The error must answer both kinds of caller: those that look for the diagnostic code and those
  // that test for the general "does not exist" error.
  Error missing = read("nope.txt").error();
  EXPECT_EQ(As<OperationError>(missing)->diagnostic.code, "FS_NOT_FOUND");
  EXPECT_TRUE(Is(missing, kErrNotExist));
  EXPECT_NE(missing.Message().find("file does not exist"), std::string::npos);

  ReaderOptions forbid;
  // ReaderOptions expects real paths in forbid_roots, so the directory goes through realRoots
  // first.
  forbid.forbid_roots = realRoots({dir_.Join("sub")});
  dir_.WriteFile("sub/secret.txt", "s\n");
  Result<std::string> hidden = NewReadFile(forbid)->Execute(ctx_, readArgs(dir_.Join("sub/secret.txt")));
  // The file exists, but the message says it does not, so a caller is not told that something lies
  // under a forbidden root.
  EXPECT_EQ(hidden.error().Message(), "open " + dir_.Join("sub/secret.txt") + ": file does not exist");
}

TEST_F(FileToolsTest, EditNeedsAnObservationOfTheCurrentVersion) {
  dir_.WriteFile("f.txt", "alpha\nbeta\ngamma\n");
  const std::string p = dir_.Join("f.txt");
  EXPECT_EQ(edit("f.txt", "beta", "BETA").error().Message(),
            "FS_NOT_OBSERVED: file has not been observed in this agent session; read any current window of this file, "
            "then retry");
  // The window shows "alpha" alone, yet the edit of "beta" is accepted: reading any part of the
  // file observes its current version as a whole.
  ASSERT_TRUE(read("f.txt", ",\"limit\":1").ok());
  Result<std::string> first = edit("f.txt", "beta", "BETA");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, "edited " + p +
                        "\nActual replacement receipt after write:\n@@ replacement 1 of 1 (1 occurrence(s)) "
                        "@@\n-beta\n+BETA\n");
  ASSERT_TRUE(edit("f.txt", "gamma", "GAMMA").ok());  // the write committed a new observation
  EXPECT_EQ(bytes("f.txt"), "alpha\nBETA\nGAMMA\n");

  ASSERT_TRUE(read("f.txt").ok());
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  // Only the timestamps change and the bytes stay the same, yet the next edit is refused. The
  // modification time is thus part of what makes a version current.
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
  EXPECT_EQ(edit("f.txt", "alpha", "x").error().Message(),
            "FS_STALE_VERSION: file changed after it was read; the file changed after it was read; read it again, then "
            "retry");
  EXPECT_EQ(edit("missing.txt", "a", "b").error().Message().rfind("read " + dir_.Join("missing.txt") + ": ", 0), 0u);
  EXPECT_TRUE(edit("f.txt", "", "b").error().Message() == "old_string is required");
}

TEST_F(FileToolsTest, WriteBetweenReadAndPublishIsRefused) {
  dir_.WriteFile("f.txt", "one\n");
  const std::string p = dir_.Join("f.txt");
  ASSERT_TRUE(read("f.txt").ok());
  std::vector<FileWriteIntent> intents;
  // The hook runs after the edit has read the file and before it publishes. Replacing the file at
  // that moment stands for another process, so the edit has to check the version again after the
  // hook and keep the other writer's text.
  Context ctx = WithWriteIntentHook(ctx_, [&](const FileWriteIntent& intent) {
    intents.push_back(intent);
    // A false Error value means success, so this expects the other writer's replacement to go
    // through.
    EXPECT_FALSE(fileutil::AtomicWriteFile(p, "other writer\n", 0644));
    return Error();
  });
  Result<std::string> r = editor_->Execute(ctx, editArgs(p, "one", "two"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(As<OperationError>(r.error())->diagnostic.code, "FS_STALE_VERSION");
  EXPECT_EQ(bytes("f.txt"), "other writer\n");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0].route, "disk");
  EXPECT_EQ(intents[0].resolved_path, p);
  EXPECT_EQ(intents[0].encoding, "0");
  EXPECT_TRUE(intents[0].existed);
  EXPECT_EQ(intents[0].before.size(), 64u);
}

TEST_F(FileToolsTest, EditsKeepEncodingLineEndingsModeAndLinks) {
  struct Case {
    const char* name;
    std::string before;
    std::string old_text, new_text;
    std::string after;
  };
  const std::string u16 = "héllo wörld\nsecond line\n";
  // Old and new text are given in UTF-8 with plain line feeds, whatever the file holds. In the
  // crlf case "a\nb\n" matches "a\r\nb\r\n", and the replacement is written with CRLF as well.
  const Case cases[] = {
      {"utf16le bom", *textenc::Encode(u16, textenc::Kind::kUTF16LEBOM), "second", "2nd",
       *textenc::Encode("héllo wörld\n2nd line\n", textenc::Kind::kUTF16LEBOM)},
      {"utf8 bom", "\xEF\xBB\xBFone\ntwo\n", "two", "zwei", "\xEF\xBB\xBFone\nzwei\n"},
      {"crlf", "a\r\nb\r\nc\r\n", "a\nb\n", "x\ny\n", "x\r\ny\r\nc\r\n"},
      {"gbk", *textenc::Encode("价格 €5\n中文\n", textenc::Kind::kGBK), "中文", "汉字",
       *textenc::Encode("价格 €5\n汉字\n", textenc::Kind::kGBK)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the file name, so the file "gbk" is still there after the loop,
    // holding 汉字, for the failing edit below.
    dir_.WriteFile(c.name, c.before);
    ASSERT_TRUE(read(c.name).ok());
    Result<std::string> r = edit(c.name, c.old_text, c.new_text);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(bytes(c.name), c.after);
  }
  // A character GBK lacks fails the write and leaves the file as it was.
  const std::string gbk_before = bytes("gbk");
  Result<std::string> bad = edit("gbk", "汉字", "😀");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("write " + dir_.Join("gbk") + ": ", 0), 0u) << bad.error().Message();
  EXPECT_EQ(bytes("gbk"), gbk_before);

  dir_.WriteFile("run.sh", "echo a\n", 0755);
  ASSERT_EQ(::symlink(dir_.Join("run.sh").c_str(), dir_.Join("link.sh").c_str()), 0);
  ASSERT_TRUE(read("link.sh").ok());
  ASSERT_TRUE(edit("link.sh", "echo a", "echo b").ok());
  struct stat st;
  // lstat looks at the link itself, while stat below looks at its target. Together they show that
  // the edit went through the link, keeping both the link and the target's 0755 mode.
  ASSERT_EQ(::lstat(dir_.Join("link.sh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(dir_.Join("run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(bytes("run.sh"), "echo b\n");
}

TEST_F(FileToolsTest, DamagedUTF16IsNeverRewritten) {
  // The length is passed because the text contains NUL bytes, and the literal is split because a
  // hex escape would swallow a following A, B or C as another digit. The seven bytes are a byte
  // order mark, two full units and half of a third.
  const std::string odd(
      "\xFF\xFE"
      "A\x00"
      "B\x00"
      "C",
      7);
  // The unit D800 is the first half of a surrogate pair, but an ordinary B follows it, so the
  // bytes have an even length and are still not valid UTF-16.
  const std::string surrogate(
      "\xFF\xFE"
      "A\x00\x00\xD8"
      "B\x00",
      8);
  for (const std::string& before : {odd, surrogate}) {
    dir_.WriteFile("d.txt", before);
    Result<std::string> shown = read("d.txt");
    ASSERT_TRUE(shown.ok());
    EXPECT_NE(shown->find("\uFFFD"), std::string::npos);
    // The edit aims at the undamaged "A" and is refused all the same. Writing back the decoded
    // text would put U+FFFD in place of the original bytes elsewhere in the file.
    Result<std::string> r = edit("d.txt", "A", "Z");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("not valid UTF-16"), std::string::npos) << r.error().Message();
    EXPECT_EQ(bytes("d.txt"), before);
  }
}

TEST_F(FileToolsTest, WriteFile) {
  const std::string p = dir_.Join("a/b/c/new.txt");
  // A path that does not exist needs no read first, and its missing parent directories are made on
  // the way.
  Result<std::string> created = writer_->Execute(ctx_, writeArgs(p, "hello\n"));
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(*created, "wrote 6 bytes to " + p);
  EXPECT_EQ(bytes("a/b/c/new.txt"), "hello\n");

  // Identical content: nothing written, the modification time kept.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
  // The utimes call changed the file's version, so it is read again for the store to hold the one
  // with the new time. The time 1000 lies far in the past, so a rewrite would be plain to see.
  ASSERT_TRUE(reader_->Execute(ctx_, readArgs(p)).ok());
  EXPECT_EQ(*writer_->Execute(ctx_, writeArgs(p, "hello\n")),
            p + " already contains the exact content; no changes made");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000);

  // Relative paths resolve in the work directory; an unread file is refused.
  dir_.WriteFile("old.txt", "x");
  EXPECT_EQ(As<OperationError>(writer_->Execute(ctx_, writeArgs("old.txt", "y")).error())->diagnostic.code,
            "FS_NOT_OBSERVED");
  EXPECT_TRUE(writer_->Execute(Background(), writeArgs("old.txt", "y")).ok());  // no store: no rule

  // Observed present, then removed by someone else: not recreated blindly.
  ASSERT_TRUE(reader_->Execute(ctx_, readArgs(dir_.Join("old.txt"))).ok());
  ASSERT_EQ(::unlink(dir_.Join("old.txt").c_str()), 0);
  EXPECT_EQ(As<OperationError>(writer_->Execute(ctx_, writeArgs("old.txt", "z")).error())->diagnostic.code,
            "FS_STALE_VERSION");

  // A UTF-16 file stays UTF-16; the count is of the UTF-8 content.
  dir_.WriteFile("u16.txt", *textenc::Encode("hé\n", textenc::Kind::kUTF16LEBOM));
  ASSERT_TRUE(read("u16.txt").ok());
  // "ü" takes two bytes in UTF-8 and the line feed one, hence 3, although the file on disk holds a
  // byte order mark and two 2-byte units, 6 bytes in all.
  EXPECT_EQ(*writer_->Execute(ctx_, writeArgs(dir_.Join("u16.txt"), "ü\n")),
            "wrote 3 bytes to " + dir_.Join("u16.txt"));
  EXPECT_EQ(bytes("u16.txt"), *textenc::Encode("ü\n", textenc::Kind::kUTF16LEBOM));

  // Content with a secret placeholder is refused outright instead of being written to the file as
  // it stands.
  EXPECT_EQ(
      writer_->Execute(ctx_, writeArgs(p, "token [secret:abc]")).error().Message().rfind("secret.placeholder: ", 0),
      0u);
  EXPECT_EQ(writer_->Execute(ctx_, "{\"content\":\"x\"}").error().Message(), "path is required");
}

// A new file gets its name only once its write intent is recorded (its
// bytes may go to disk meanwhile, under no name): while the intent is
// recorded nothing of it is in its directory, and a refused intent leaves
// nothing, neither the file nor a directory made for it.
TEST_F(FileToolsTest, NewFileIsNamedOnlyOnceItsIntentIsRecorded) {
  // The content comes to about 349 KB, with a two-byte character, a tab and quotes in each line,
  // so that JSON decoding and writing handle more than one small block of plain text.
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + " \xC3\xA9\t\"q\"\n";
  // The error_code overload makes a directory that does not exist yet give an empty list instead
  // of an exception, which the made/deeper case needs. Sorting makes the lists comparable, as
  // directory order is unspecified.
  const auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const std::string rel : {"new.txt", "sub/new.txt", "made/deeper/new.txt"}) {
    SCOPED_TRACE(rel);
    std::filesystem::create_directories(dir_.Join("sub"));
    const std::string p = dir_.Join(rel);
    const std::string parent = std::string(Dir(p));
    const std::vector<std::string> before = names(parent);
    // The refused pass runs first and must leave the directory as it was, so the listing taken
    // before the loop serves the recorded pass as well.
    for (const bool refuse : {true, false}) {
      SCOPED_TRACE(refuse ? "refused" : "recorded");
      int intents = 0;
      Context ctx = WithWriteIntentHook(ctx_, [&](const FileWriteIntent& intent) {
        ++intents;
        EXPECT_FALSE(intent.existed);
        // Checked from inside the hook, the one moment when the bytes may already be on disk while
        // the name must not be.
        EXPECT_EQ(names(parent), before);
        return refuse ? Error::New("intent refused") : Error();
      });
      Result<std::string> r = writer_->Execute(ctx, writeArgs(p, content));
      EXPECT_EQ(intents, 1);
      if (refuse) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Message(), "intent refused");
        EXPECT_EQ(names(parent), before);
      } else {
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(bytes(rel), content);
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        std::vector<std::string> want = before;
        want.push_back("new.txt");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names(parent), want);
      }
    }
  }
}

TEST_F(FileToolsTest, WriteFileLosesTheRaceToAConcurrentCreator) {
  const std::string p = dir_.Join("race.txt");
  bool created = false;
  // Another file appears under the same name during the tool's first write call, after it found
  // the path free and before it publishes. The flag keeps this to a single time. A publish that
  // simply replaced the target would destroy the other file.
  fileutil::internal::Hooks().write = [&](int fd, const void* buf, size_t n) -> ssize_t {
    if (!created) {
      created = true;
      std::ofstream(p) << "theirs";
    }
    return ::write(fd, buf, n);
  };
  Result<std::string> r = writer_->Execute(ctx_, writeArgs(p, "mine"));
  // The hooks are global to the process, so they are reset before any check can end the test and
  // leave them in place for later ones.
  fileutil::internal::ResetHooks();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(As<OperationError>(r.error())->diagnostic.code, "FS_ALREADY_EXISTS");
  EXPECT_EQ(bytes("race.txt"), "theirs");
}

TEST_F(FileToolsTest, PreviewsShowTheChangeAndTouchNothing) {
  auto preview = [&](const ToolPtr& tool, const std::string& args) {
    return Ability<Previewer>(tool)->Preview(ctx_, args);
  };
  // A missing file is created: every line is added, nothing is written.
  Result<diff::Change> create = preview(writer_, writeArgs(dir_.Join("new.txt"), "a\nb\n"));
  ASSERT_TRUE(create.ok()) << create.error().Message();
  EXPECT_EQ(create->kind, "create");
  EXPECT_EQ(create->old_text, "");
  EXPECT_EQ(create->added, 2);
  EXPECT_EQ(create->removed, 0);
  EXPECT_EQ(create->hunks, 1);
  EXPECT_NE(create->diff.find("+++ b/" + dir_.Join("new.txt")), std::string::npos) << create->diff;
  EXPECT_EQ(::access(dir_.Join("new.txt").c_str(), F_OK), -1);

  dir_.WriteFile("f.txt", "one\ntwo\nthree\ntwo\n");
  // Equal content still counts as a "modify", but with an empty diff and no changed lines.
  Result<diff::Change> same = preview(writer_, writeArgs(dir_.Join("f.txt"), "one\ntwo\nthree\ntwo\n"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->kind, "modify");
  EXPECT_EQ(same->diff, "");
  EXPECT_EQ(same->added + same->removed, 0);

  // The target of a write is the preview's file, kind and old text, and an
  // argument the preview refuses is refused the same way.
  for (const std::string& name : {std::string("new.txt"), std::string("f.txt")}) {
    const std::string args = writeArgs(dir_.Join(name), "x\n");
    Result<diff::Change> whole = preview(writer_, args);
    Result<diff::Change> target = Ability<Previewer>(writer_)->PreviewTarget(ctx_, args);
    ASSERT_TRUE(whole.ok() && target.ok()) << name;
    EXPECT_EQ(target->path, whole->path);
    EXPECT_EQ(target->kind, whole->kind);
    EXPECT_EQ(target->old_text, whole->old_text);
  }
  // The five cases are content of the wrong type, a missing path, an empty path, an array in place
  // of an object, and JSON that breaks off. Both calls must give the same message for each, so a
  // shortcut in one cannot accept more than the other.
  for (const std::string& args :
       {std::string("{\"path\":") + q(dir_.Join("f.txt")) + ",\"content\":7}", std::string("{\"content\":\"x\"}"),
        std::string("{\"path\":\"\"}"), std::string("[1]"), std::string("{\"path\":")}) {
    Result<diff::Change> whole = preview(writer_, args);
    Result<diff::Change> target = Ability<Previewer>(writer_)->PreviewTarget(ctx_, args);
    ASSERT_FALSE(whole.ok()) << args;
    ASSERT_FALSE(target.ok()) << args;
    EXPECT_EQ(target.error().Message(), whole.error().Message()) << args;
  }

  // What a call shows of a new file past the diff's window is the preview's
  // diff and counts, however its line breaks are written; a NUL byte or a
  // file that exists gets the whole preview.
  auto args_with = [&](const std::string& name, const std::string& content_json) {
    return "{\"content\":" + content_json + ",\"path\":" + q(dir_.Join(name)) + "}";
  };
  std::string lines_json = "\"";
  for (int i = 0; i < 2100; ++i) lines_json += i % 3 == 0 ? "a\\\\n\\n" : i % 3 == 1 ? "\\u00e9\\u000a" : "\\\"\\u000A";
  for (const std::string& content :
       {lines_json + "\"", lines_json + "tail\"", lines_json + "\\u0000\"", std::string("\"one\\n\"")}) {
    // The first name does not exist and the second does, so each content is tried both as a new
    // file and as an overwrite.
    for (const std::string& name : {std::string("counted.txt"), std::string("f.txt")}) {
      const std::string args = args_with(name, content);
      Result<diff::Change> whole = preview(writer_, args);
      Result<diff::Change> shown = Ability<Previewer>(writer_)->PreviewDiff(ctx_, args);
      ASSERT_TRUE(whole.ok() && shown.ok()) << args.substr(0, 60);
      EXPECT_EQ(shown->diff, whole->diff) << content.substr(0, 40);
      EXPECT_EQ(shown->added, whole->added) << content.substr(0, 40);
      EXPECT_EQ(shown->removed, whole->removed);
      EXPECT_EQ(shown->binary, whole->binary);
      EXPECT_EQ(shown->kind, whole->kind);
      EXPECT_EQ(shown->path, whole->path);
    }
  }
  EXPECT_EQ(::access(dir_.Join("counted.txt").c_str(), F_OK), -1);

  // Not unique: the same error as Execute gives, and no preview for the call.
  Result<diff::Change> ambiguous = preview(editor_, editArgs(dir_.Join("f.txt"), "two", "2"));
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().Message(),
            oldStringNotUniqueError(dir_.Join("f.txt"), "two", "one\ntwo\nthree\ntwo\n", 2, false).Message());
  // PreviewChange gives no value where Preview gives an error, so a caller that uses it cannot
  // learn the reason.
  EXPECT_FALSE(PreviewChange(ctx_, editor_, editArgs(dir_.Join("f.txt"), "two", "2")).has_value());

  Result<diff::Change> one = preview(editor_, editArgs(dir_.Join("f.txt"), "three", "3"));
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(one->new_text, "one\ntwo\n3\ntwo\n");

  // multi_edit: one diff of the combined effect against the current text.
  const std::string multi = "{\"path\":" + q(dir_.Join("f.txt")) +
                            ",\"edits\":[{\"old_string\":\"one\",\"new_string\":\"1\"},"
                            "{\"old_string\":\"two\",\"new_string\":\"2\",\"replace_all\":true}]}";
  // "one" changes once and "two" on both of its lines, so three lines are removed and three added.
  // The edits are applied in memory and compared with the file once, not shown as a diff per step.
  Result<diff::Change> all = preview(multi_, multi);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->kind, "modify");
  EXPECT_EQ(all->old_text, "one\ntwo\nthree\ntwo\n");
  EXPECT_EQ(all->new_text, "1\n2\nthree\n2\n");
  EXPECT_EQ(all->added, 3);
  EXPECT_EQ(all->removed, 3);
  std::optional<diff::Change> through = PreviewChange(ctx_, multi_, multi);
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->diff, all->diff);
  Result<diff::Change> bad_step = preview(
      multi_, "{\"path\":" + q(dir_.Join("f.txt")) + ",\"edits\":[{\"old_string\":\"\",\"new_string\":\"x\"}]}");
  ASSERT_FALSE(bad_step.ok());
  EXPECT_EQ(bad_step.error().Message(), "edit 1: old_string is required");

  // Outside the roots: the confinement error.
  testing::TempDir outside;
  Result<diff::Change> far = preview(writer_, writeArgs(outside.Join("x.txt"), "x"));
  ASSERT_FALSE(far.ok());
  // The expected text comes from confine itself with the same roots, so the preview must report
  // exactly what the confinement check reports.
  EXPECT_EQ(far.error().Message(), confine(WriteRoots{{dir_.path()}, true}, outside.Join("x.txt")).Message());

  // Nothing was written, observed or left locked: the file is unchanged and
  // an edit still needs a read first.
  EXPECT_EQ(bytes("f.txt"), "one\ntwo\nthree\ntwo\n");
  EXPECT_EQ(store_->Get(fileops::DiskTarget(dir_.Join("f.txt"), nullptr)).kind, fileops::ObservationKind::kNone);
  // If a preview had kept the path's mutation lock, this call would wait and the test would hang
  // here instead of failing.
  std::function<void()> unlock = lockMutationPath(dir_.Join("f.txt"));
  unlock();
  Result<std::string> unread = edit("f.txt", "three", "3");
  EXPECT_FALSE(unread.ok());
}

TEST_F(FileToolsTest, MultiEdit) {
  dir_.WriteFile("m.txt", "a\nb\nc\n");
  const std::string p = dir_.Join("m.txt");
  ASSERT_TRUE(read("m.txt").ok());
  const std::string failing = "{\"path\":" + q(p) +
                              ",\"edits\":[{\"old_string\":\"a\",\"new_string\":\"A\"},{\"old_string\":\"b\",\"new_"
                              "string\":\"B\"},{\"old_string\":\"zzz\",\"new_string\":\"Z\"}]}";
  // The first two edits match and the third does not. The batch is worked out before anything is
  // written, so the file keeps "a" and "b" as well, and the error names the failing edit counting
  // from 1.
  Result<std::string> r = multi_->Execute(ctx_, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("edit 3: WRITE_EVIDENCE_STALE: old_string not found in " + p, 0), 0u)
      << r.error().Message();
  EXPECT_EQ(bytes("m.txt"), "a\nb\nc\n");

  dir_.WriteFile("r.txt", "x x x x x\nend\n");
  ASSERT_TRUE(read("r.txt").ok());
  const std::string ok = "{\"path\":" + q(dir_.Join("r.txt")) +
                         ",\"edits\":[{\"old_string\":\"x\",\"new_string\":\"y\",\"replace_all\":true},{\"old_"
                         "string\":\"end\",\"new_string\":\"fin\"}]}";
  // The first edit replaces five x and the second one "end", which makes 6 replacements from 2
  // edits.
  Result<std::string> done = multi_->Execute(ctx_, ok);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(done->rfind("multi_edit " + dir_.Join("r.txt") + ": 2 edits applied (6 total replacements)\n", 0), 0u);
  EXPECT_EQ(bytes("r.txt"), "y y y y y\nfin\n");
  EXPECT_EQ(multi_->Execute(ctx_, "{\"path\":" + q(p) + ",\"edits\":[]}").error().Message(), "edits must not be empty");
}

TEST_F(FileToolsTest, WritesStayInsideTheRootsAndOutOfStateData) {
  testing::TempDir outside, state;
  // By its spelling the path lies inside the root, but the link leads out of it. The check has to
  // resolve links, or the write would land in the other directory.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir_.Join("out").c_str()), 0);
  const std::string p = dir_.Join("out/new.txt");
  EXPECT_EQ(writer_->Execute(ctx_, writeArgs(p, "x")).error().Message(),
            "path \"" + p + "\" is outside the writable roots (writes are confined to " + dir_.path() +
                "); write inside the workspace or a configured allow_write root, or widen [sandbox] workspace_root / "
                "allow_write in tarnwick.toml");
  // These options name no roots, and the last write below succeeds with them, so it is the guard
  // alone that refuses here. It covers certain places in the state directory and not the whole of
  // it.
  WriterOptions w;
  w.guard = NewSessionDataGuard(state.path(), {});
  ToolPtr guarded = NewWriteFile(w);
  const std::string s = state.Join("Sessions/x");
  EXPECT_EQ(guarded->Execute(ctx_, writeArgs(s, "x"))
                .error()
                .Message()
                .rfind("path \"" + s + "\" is inside Tarnwick's own session/state data (", 0),
            0u);
  EXPECT_TRUE(guarded->Execute(ctx_, writeArgs(state.Join("desktop-data/notes.txt"), "x")).ok());
}

// One read serves eight parallel edits. They have to take turns on the path, with the version each
// one commits accepted by the next; otherwise some would be refused as stale or overwrite
// another's line.
TEST_F(FileToolsTest, ConcurrentEditsOfOneFileAllLand) {
  std::string content;
  for (int i = 0; i < 8; ++i) content += "token" + std::to_string(i) + "\n";
  dir_.WriteFile("c.txt", content);
  ASSERT_TRUE(read("c.txt").ok());
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each thread assigns its own element
  // and nothing is reallocated. A slot that was not filled would still hold an error and fail the
  // check.
  std::vector<Result<std::string>> results(8, Error::New("not run"));
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back(
        [&, i] { results[i] = edit("c.txt", "token" + std::to_string(i) + "\n", "TOKEN" + std::to_string(i) + "\n"); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().Message();
  std::string want;
  for (int i = 0; i < 8; ++i) want += "TOKEN" + std::to_string(i) + "\n";
  EXPECT_EQ(bytes("c.txt"), want);
}

// Keeps text in memory by path. A path without a buffer gives nullopt, which lets the tools go on
// to the disk, while a write is accepted for any path and creates its buffer. The cast is needed
// because the interface is const; the object itself is not.
class bufferOverlay : public FileOverlay {
 public:
  std::map<std::string, std::string> buffers;
  std::optional<std::string> ReadTextFile(const Context&, std::string_view path) const override {
    auto it = buffers.find(std::string(path));
    if (it == buffers.end()) return std::nullopt;
    return it->second;
  }
  WriteOutcome WriteTextFile(const Context&, std::string_view path, std::string_view text) const override {
    const_cast<bufferOverlay*>(this)->buffers[std::string(path)] = std::string(text);
    return {true, Error()};
  }
};

TEST_F(FileToolsTest, OverlayServesUTF8ButNotUTF16Files) {
  auto overlay = std::make_shared<bufferOverlay>();
  dir_.WriteFile("u8.txt", "disk\n");
  dir_.WriteFile("u16.txt", *textenc::Encode("disk\n", textenc::Kind::kUTF16LEBOM));
  // Buffer and disk hold different text for both files, so the result of an edit shows which of
  // the two it worked on.
  overlay->buffers[dir_.Join("u8.txt")] = "buffer\n";
  overlay->buffers[dir_.Join("u16.txt")] = "buffer\n";
  WriterOptions w;
  w.overlay = overlay;
  ReaderOptions r;
  r.overlay = overlay;
  ToolPtr reader = NewReadFile(r), editor = NewEditFile(w);
  Result<ReadResult> seen = Ability<ReadExecutor>(reader)->ExecuteRead(ctx_, readArgs(dir_.Join("u8.txt")));
  EXPECT_EQ(seen->text,
            "1\xE2\x86\x92"
            "buffer\n");
  EXPECT_EQ(seen->envelope.source.kind, "overlay");
  // The old text "buffer" is found in the overlay and not on the disk, so the edit has to read
  // from the overlay, and its result goes back there.
  ASSERT_TRUE(editor->Execute(ctx_, editArgs(dir_.Join("u8.txt"), "buffer", "edited")).ok());
  EXPECT_EQ(overlay->buffers[dir_.Join("u8.txt")], "edited\n");
  EXPECT_EQ(bytes("u8.txt"), "disk\n");

  // A new file offered to the overlay lives only in its buffer.
  std::vector<std::string> receipts;
  w.receipt = [&](std::string_view path, bool existed, std::string_view) {
    receipts.push_back(std::string(path) + (existed ? " existed" : " new"));
  };
  // The tool is built after the receipt is set, because it takes the options by value; the editor
  // made earlier does not have the hook.
  ToolPtr writer = NewWriteFile(w);
  const std::string fresh = dir_.Join("fresh.txt");
  EXPECT_EQ(*writer->Execute(ctx_, writeArgs(fresh, "new\n")), "wrote 4 bytes to " + fresh);
  EXPECT_EQ(overlay->buffers[fresh], "new\n");
  EXPECT_NE(::access(fresh.c_str(), F_OK), 0);
  EXPECT_EQ(receipts, std::vector<std::string>{fresh + " new"});

  // The fixture's reader has no overlay and observes the disk version in the shared store. The
  // editor then finds "disk", a word the buffer lacks, so for this file it passed the overlay by
  // for both reading and writing.
  ASSERT_TRUE(reader_->Execute(ctx_, readArgs(dir_.Join("u16.txt"))).ok());
  ASSERT_TRUE(editor->Execute(ctx_, editArgs(dir_.Join("u16.txt"), "disk", "edited")).ok());
  EXPECT_EQ(bytes("u16.txt"), *textenc::Encode("edited\n", textenc::Kind::kUTF16LEBOM));
}

}  // namespace
}  // namespace tw::tool::builtin

namespace tw::tool::builtin {
namespace {

// A file whose name is not UTF-8: the listing and search tools show the name
// escaped, and the file tools read and edit it by that name.
TEST_F(FileToolsTest, ANameThatIsNotUTF8IsShownEscapedAndTakenBack) {
  dir_.WriteFile("caf\xe9.txt", "hello\n");
  SearchOptions o;
  o.work_dir = dir_.path();
  // Here the backslash, the x and the two digits are four ordinary characters, standing for the
  // single byte E9 in the real name.
  const std::string shown = "caf\\xe9.txt";
  for (const auto& [tool, args, want] :
       std::vector<std::tuple<ToolPtr, std::string, std::string>>{{NewLs(o), "{}", shown + "\t6\n"},
                                                                  {NewGlob(o), R"({"pattern":"*.txt"})", shown},
                                                                  {NewGrep(o), R"({"pattern":"hello"})", shown}}) {
    Result<std::string> r = tool->Execute(ctx_, args);
    ASSERT_TRUE(r.ok()) << tool->Name() << ": " << r.error().Message();
    // The raw byte E9 would make the output invalid UTF-8, so this fails if a tool prints the name
    // unescaped.
    EXPECT_TRUE(ValidUTF8(*r)) << tool->Name();
    EXPECT_NE(r->find(want), std::string::npos) << tool->Name() << ": " << *r;
  }
  Result<std::string> got = read(shown);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_NE(got->find("hello"), std::string::npos) << *got;
  ASSERT_TRUE(edit(shown, "hello", "bye").ok());
  // The edit was given the escaped spelling, yet the file with the raw byte in its name has
  // changed.
  EXPECT_EQ(bytes("caf\xe9.txt"), "bye\n");
  // A name that exists as written is that file, escapes or not.
  dir_.WriteFile(shown, "literal\n");
  // Two files now fit this spelling, and the one with exactly this name wins; resolving the escape
  // first would have returned "bye".
  Result<std::string> literal = read(shown);
  ASSERT_TRUE(literal.ok());
  EXPECT_NE(literal->find("literal"), std::string::npos) << *literal;
}

}  // namespace
}  // namespace tw::tool::builtin

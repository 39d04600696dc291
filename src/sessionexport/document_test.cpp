/*
 * Tests session export end to end and its text helpers on their own. The fixture runs a real
 * session service over a temporary directory; a test stores a session there, captures a snapshot,
 * builds into a directory below the same root and then reads back the files or the error. Sessions
 * are flushed and closed before the snapshot is taken, and the capture time is pinned so that
 * output can be compared byte for byte. The fence, block-splitting and notice tests at the end
 * need no service and call the functions directly.
 */
#include "sessionexport/document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "session/commit.h"
#include "session/manifest.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "sessioncontent/store.h"
#include "testing/temp_home.h"

namespace tw::sessionexport {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, so a missing output or golden file shows up as a mismatch against the expected
// text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The storage generation is drawn afresh for every store; golden files
// carry a placeholder for it.
std::string stable(std::string text, const std::string& generation) {
  // An empty generation would match at every position and the loop would never end, so the empty
  // check leaves the text unchanged.
  for (size_t at = text.find(generation); !generation.empty() && at != std::string::npos;
       at = text.find(generation, at)) {
    text.replace(at, generation.size(), "<generation>");
  }
  return text;
}

// Golden paths are relative, so the test must run from the directory that holds testdata.
void checkGolden(const std::string& name, const std::string& text) {
  const std::string path = "testdata/" + name;
  // With TW_UPDATE_GOLDEN set, the file is rewritten first and the comparison below then reads
  // what was just written. The temporary stream is flushed and closed at the end of this
  // statement, before readFile opens the path.
  if (std::getenv("TW_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(text, readFile(path)) << path;
}

// Owns the storage root and the service for one test. Sessions are addressed as "local" plus an id
// throughout, matching the name the service is created with in SetUp.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service =
        session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root_.path()));
    ASSERT_TRUE(service.ok()) << service.error().Message();
    service_ = *service;
  }
  void TearDown() override { ASSERT_FALSE(service_->Shutdown(Background())); }

  // A session holding the messages (stored JSON objects), closed.
  void makeSession(const std::string& id, const std::vector<std::string>& messages) {
    std::vector<session::Event> events;
    for (const std::string& m : messages) {
      // The message is spliced in as text, so each string must already be one valid JSON object;
      // the payload becomes {"message":{...}}.
      session::Event e;
      e.kind = "message/complete";
      e.payload = json::RawMessage(R"({"message":)" + m + "}");
      events.push_back(std::move(e));
    }
    makeSessionOf(id, std::move(events));
  }
  // Creates the session, appends the events as one batch, then flushes and closes it. The ASSERT
  // macros return from the function, which is why this helper is void and hands nothing back.
  void makeSessionOf(const std::string& id, std::vector<session::Event> events) {
    session::CreateOptions o;
    o.session_id = id;
    o.cwd = root_.path();
    auto rt = service_->Create(Background(), o);
    ASSERT_TRUE(rt.ok()) << rt.error().Message();
    // With no events the append is skipped, which gives a session that exists but has nothing to
    // export.
    if (!events.empty()) {
      session::Batch b;
      b.operation_id = "op-" + id;
      b.events = std::move(events);
      auto appended = (*rt)->Session()->Append(Background(), b);
      ASSERT_TRUE(appended.ok()) << appended.error().Message();
    }
    ASSERT_FALSE((*rt)->Session()->Flush(Background()).error);
    ASSERT_FALSE(service_->Close(Background(), "local", id));
  }
  // Stores bytes in the session's content store; returns the reference's JSON.
  std::string put(const std::string& id, const std::string& bytes, const std::string& media) {
    // The store is reached through the session's directory under the root. The returned JSON is
    // the content reference that imageInput places in a message.
    auto ref =
        session::contentStoreForSessionDir(JoinPath(root_.path(), id)).PutBytes(Background(), bytes, {media, ""});
    EXPECT_TRUE(ref.ok());
    return json::Marshal(*ref).value();
  }
  session::ExportSnapshot snapshot(const std::string& id) {
    auto snap = service_->Query()->CaptureExportSnapshot(Background(), "local", id);
    EXPECT_TRUE(snap.ok()) << snap.error().Message();
    // ASSERT cannot be used in a function that returns a value, so a failed capture is recorded by
    // the EXPECT above and an empty snapshot is returned instead of dereferencing the error.
    session::ExportSnapshot s = snap.ok() ? *snap : session::ExportSnapshot{};
    // The real capture time would differ on every run and break the golden files. The quarter
    // second is deliberate in effect: the Markdown head shows 02:00:00Z while the JSON keeps
    // 02:00:00.25Z.
    s.captured_at.value = ParseRFC3339("2026-03-01T02:00:00.25Z").value();
    return s;
  }
  std::string outDir(const std::string& name) { return JoinPath(root_.path(), "out", name); }

  // Declared before service_, so it is destroyed after it and the directory outlives the service
  // that stores into it.
  tw::testing::TempDir root_;
  std::shared_ptr<session::Service> service_;
};

// content_ref is inserted unquoted because it is already a JSON object; name goes between quotes,
// so the caller must escape it for JSON.
std::string imageInput(const std::string& content_ref, const std::string& name) {
  return R"({"kind":"attachment","attachment":{"v":1,"content":)" + content_ref + R"(,"width":2,"height":2,"name":")" +
         name + R"("}})";
}

TEST_F(ExportTest, GoldenExportOfAStoreWithImagesAndTools) {
  makeSession("s0", {});
  // The reference has to exist before the messages of s1 can be written, so the bytes are stored
  // through s0 first. Only the eight-byte PNG signature is real; forty filler bytes follow, so
  // nothing here relies on the image being decodable.
  const std::string png = put("s0", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p'), "image/png");
  // The messages cover the pairing of calls and results: call-1 has a result, call-2 an empty one,
  // a third call has an empty id, call-3 never gets a result, and the result for "orphan" has no
  // call and is marked failed. The user turn names the same attachment twice and adds an image by
  // URL.
  makeSession(
      "s1",
      {
          R"({"role":"user","id":"m1","content":"Look at these <two> & compare","raw_content":"  Look at these <two> & compare  ","image_inputs":[)" +
              imageInput(png, "dir/shot.png") + "," + imageInput(png, "dir/shot.png") +
              R"(,{"kind":"url","url":"https://example.com/a.png"}]})",
          R"({"role":"assistant","id":"m2","content":"I will read it.","reasoning_content":"Need the file.","reasoning_state":"complete","createdAt":1767225600000,"tool_calls":[)"
          R"({"id":"call-1","name":"read_file","arguments":"{\"path\":\"a.txt\"}","resolved_read_only":true},)"
          R"({"id":"call-2","name":"bash","arguments":"{\"command\":\"true\"}"},)"
          R"({"id":"","name":"ls","arguments":"{}"}]})",
          R"({"role":"tool","id":"m3","tool_call_id":"call-1","name":"read_file","content":"hello\n````` five\n"})",
          R"({"role":"tool","id":"m4","tool_call_id":"call-2","name":"bash","content":""})",
          R"({"role":"tool","id":"m5","tool_call_id":"orphan","name":"grep","content":"boom","tool_run_state":"failed"})",
          R"({"role":"assistant","id":"m6","content":"","tool_calls":[{"id":"call-3","name":"glob","arguments":"{}"}]})",
          R"({"role":"assistant","id":"m7","content":"All done."})",
      });
  const session::ExportSnapshot snap = snapshot("s1");
  std::vector<int64_t> progress;
  auto doc = Build(Background(), *service_->Query(), outDir("golden"), snap,
                   [&](int64_t records) { progress.push_back(records); });
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(doc->directory, outDir("golden"));
  ASSERT_FALSE(progress.empty());
  // One callback per item is required, and the last count must equal the total, so progress
  // neither skips items nor runs past them.
  ASSERT_EQ(progress.size(), static_cast<size_t>(doc->records));
  EXPECT_EQ(progress.back(), doc->records);

  const std::string gen = snap.storage_generation;
  // The unmodified text is kept beside the golden check because the second build below is compared
  // with it byte for byte.
  const std::string markdown = readFile(JoinPath(outDir("golden"), "markdown"));
  checkGolden("golden.markdown", stable(markdown, gen));
  checkGolden("golden.blocks", stable(readFile(JoinPath(outDir("golden"), "blocks")), gen));
  const std::string document = readFile(JoinPath(outDir("golden"), "json"));
  checkGolden("golden.json", stable(document, gen));

  // What the golden files show, spelled out.
  EXPECT_EQ(markdown.rfind("# Tarnwick session\n\nSnapshot: 2026-03-01T02:00:00Z · sequence ", 0), 0u);
  auto parsed = json::Value::Parse(document);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  auto items = parsed->Find("items");
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(static_cast<int64_t>(items->size()), doc->records);
  int results_of_call_1 = 0;
  for (size_t i = 0; i < items->size(); ++i) {
    const json::Value item = items->At(i);
    // Neighbouring keys are compared strictly, so a repeated key fails as well as a misplaced one.
    for (size_t k = 1; k < item.size(); ++k) EXPECT_LT(item.KeyAt(k - 1), item.KeyAt(k)) << "keys in byte order";
    // The word "five" occurs only in the result of call-1. A count of one therefore shows that the
    // result was written with its call and not a second time as an item of its own.
    if (item.Find("output") && item.Find("output")->AsString().find("five") != std::string_view::npos) {
      ++results_of_call_1;
      EXPECT_EQ(item.Find("id")->AsString(), "call-1") << "a result is written inside its call's item";
    }
  }
  EXPECT_EQ(results_of_call_1, 1);
  EXPECT_NE(markdown.find("Output: 无输出 / No output"), std::string::npos);
  EXPECT_NE(markdown.find("``````\nhello\n````` five\n"), std::string::npos) << "five backticks are fenced with six";
  // The raw document is searched, not the stabilised one, whose "<generation>" placeholder would
  // itself contain the character. The user text holds "<two>", so the check has something to
  // catch.
  EXPECT_EQ(document.find('<'), std::string::npos) << "< > & are escaped in JSON strings";

  // The same attachment used twice is staged once.
  size_t staged = 0;
  for (const auto& e : fs::directory_iterator(JoinPath(outDir("golden"), "attachments"))) {
    ++staged;
    struct stat st{};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode carries beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(staged, 1u);

  // A second build into the same directory gives the same bytes.
  auto again = Build(Background(), *service_->Query(), outDir("golden"), snap);
  // The directory still holds the first build's files and staged attachment, so leftovers must
  // neither be appended to nor change the result.
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(readFile(JoinPath(outDir("golden"), "markdown")), markdown);
  EXPECT_EQ(readFile(JoinPath(outDir("golden"), "json")), document);
}

TEST_F(ExportTest, AnEmptySessionHasTheHeadOnly) {
  makeSession("s1", {});
  session::ExportSnapshot snap = snapshot("s1");
  // Carriage return and line feed each become one space in the heading, giving "Plan  for today"
  // with two spaces, while the JSON title keeps both characters as escapes.
  snap.title = "Plan\r\nfor today";
  auto doc = Build(Background(), *service_->Query(), outDir("empty"), snap);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(doc->records, 0);
  const std::string head = "# Plan  for today\n\nSnapshot: 2026-03-01T02:00:00Z · sequence " +
                           std::to_string(snap.snapshot_sequence) + "\n\n";
  EXPECT_EQ(readFile(JoinPath(outDir("empty"), "markdown")), head);
  // The head is itself one markdown block, so even an empty session has one line in "blocks"
  // although its record count is zero.
  EXPECT_EQ(readFile(JoinPath(outDir("empty"), "blocks")), json::Marshal(Block{"markdown", head, ""}).value() + "\n");
  const std::string document = readFile(JoinPath(outDir("empty"), "json"));
  EXPECT_NE(document.find(R"("title":"Plan\r\nfor today","items":[]})"), std::string::npos) << document;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check that does not scan the document.
  EXPECT_EQ(document.rfind(R"({"exportMetadata":{"complete":true,"mcpAttributionScope":"persisted display notices; )"
                           R"(older unrecorded observations are unavailable","schemaVersion":1,"snapshot":{"session":)",
                           0),
            0u)
      << document;
  EXPECT_NE(document.find(R"("exportedAt":"2026-03-01T02:00:00.25Z","mcpList":{"diskCache":0,"networkCalls":0,)"
                          R"("remote":0,"sharedHost":0})"),
            std::string::npos)
      << document;
  EXPECT_EQ(document.back(), '\n');
  struct stat st{};
  ASSERT_EQ(::stat(outDir("empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(JoinPath(outDir("empty"), "json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The notice's detail is JSON held inside a string. Its source "remote" raises the remote count to
// 1 and "network_call":true raises networkCalls to 1, while the other two counters stay at zero.
TEST_F(ExportTest, AnMCPToolListNoticeCountsItsSource) {
  session::Event user;
  user.kind = "message/complete";
  user.payload = json::RawMessage(R"({"message":{"role":"user","id":"m1","content":"hi"}})");
  session::Event notice;
  notice.kind = "diagnostic";
  notice.optional = true;
  notice.payload = json::RawMessage(
      R"({"displayRecord":{"code":"mcp_tools_list","content":"MCP tools listed","detail":"{\"source\":\"remote\",\"network_call\":true}",)"
      R"("id":"n1","level":"info","role":"notice"},"type":"display-notice-v1"})");
  makeSessionOf("s1", {user, notice});
  auto doc = Build(Background(), *service_->Query(), outDir("mcp"), snapshot("s1"));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const std::string document = readFile(JoinPath(outDir("mcp"), "json"));
  EXPECT_NE(document.find(R"("mcpList":{"diskCache":0,"networkCalls":1,"remote":1,"sharedHost":0})"), std::string::npos)
      << document;
  EXPECT_NE(document.find(R"("code":"mcp_tools_list")"), std::string::npos) << document;
  const std::string markdown = readFile(JoinPath(outDir("mcp"), "markdown"));
  EXPECT_NE(markdown.find("## notice\n\nMCP tools listed\n\nDetails\n```\n{\"source\""), std::string::npos) << markdown;
}

// An image known only by a provider file id has no bytes to export, so the build fails and names
// the id instead of leaving the image out.
TEST_F(ExportTest, ImagesWithoutAPortableOriginalEndTheExport) {
  makeSession("s1", {R"({"role":"user","id":"m1","content":"see","image_inputs":[{"kind":"files","filesId":"f-1"}]})"});
  auto doc = Build(Background(), *service_->Query(), outDir("files"), snapshot("s1"));
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Message(), "session export: provider file image \"f-1\" has no portable original");
}

TEST_F(ExportTest, AForgedAttachmentDigestNamesNoFile) {
  // An imported session can carry any text where the content digest
  // belongs; it must never name a file outside "attachments".
  const std::string forged = R"({"digest":"../../escaped","bytes":5,"mediaType":"image/png"})";
  // After C++ and JSON unescaping the name is a/b\shot.png. The expected error shows only
  // "shot.png", so both kinds of slash count as separators when the name is shortened.
  makeSession("s1", {R"({"role":"user","id":"m1","content":"see","image_inputs":[)" +
                     imageInput(forged, "a/b\\\\shot.png") + "]}"});
  auto doc = Build(Background(), *service_->Query(), outDir("forged"), snapshot("s1"));
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Message(),
            "session export: read attachment \"shot.png\": session: attachment digest is invalid");
  // The two paths are where the digest would lead from out/forged/attachments and from out/forged
  // itself.
  EXPECT_FALSE(fs::exists(JoinPath(root_.path(), "out", "escaped")));
  EXPECT_FALSE(fs::exists(JoinPath(root_.path(), "escaped")));
  // The test accepts the directory being absent or present, but a present one must hold no file,
  // not even a partial one.
  if (fs::exists(JoinPath(outDir("forged"), "attachments"))) {
    EXPECT_TRUE(fs::is_empty(JoinPath(outDir("forged"), "attachments")));
  }
}

TEST_F(ExportTest, ACancelledBuildEndsWithTheContextsError) {
  makeSession("s1", {R"({"role":"user","id":"m1","content":"hi"})"});
  // Cancelled before the build starts. The snapshot is still captured with the background context,
  // so the cancellation can only surface through Build.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto doc = Build(ctx, *service_->Query(), outDir("cancelled"), snapshot("s1"));
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(Is(doc.error(), kErrCanceled)) << doc.error().Message();
}

// A lone backtick still gives the minimum of three; a run of four gives five, and a run of five
// gives six.
TEST(FenceTest, OneLongerThanTheLongestRunAndAtLeastThree) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "```"},
      {"a `b` c", "```"},
      {"````", "`````"},
      {"x ````` y", "``````"},
  };
  for (const auto& [text, fence] : cases) EXPECT_EQ(Fence(text), fence) << text;
}

TEST(SplitBlockTest, CodeBlocksAreCutAt32KiBNeverInsideACharacter) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<size_t> sizes;
  };
  const std::string e_acute = "\xc3\xa9";
  // In the third case the window's last line feed is at index 100, so the first piece has 101
  // bytes; the 40,000 bytes left have none and split into 32,768 and 7,232. In the last case byte
  // 32,768 is the second half of a two-byte character, so the cut moves back to 32,767 and the
  // character stays whole in the next piece.
  const Case cases[] = {
      {"exactly 32768", std::string(32768, 'a'), {32768}},
      {"32769", std::string(32769, 'a'), {32768, 1}},
      {"after the last line feed", std::string(100, 'a') + "\n" + std::string(40000, 'b'), {101, 32768, 40000 - 32768}},
      {"a line feed only at the first byte", "\n" + std::string(32768, 'a'), {32768, 1}},
      {"never inside a character", std::string(32767, 'a') + e_acute, {32767, 2}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Block> parts = SplitBlock(Block{"code", tc.text, "Output"});
    std::vector<size_t> sizes;
    std::string joined;
    for (const Block& b : parts) {
      sizes.push_back(b.text.size());
      joined += b.text;
      EXPECT_EQ(b.label, "Output");
      EXPECT_EQ(b.kind, "code");
    }
    EXPECT_EQ(sizes, tc.sizes);
    // Joining the pieces must give back the input, so a cut may not drop the line feed it follows.
    EXPECT_EQ(joined, tc.text);
  }
  // 70,000 bytes would need at least three pieces if the limit applied to markdown.
  EXPECT_EQ(SplitBlock(Block{"markdown", std::string(70000, 'm'), ""}).size(), 1u) << "markdown is never cut";
}

// The blocks come in a fixed order: heading and text, then the detail, then the structured field
// under its own key as label.
TEST(ItemBlocksTest, NoticesShowTheirDetailsAndStructuredFields) {
  Item item;
  item.SetString("kind", "notice");
  item.SetString("text", "tools listed");
  item.SetString("detail", R"({"source":"remote","network_call":true})");
  item.SetJSON("decisionReceipt", R"({"a":1,"b":[true]})");
  std::vector<Block> blocks = ItemBlocks(item);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].text, "## notice\n\ntools listed");
  EXPECT_EQ(blocks[1].label, "Details");
  EXPECT_EQ(blocks[2].label, "decisionReceipt");
  // The compact JSON set above is re-indented by two spaces for display, with its keys and values
  // unchanged.
  EXPECT_EQ(blocks[2].text, "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}");
  std::string md;
  // A default Error means success and converts to false, both as the sink's answer for each piece
  // and as the final result.
  ASSERT_FALSE(WriteItemMarkdown(
      [&](std::string_view piece) {
        md.append(piece);
        return Error{};
      },
      item));
  EXPECT_EQ(md.rfind("## notice\n\ntools listed\n\nDetails\n```\n{\"source\"", 0), 0u) << md;
}

}  // namespace
}  // namespace tw::sessionexport

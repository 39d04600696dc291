#include "session/payload_content.h"

#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "base/path.h"
#include "gtest/gtest.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/manifest.h"
#include "session/open.h"
#include "session/recent_snapshot.h"
#include "session/session.h"
#include "session/store.h"
#include "session/test_util.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;

// The payload of an assistant message with one write_file call whose file
// content is `content`, its recovery record in state `state`.
std::string Args(const std::string& content) {
  return "{\"path\":\"big.txt\",\"content\":" + json::Quote(content) + "}";
}

std::string CallMessage(const std::string& content, const std::string& state) {
  const std::string args = Args(content);
  return R"({"message":{"role":"assistant","id":"m1","tool_calls":[{"tool_recovery":{"identity":{"call_id":"c1"},"state":)" +
         json::Quote(state) + R"(,"read_only":false},"id":"c1","name":"write_file","arguments":)" + json::Quote(args) +
         "}]}}";
}

std::string BigText(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + " \"quoted\" \\ tab\t\n";
  out.resize(bytes);
  return out;
}

int64_t ContentBytes(const std::string& root) {
  int64_t n = 0;
  if (!fs::exists(JoinPath(root, ".content-v1/objects"))) return 0;
  for (const auto& e : fs::recursive_directory_iterator(JoinPath(root, ".content-v1/objects"))) {
    if (e.is_regular_file() && e.path().string().find(".lock") == std::string::npos) {
      n += static_cast<int64_t>(e.file_size());
    }
  }
  return n;
}

// The content objects that hold one moved JSON string.
std::vector<fs::path> MovedStrings(const std::string& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(JoinPath(root, ".content-v1/objects"))) {
    if (!e.is_regular_file() || e.path().string().find(".lock") != std::string::npos) continue;
    if (testutil::ReadAll(e.path().string()).rfind("\"", 0) == 0) out.push_back(e.path());
  }
  return out;
}

Event E(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

class PayloadContentTest : public ::testing::Test {
 protected:
  tw::testing::TempDir tmp_;
  std::string root_ = tmp_.Join("sessions-v4");
  std::string dir_ = JoinPath(root_, "s1");
};

// A message stored again and again (its upserts) with a long argument text:
// the text is stored once, every event reads back byte for byte, and the
// session opens again with the message whole.
TEST_F(PayloadContentTest, LongStringsAreStoredOnceAndReadBackExactly) {
  const std::string content = BigText(300000);
  std::vector<std::string> payloads;
  {
    auto s = OpenWithOptions(dir_, "s1", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    Batch b;
    b.operation_id = "op-1";
    b.events.push_back(E("turn/start", R"({"status":"in_progress"})"));
    b.events.push_back(E("message/complete", CallMessage(content, "started")));
    ASSERT_TRUE((*s)->Append(Context(), b).ok());
    for (const char* state : {"started", "completed", "completed"}) {
      Batch u;
      u.operation_id = std::string("up-") + std::to_string(payloads.size());
      u.events.push_back(E("message/upsert", CallMessage(content, state)));
      payloads.push_back(u.events[0].payload.str());
      auto c = (*s)->Append(Context(), u);
      ASSERT_TRUE(c.ok()) << c.error().Message();
    }
    ASSERT_FALSE((*s)->Close(Context()));
  }
  // Each upsert holds the arguments once more in its JSON (escaped twice);
  // stored, they are one object, plus the small envelopes. The recent
  // messages' full form of the message shares that object too.
  EXPECT_EQ(MovedStrings(root_).size(), 1u);
  const int64_t stored = ContentBytes(root_);
  EXPECT_LT(stored, static_cast<int64_t>(payloads[0].size()) + 65536) << stored;

  ReplayResult r = Replay(dir_);
  ASSERT_FALSE(r.error) << r.error.Message();
  std::vector<std::string> upserts;
  for (const Commit& c : r.commits) {
    for (const Event& e : c.events) {
      if (e.kind == "message/upsert") upserts.push_back(e.payload.str());
    }
  }
  EXPECT_EQ(upserts, payloads);

  auto s = OpenWithOptions(dir_, "s1", {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  MessagePtrs messages = (*s)->DeriveMessages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(messages[0]->tool_calls.size(), 1u);
  EXPECT_EQ(messages[0]->tool_calls[0].arguments, Args(content));

  // The recent row's object adds only its envelope; the reference a reader
  // is handed reads as the message's exact JSON.
  auto rows = buildRecentEntries(Context(), dir_, messages, 9, 1);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_TRUE(rows->at(0).content_ref.has_value());
  EXPECT_EQ(MovedStrings(root_).size(), 1u);
  EXPECT_LT(ContentBytes(root_), stored + 4096);
  const sessioncontent::Store store = contentStoreForSessionDir(dir_);
  auto plain = plainPayloadRef(Context(), store, *rows->at(0).content_ref);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->media_type, "application/json");
  auto read = store.ReadRange(Context(), 0, plain->bytes, *plain);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, *messages[0]->MarshalJSON());
  EXPECT_FALSE((*s)->Close(Context()));
}

// A moved string whose object is gone makes the log read as damaged, naming
// the field; nothing is read back in its place.
TEST_F(PayloadContentTest, MissingMovedStringIsDamage) {
  {
    auto s = OpenWithOptions(dir_, "s1", {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    Batch b;
    b.operation_id = "op-1";
    b.events.push_back(E("message/complete", CallMessage(BigText(100000), "started")));
    ASSERT_TRUE((*s)->Append(Context(), b).ok());
    ASSERT_FALSE((*s)->Close(Context()));
  }
  const std::vector<fs::path> moved = MovedStrings(root_);
  ASSERT_EQ(moved.size(), 1u);
  fs::remove(moved[0]);
  ReplayResult r = Replay(dir_);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(Is(r.error, ErrDamagedStore)) << r.error.Message();
  EXPECT_NE(r.error.Message().find("/message/tool_calls/0/arguments"), std::string::npos) << r.error.Message();
}

// A log written before long strings were stored apart (the payload whole in
// the content store as "application/json") still reads and opens. The
// fixture in testdata was written in that form; TW_WRITE_PAYLOAD_GOLDEN=1
// writes it again.
TEST_F(PayloadContentTest, LogWithWholePayloadsInTheContentStoreStillOpens) {
  const std::string golden = "testdata/whole-payload-log";
  const std::string content(70000, 'w');
  const std::string payload = CallMessage(content, "completed");
  if (std::getenv("TW_WRITE_PAYLOAD_GOLDEN") != nullptr) {
    fs::remove_all(golden);
    ASSERT_FALSE(createSessionDir(JoinPath(golden, "s1"), "s1", WallTime(std::chrono::seconds(1'700'000'000))));
    auto store = openStoreForWriting(Context(), JoinPath(golden, "s1"));
    ASSERT_TRUE(store.ok()) << store.error().Message();
    const sessioncontent::Store content_store(JoinPath(golden, ".content-v1"));
    auto ref = content_store.PutBytes(Context(), payload, {"application/json", ""});
    ASSERT_TRUE(ref.ok());
    Commit c = testutil::MakeCommit(1, 1, (*store)->Manifest().writer_generation);
    c.events[0].payload = json::RawMessage();
    c.events[0].payload_ref = *ref;
    c.operation_hash = *hashOperation("s1", c.turn_id, {E("message/complete", payload)});
    ASSERT_FALSE((*store)->Append(Context(), {c}));
    ASSERT_FALSE((*store)->Close(Context()));
    for (const char* disposable : {"events.offset-index.json", "writer.lock", "storage.identity.json"}) {
      fs::remove(JoinPath(golden, std::string("s1/") + disposable));
    }
    fs::remove_all(JoinPath(golden, "s1/.recovery"));
    fs::remove_all(JoinPath(golden, ".content-v1/.tmp"));
  }
  ASSERT_TRUE(fs::exists(golden)) << "run from the package's source directory";
  fs::copy(golden, root_, fs::copy_options::recursive);
  ReplayResult r = Replay(dir_);
  ASSERT_FALSE(r.error) << r.error.Message();
  ASSERT_EQ(r.commits.size(), 1u);
  EXPECT_EQ(r.commits[0].events[0].payload.str(), payload);

  auto s = OpenWithOptions(dir_, "s1", {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  MessagePtrs messages = (*s)->DeriveMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]->tool_calls.at(0).arguments, Args(content));
  EXPECT_FALSE((*s)->Close(Context()));
}

// Texts the scanner does not take apart are stored whole, as before.
TEST(PayloadContentStoreTest, PayloadsWithoutLongStringsStayWhole) {
  tw::testing::TempDir tmp;
  const sessioncontent::Store store(tmp.Join("content"));
  struct Case {
    const char* name;
    std::string payload;
  };
  const std::string many = [] {
    std::string s = "[";
    for (int i = 0; i < 5000; ++i) s += (i ? "," : "") + json::Quote(std::string(20, 'a'));
    return s + "]";
  }();
  for (const Case& c : {Case{"short strings only", many},
                        Case{"escaped key", "{\"a\\u0041\":" + json::Quote(std::string(70000, 'k')) + "}"},
                        Case{"not JSON", "{" + std::string(70000, 'x')}}) {
    SCOPED_TRACE(c.name);
    auto ref = putEventPayload(Context(), store, c.payload);
    ASSERT_TRUE(ref.ok()) << ref.error().Message();
    EXPECT_EQ(ref->media_type, "application/json");
    EXPECT_EQ(ref->bytes, static_cast<int64_t>(c.payload.size()));
    auto back = resolveContentPayload(Context(), &store, *ref);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.payload);
  }
}

}  // namespace
}  // namespace tw::session

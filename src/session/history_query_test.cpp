// The history readers of the query handle over sessions written by the real
// session writer: windows, pages, locations, outlines, field reads, user
// evidence, search and export snapshots.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/path.h"
#include "secrets/mask.h"
#include "session/errors.h"
#include "session/history_locator.h"
#include "session/projection_test_util.h"
#include "session/query.h"
#include "session/service.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::session {
namespace {

namespace fs = std::filesystem;
using testutil::MessageJSON;
using testutil::MessagePayload;

// Leaves the sequence unset, since the session writer assigns it. Expected sequences in the tests
// come from counting events in the order they were appended.
Event E(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// Writes sessions through the Service and reads them back through its Query. Live opens a session
// on first use and Cold closes its runtime, so a test can read the same session in both states.
class HistoryQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persistence_ = std::make_shared<FilesystemPersistence>(root_);
    auto s = Service::NewService("local", persistence_, clock_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = *s;
    query_ = service_->Query();
  }
  void TearDown() override {
    // The owners are closed before the service shuts down. Remembered secrets are cleared last,
    // because they would otherwise mask text in later tests of the same process.
    for (auto& [id, owner] : owners_) (void)owner.Close(Context());
    owners_.clear();
    if (service_) (void)service_->Shutdown(Context());
    secrets::ResetForTesting();
  }

  // A live session (its runtime stays open until Cold).
  std::shared_ptr<Session> Live(const std::string& id) {
    // An open session is reused, so a test can append to an id repeatedly without a creation step
    // of its own.
    if (auto it = owners_.find(id); it != owners_.end()) return it->second.Runtime()->Session();
    CreateOptions o;
    o.session_id = id;
    auto prepared = service_->PrepareCreate(Context(), o);
    EXPECT_TRUE(prepared.ok()) << prepared.error().Message();
    auto owner = service_->Publish(*prepared);
    EXPECT_TRUE(owner.ok());
    owners_.emplace(id, *owner);
    return owner->Runtime()->Session();
  }
  // Closes the runtime and forgets the owner, so later reads find a session without a live
  // runtime. The session has to be open, or the test fails here.
  void Cold(const std::string& id) {
    auto it = owners_.find(id);
    ASSERT_NE(it, owners_.end());
    ASSERT_FALSE(it->second.Close(Context()));
    owners_.erase(it);
  }
  // Appends one durable commit; its last sequence.
  uint64_t Append(const std::string& id, std::vector<Event> events) {
    auto s = Live(id);
    // Each batch gets a new operation id, so no two batches from this helper share one.
    auto c = s->AppendBatch(Context(), "op-" + std::to_string(++ops_), events);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    // Flushing makes the batch durable before the helper returns, so a reader asked next can count
    // on it.
    EXPECT_FALSE(s->Flush(Context()).error);
    return c.ok() ? c->LastSequence() : 0;
  }
  uint64_t Message(const std::string& id, const std::string& mid, const std::string& role, const std::string& text) {
    return Append(id, {E("message/complete", MessagePayload(mid, role, text))});
  }
  // `n` turns of a user prompt and an assistant answer, one commit each.
  void Turns(const std::string& id, int n, int from = 1) {
    // A turn takes four sequences, so Turns("s1", 2) on a new session ends at 8. The from argument
    // carries on the numbering of the ids: Turns("s1", 12, 3) writes u3 to u14.
    for (int i = from; i < from + n; ++i) {
      Append(id, {E("turn/start", R"({"status":"in_progress"})"),
                  E("message/complete", MessagePayload("u" + std::to_string(i), "user", "prompt " + std::to_string(i))),
                  E("message/complete",
                    MessagePayload("a" + std::to_string(i), "assistant", "answer " + std::to_string(i))),
                  E("turn/end", R"({"status":"completed"})")});
    }
  }

  // Asks until the answer is no longer "preparing".
  template <class Fn>
  auto Ready(Fn fn) {
    // An error ends the wait as well, so a failing read is reported at once and not after a
    // timeout. The function is then called once more, and that answer is the one returned.
    tw::testing::Eventually([&] {
      auto r = fn();
      return !r.ok() || r->status != "preparing";
    });
    return fn();
  }
  // On an error the check fails and an empty page comes back, so the test can go on without
  // touching a missing value.
  HistoryWindowPage Window(const std::string& id, HistoryWindowRequest req) {
    auto w = Ready([&] { return query_->ReadHistoryWindow(Context(), "local", id, req); });
    EXPECT_TRUE(w.ok()) << w.error().Message();
    return w.ok() ? *w : HistoryWindowPage{};
  }
  static std::vector<int64_t> Positions(const std::vector<PersistentMessage>& ms) {
    std::vector<int64_t> out;
    for (const auto& m : ms) out.push_back(m.position);
    return out;
  }

  // tmp_ has to stay above root_, and root_ above the rest: members are initialised in declaration
  // order and root_ is computed from tmp_.
  tw::testing::TempDir tmp_;
  std::string root_ = tmp_.Join("sessions-v4");
  FakeClock clock_;
  std::shared_ptr<FilesystemPersistence> persistence_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<Query> query_;
  std::map<std::string, RuntimeOwner> owners_;
  int ops_ = 0;
};

TEST_F(HistoryQueryTest, WindowsPrepareThenPageWithCursors) {
  // Fifteen commits of ten messages give positions and sequences 1 to 150.
  for (int c = 0; c < 15; ++c) {
    std::vector<Event> events;
    for (int i = c * 10 + 1; i <= c * 10 + 10; ++i) {
      events.push_back(
          E("message/complete", MessagePayload("m" + std::to_string(i), i % 2 ? "user" : "assistant", "text")));
    }
    Append("s1", events);
  }
  auto first = query_->ReadHistoryWindow(Context(), "local", "s1", {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->status, "preparing");
  EXPECT_TRUE(first->messages.empty());
  // An empty list must be encoded as [] and not as null while the history is being prepared.
  EXPECT_EQ(*json::Marshal(first->messages), "[]");

  HistoryWindowPage newest = Window("s1", {});
  EXPECT_EQ(newest.status, "ready");
  EXPECT_EQ(newest.coverage_sequence, 150u);
  EXPECT_EQ(newest.snapshot_sequence, 150u);
  // Without a limit a window holds 32 messages. Asking for 500 below gives 100, the upper bound.
  EXPECT_EQ(newest.messages.size(), 32u);
  EXPECT_EQ(newest.messages.back().position, 150);
  EXPECT_TRUE(newest.has_older);
  EXPECT_FALSE(newest.has_newer);
  HistoryWindowRequest big;
  big.limit = 500;
  EXPECT_EQ(Window("s1", big).messages.size(), 100u);

  // Walk older to the start: every position once.
  std::vector<int64_t> seen = Positions(newest.messages);
  std::string cursor = newest.older_cursor;
  // The writer keeps appending while the reader walks its snapshot.
  for (int i = 151; i <= 160; ++i) Message("s1", "m" + std::to_string(i), "user", "late");
  // After the first 32 messages the walk takes 40, 40 and 38, which makes 150. Pages are in
  // ascending order and get older, so each goes in front of those already seen. The empty cursor
  // at the start of history ends the loop.
  while (!cursor.empty()) {
    HistoryWindowRequest r;
    r.cursor = cursor;
    r.limit = 40;
    HistoryWindowPage w = Window("s1", r);
    ASSERT_EQ(w.status, "ready");
    // The snapshot stays at 150 although ten more messages have been written, because it travels
    // in the cursor.
    EXPECT_EQ(w.snapshot_sequence, 150u);
    auto p = Positions(w.messages);
    seen.insert(seen.begin(), p.begin(), p.end());
    cursor = w.older_cursor;
  }
  ASSERT_EQ(seen.size(), 150u);
  for (int64_t i = 0; i < 150; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i + 1);

  // Stale cursors: padded, of another session, of another generation.
  HistoryWindowRequest padded;
  padded.cursor = newest.older_cursor + "=";
  // A window answers a cursor it cannot decode with a status, where HistoryPage returns an error.
  EXPECT_EQ(Window("s1", padded).status, "stale_cursor");
  auto other = decodeHistoryWindowCursor(newest.older_cursor);
  ASSERT_TRUE(other.ok());
  other->session_id = "s2";
  HistoryWindowRequest foreign;
  // Re-encoding gives a well-formed cursor in which nothing but the session is wrong.
  foreign.cursor = *encodeHistoryWindowCursor(*other);
  EXPECT_EQ(Window("s1", foreign).status, "stale_cursor");
  HistoryWindowRequest old_generation;
  // The generation can also be given without a cursor, and a mismatch is treated like a stale
  // cursor.
  old_generation.generation = "older:1";
  EXPECT_EQ(Window("s1", old_generation).status, "stale_cursor");
  HistoryWindowRequest bad_anchor;
  bad_anchor.anchor = "oldest";
  EXPECT_EQ(query_->ReadHistoryWindow(Context(), "local", "s1", bad_anchor).error().Message(),
            "session: unknown history window anchor \"oldest\"");
}

TEST_F(HistoryQueryTest, AnchorsAndDirections) {
  // Five turns of two messages: u1, a1 and so on up to a5, at positions 1 to 10.
  Turns("s1", 5);
  HistoryWindowRequest at;
  at.anchor = "message";
  at.message_id = "u3";
  at.limit = 2;
  HistoryWindowPage older = Window("s1", at);
  // The anchor message belongs to the window in both directions. It comes last when reading older
  // and first when reading newer.
  EXPECT_EQ(older.messages.back().message_id, "u3");
  EXPECT_EQ(older.anchor_message_id, "u3");
  at.direction = "newer";
  HistoryWindowPage newer = Window("s1", at);
  EXPECT_EQ(newer.messages.front().message_id, "u3");
  EXPECT_TRUE(newer.has_older);
  at.direction = "Newer";  // any other spelling reads older
  EXPECT_EQ(Window("s1", at).messages.back().message_id, "u3");

  HistoryWindowRequest turn;
  turn.anchor = "turn";
  turn.turn = 4;
  turn.direction = "newer";
  turn.limit = 1;
  HistoryWindowPage t = Window("s1", turn);
  ASSERT_EQ(t.messages.size(), 1u);
  // A turn anchor read towards newer messages starts at the turn's user prompt.
  EXPECT_EQ(t.messages[0].message_id, "u4");
  EXPECT_EQ(t.total_turns, 5);

  HistoryWindowRequest newest_newer;
  newest_newer.direction = "newer";
  // Nothing is newer than the newest message, so the window is empty. Its older cursor holds the
  // largest 64-bit value as boundary, so following it starts again from the newest message.
  HistoryWindowPage empty = Window("s1", newest_newer);
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_TRUE(empty.has_older);
  EXPECT_EQ(decodeHistoryWindowCursor(empty.older_cursor)->boundary, 9223372036854775807);

  HistoryWindowRequest missing;
  missing.anchor = "message";
  missing.message_id = "nope";
  EXPECT_EQ(Window("s1", missing).status, "not_found");

  // The final message of each finished turn carries the turn's mark.
  HistoryWindowPage all = Window("s1", {});
  int finals = 0;
  for (const auto& m : all.messages) finals += m.turn_final ? 1 : 0;
  // Ten messages, but one mark for each of the five turns.
  EXPECT_EQ(finals, 5);
}

TEST_F(HistoryQueryTest, BodiesUpTo32KiBAreInlinedLargerOnesByReference) {
  Message("s1", "probe", "user", "x");
  HistoryWindowPage probe = Window("s1", {});
  ASSERT_EQ(probe.messages.size(), 1u);
  // The body size without its single character of content. If the probe's body had 100 bytes, the
  // overhead would be 99 and pad 32669, which brings the "fits!" body to exactly 32768 bytes.
  const int64_t overhead = static_cast<int64_t>(probe.messages[0].inline_body.str().size()) - 1;
  // The ids have the probe's length, so only the content sets the size.
  const auto pad = static_cast<size_t>(32768 - overhead);
  Message("s1", "fits!", "user", std::string(pad, 'y'));
  // One byte more than fits. The filler letters need no JSON escaping, so each adds exactly one
  // byte to the body.
  Message("s1", "large", "user", std::string(pad + 1, 'z'));
  HistoryWindowPage w = Window("s1", {});
  ASSERT_EQ(w.messages.size(), 3u);
  const PersistentMessage& fits = w.messages[1];
  const PersistentMessage& large = w.messages[2];
  EXPECT_FALSE(fits.content_ref.has_value());
  EXPECT_EQ(fits.inline_body.str().size(), 32768u);
  ASSERT_TRUE(large.content_ref.has_value());
  EXPECT_EQ(large.content_ref->bytes, 32769);
  EXPECT_TRUE(large.inline_body.empty());
  // The reference can be read: the window granted it.
  auto body = query_->ReadContent(Context(), "local", "s1", 0, 32769, *large.content_ref);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(body->size(), 32769u);
}

TEST_F(HistoryQueryTest, AWindowEndsBeforeTwoMiB) {
  std::vector<Event> events;
  for (int i = 0; i < 100; ++i) {
    // A body of about 30000 bytes stays below the 32768 bytes allowed inline, but a hundred of
    // them come to some 3 million bytes. The total size has to end the window, not the row limit.
    events.push_back(E("message/complete", MessagePayload("m" + std::to_string(i), "user", std::string(30000, 'b'))));
  }
  Append("s1", events);
  HistoryWindowRequest req;
  req.limit = 100;
  HistoryWindowPage w = Window("s1", req);
  size_t total = 0;
  for (const auto& m : w.messages) {
    total += json::Marshal(m)->size();
    // Exactly one of the two must be present, an inline body or a reference. Both or neither
    // fails.
    EXPECT_NE(m.inline_body.empty(), !m.content_ref.has_value()) << m.message_id;
  }
  // The window ends before the row that would pass 2 MiB and says so.
  EXPECT_LT(w.messages.size(), 100u);
  // 2097152 / 30000 is a little under 70, so a window of 60 messages or fewer would have stopped
  // too early.
  EXPECT_GT(w.messages.size(), 60u);
  EXPECT_LE(total, 2097152u);
  EXPECT_TRUE(w.has_older);
  // The newest message is kept and the cut falls at the old end, so the older cursor can carry on
  // from there.
  EXPECT_EQ(w.messages.back().message_id, "m99");
  HistoryWindowRequest rest;
  rest.cursor = w.older_cursor;
  rest.limit = 100;
  HistoryWindowPage older = Window("s1", rest);
  // Together the two windows hold the hundred messages, and their positions meet without a gap, so
  // the row that did not fit was neither lost nor repeated.
  EXPECT_EQ(older.messages.size() + w.messages.size(), 100u);
  EXPECT_EQ(older.messages.back().position + 1, w.messages.front().position);
}

TEST_F(HistoryQueryTest, SearchPreparesThenAnswers) {
  Message("s1", "m1", "user", "findable words");
  auto first = query_->SearchHistory(Context(), "local", "s1", "  words ", "", 0);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->status, "preparing");
  EXPECT_EQ(*json::Marshal(first->hits), "[]");
  auto page = Ready([&] { return query_->SearchHistory(Context(), "local", "s1", "words", "", 0); });
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->hits.size(), 1u);
  // Later messages are indexed before the next search reads.
  Message("s1", "m2", "assistant", "more words");
  // Asked directly, not through Ready: an index that is already built has to catch up with m2
  // within the call and not fall back to "preparing".
  auto next = query_->SearchHistory(Context(), "local", "s1", "words", "", 0);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->hits.size(), 2u);
  // A query of nothing but white space is refused with an error.
  EXPECT_EQ(query_->SearchHistory(Context(), "local", "s1", " \t", "", 0).error().Message(),
            "session: history search query is required");
}

// One assistant message calls two tools. c1 gets a result and a tool message, while c2 is started
// and left without either, so the two kinds of observation can be seen side by side.
TEST_F(HistoryQueryTest, ToolObservationsAndTurnCounts) {
  const std::string calls =
      R"({"message":{"role":"assistant","id":"a1","content":"","tool_calls":[)"
      R"({"id":"c1","name":"read","arguments":"{}"},{"id":"c2","name":"read","arguments":"{}"}]}})";
  Append(
      "s1",
      {E("turn/start", R"({"status":"in_progress"})"), E("message/complete", MessagePayload("u1", "user", "go")),
       E("assistant/attempt", R"({"id":"at1","action":"begin"})"),
       E("assistant/attempt", R"({"id":"at2","action":"begin"})"), E("message/complete", calls),
       E("tool/call", R"({"id":"c1","name":"read"})"), E("tool/call", R"({"id":"c2","name":"read"})"),
       E("tool/start", R"({"id":"c2","name":"read"})"), E("tool/result", R"({"id":"c1","name":"read","output":"x"})"),
       E("message/complete", R"({"message":{"role":"tool","id":"t1","tool_call_id":"c1","content":"file text"}})"),
       E("message/complete", MessagePayload("a2", "assistant", "done")), E("turn/end", R"({"status":"completed"})")});
  HistoryWindowPage w = Window("s1", {});
  const PersistentMessage* caller = nullptr;
  const PersistentMessage* final_message = nullptr;
  for (const auto& m : w.messages) {
    // The pointers refer to elements of w.messages, so w must stay alive and unchanged while they
    // are used.
    if (m.message_id == "a1") caller = &m;
    if (m.turn_final) final_message = &m;
  }
  ASSERT_NE(caller, nullptr);
  ASSERT_EQ(caller->tool_observations.size(), 2u) << *json::Marshal(*caller);
  auto c1 = json::Unmarshal<ToolObservation>(caller->tool_observations.at("c1").str());
  auto c2 = json::Unmarshal<ToolObservation>(caller->tool_observations.at("c2").str());
  ASSERT_TRUE(c1.ok() && c2.ok());
  // A call with a tool message is observed through that message, here version 1 of t1.
  EXPECT_EQ(c1->message_id, "t1");
  EXPECT_EQ(c1->version, 1);
  // No result message yet: the latest recorded state.
  EXPECT_EQ(c2->state, "running");
  EXPECT_TRUE(c2->message_id.empty());
  ASSERT_NE(final_message, nullptr);
  EXPECT_EQ(final_message->message_id, "a2");
  // Two attempts were begun, at1 and at2, and two tools were called, c1 and c2. The counts appear
  // on the turn's final message.
  EXPECT_EQ(final_message->sampling_count, 2);
  EXPECT_EQ(final_message->tool_count, 2);
}

TEST_F(HistoryQueryTest, PagesAndLocations) {
  for (int i = 1; i <= 60; ++i) Message("s1", "m" + std::to_string(i), "user", "text " + std::to_string(i));
  // Each message was a commit with one event, so the retraction has sequence 61. It leaves 59
  // visible messages and a gap at position 10.
  const uint64_t retracted = Append("s1", {E("message/retract", R"({"messageIds":["m10"],"reason":"x"})")});
  auto page = Ready([&] { return query_->HistoryPage(Context(), "local", "s1", "", 0); });
  ASSERT_TRUE(page.ok()) << page.error().Message();
  // A limit of 0 means the default of 100, which is more than the 59 messages, so there is no
  // further page.
  EXPECT_EQ(page->messages.size(), 59u);
  EXPECT_FALSE(page->has_more);
  auto small = query_->HistoryPage(Context(), "local", "s1", "", 25);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->messages.size(), 25u);
  ASSERT_TRUE(small->has_more);
  // The limit of 1000 is cut to 500, still more than the 34 messages left after the first 25.
  auto next = query_->HistoryPage(Context(), "local", "s1", small->next_cursor, 1000);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->messages.size(), 34u);
  // The small page covers positions 36 to 60, so the next one has to end at 35.
  EXPECT_EQ(next->messages.back().position + 1, small->messages.front().position);

  // Sequence 60 is the last snapshot at which m10 was visible. The spaces around the id are
  // trimmed.
  auto before = query_->LocateMessage(Context(), "local", "s1", " m10 ", retracted - 1);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->status, "ready");
  EXPECT_EQ(before->position, 10);
  HistoryWindowRequest from;
  from.cursor = before->cursor;
  from.limit = 1;
  // The location's cursor lies just past position 10, so a window of one message shows m10 itself.
  EXPECT_EQ(Window("s1", from).messages.back().message_id, "m10");
  EXPECT_EQ(query_->LocateMessage(Context(), "local", "s1", "m10", retracted)->status, "not_found");
  // Sequence 66 has not been written. "Not found" would claim knowledge of events the locator has
  // yet to see.
  EXPECT_EQ(query_->LocateMessage(Context(), "local", "s1", "m10", retracted + 5)->status, "preparing");
  EXPECT_EQ(query_->LocateMessage(Context(), "local", "s1", " ", 0).error().Message(),
            "session: message id is required");
}

TEST_F(HistoryQueryTest, PagesAndFieldReadsMaskSecrets) {
  const std::string secret = "sk-live-0123456789abcdef";
  Message("s1", "m1", "user", "my key is " + secret + " ok");
  // Ready stops on an error too, so the refusal comes back as soon as the locator can answer.
  auto refused = Ready([&] { return query_->ReadMessageField(Context(), "local", "s1", "m1", 0, "content", 0, 0); });
  EXPECT_EQ(refused.error().Message(), "session: content reference is not authorized for this session");
  // The value is registered after the message was written, so the log holds the plain text and the
  // masking has to happen on reading.
  secrets::RememberValues({{"API_KEY", secret}});
  auto page = Ready([&] { return query_->HistoryPage(Context(), "local", "s1", "", 0); });
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->messages.size(), 1u);
  // Encoding the whole message catches the secret in whichever field it might appear, the preview
  // as well as the body.
  const std::string encoded = *json::Marshal(page->messages[0]);
  EXPECT_EQ(encoded.find(secret), std::string::npos) << encoded;
  EXPECT_NE(encoded.find("[secret:API_KEY]"), std::string::npos) << encoded;

  // A body stored in the content store is read only once a window or page
  // handed it out; without that the read is refused.
  auto field = query_->ReadMessageField(Context(), "local", "s1", "m1", 0, "content", 0, 0);
  ASSERT_TRUE(field.ok()) << field.error().Message();
  EXPECT_EQ(field->data.find(secret), std::string::npos);
  EXPECT_EQ(field->data, json::Quote("my key is [secret:API_KEY] ok"));

  auto hits = query_->SearchHistory(Context(), "local", "s1", "key", "", 0);
  // The wait replaces hits with each new answer, so the checks below see the last one.
  tw::testing::Eventually([&] {
    if (!hits.ok() || hits->status != "preparing") return true;
    hits = query_->SearchHistory(Context(), "local", "s1", "key", "", 0);
    return false;
  });
  ASSERT_TRUE(hits.ok()) << hits.error().Message();
  ASSERT_EQ(hits->hits.size(), 1u);
  EXPECT_EQ(hits->hits[0].preview.find(secret), std::string::npos);
}

TEST_F(HistoryQueryTest, FieldReadsInRanges) {
  // Mixes characters of two and four bytes with a quote and a backslash, so that reads of four
  // bytes meet both multi-byte characters and JSON escapes.
  const std::string text = "h\xC3\xA9llo \"w\\orld\" \xF0\x9F\x98\x80 done";
  Message("s1", "m1", "user", text);
  Window("s1", {});  // hands the body out, which grants it
  auto first = Ready([&] { return query_->ReadMessageField(Context(), "local", "s1", "m1", 0, "content", 0, 4); });
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::string joined = first->data;
  int64_t offset = first->next_offset;
  // A next_offset of 0 marks the end of the field, since no continuation can start at 0.
  while (offset != 0) {
    auto r = query_->ReadMessageField(Context(), "local", "s1", "m1", 0, "content", offset, 4);
    ASSERT_TRUE(r.ok());
    // Each read has to move forward, or this loop would not end. The last read reports 0, so its
    // end is taken from total_bytes.
    EXPECT_GT(r->next_offset == 0 ? r->total_bytes : r->next_offset, offset);
    joined += r->data;
    offset = r->next_offset;
  }
  // The field is delivered as JSON, so the joined pieces include the quotes and escapes and are
  // compared with the quoted text.
  EXPECT_EQ(joined, json::Quote(text));
  EXPECT_EQ(query_->ReadMessageField(Context(), "local", "s1", "nope", 0, "content", 0, 0)->status, "not_found");
  // Version 0 finds m1, while version 2 was never written and is reported like an unknown message.
  EXPECT_EQ(query_->ReadMessageField(Context(), "local", "s1", "m1", 2, "content", 0, 0)->status, "not_found");
  // The message exists but lacks this field, which is answered as ready with zero bytes and not as
  // "not_found".
  auto absent = query_->ReadMessageField(Context(), "local", "s1", "m1", 0, "tool_calls", 0, 0);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->status, "ready");
  EXPECT_EQ(absent->total_bytes, 0);
  EXPECT_EQ(query_->ReadMessageField(Context(), "local", "s1", "m1", 0, "content", -1, 0).error().Message(),
            "session: invalid field offset");
}

TEST_F(HistoryQueryTest, OutlineAndTitleMessages) {
  const std::string long_prompt(60, 'p');
  Append("s1", {E("turn/start", R"({"status":"in_progress"})"),
                E("message/complete", MessagePayload("u1", "user", "  spaced \t out\n\nwords  ")),
                E("message/complete", MessagePayload("a1", "assistant", "first answer")),
                E("turn/end", R"({"status":"completed"})")});
  Append("s1", {E("turn/start", R"({"status":"in_progress"})"),
                E("message/complete", MessagePayload("u2", "user", long_prompt)),
                E("turn/end", R"({"status":"completed"})")});
  auto outline = Ready([&] { return query_->ReadHistoryOutline(Context(), "local", "s1", {}); });
  ASSERT_TRUE(outline.ok()) << outline.error().Message();
  ASSERT_EQ(outline->entries.size(), 2u);
  // Spaces, tabs and newlines collapse to single spaces, and the ends are trimmed.
  EXPECT_EQ(outline->entries[0].prompt, "spaced out words");
  EXPECT_EQ(outline->entries[0].answer, "first answer");
  // The prompt of 60 characters is cut to 50, counting the ellipsis: 49 letters and the mark.
  EXPECT_EQ(outline->entries[1].prompt, std::string(49, 'p') + "…");
  EXPECT_TRUE(outline->entries[1].answer.empty());
  // An empty answer is left out of the JSON altogether.
  EXPECT_EQ(json::Marshal(outline->entries[1])->find("answer"), std::string::npos);
  EXPECT_TRUE(outline->done);
  EXPECT_EQ(outline->next_turn, 3);
  HistoryOutlineRequest past;
  // Starting past the last turn is not an error. The result is empty and done, and next_turn gives
  // back the 7 that was asked for.
  past.start_turn = 7;
  auto after = query_->ReadHistoryOutline(Context(), "local", "s1", past);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->entries.empty());
  EXPECT_EQ(after->next_turn, 7);
  EXPECT_TRUE(after->done);

  auto titles = query_->TitleMessages(Context(), "local", "s1", 5);
  ASSERT_TRUE(titles.ok()) << titles.error().Message();
  ASSERT_EQ(titles->size(), 2u);
  EXPECT_EQ((*titles)[0].id, "u1");
  // Here a limit of 0 returns nothing, unlike HistoryPage, where it selects the default.
  EXPECT_TRUE(query_->TitleMessages(Context(), "local", "s1", 0)->empty());
}

TEST_F(HistoryQueryTest, OutlineLimitsAndTitlesSkipHostTurns) {
  // A first turn opened by the host, then 130 user turns in one commit.
  std::vector<Event> events = {
      E("turn/start", R"({"status":"in_progress"})"),
      E("message/complete", R"({"message":{"role":"user","id":"h1","origin":"host","content":"setup"}})"),
      E("turn/end", R"({"status":"completed"})")};
  // With 130 user turns the log passes the default outline limit of 128, so the first read cannot
  // reach the end.
  for (int i = 1; i <= 130; ++i) {
    events.push_back(E("turn/start", R"({"status":"in_progress"})"));
    events.push_back(E("message/complete", MessagePayload("u" + std::to_string(i), "user", "p" + std::to_string(i))));
    events.push_back(E("turn/end", R"({"status":"completed"})"));
  }
  Append("s1", events);
  auto first = Ready([&] { return query_->ReadHistoryOutline(Context(), "local", "s1", {}); });
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->entries.size(), 128u);
  EXPECT_FALSE(first->done);
  HistoryOutlineRequest big;
  big.limit = 5000;
  auto all = query_->ReadHistoryOutline(Context(), "local", "s1", big);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->done);
  HistoryOutlineRequest rest;
  rest.start_turn = first->next_turn;
  auto tail = query_->ReadHistoryOutline(Context(), "local", "s1", rest);
  ASSERT_TRUE(tail.ok());
  // Compared with one large read, not with a fixed number: the two parts must add up to the whole,
  // so next_turn neither skips nor repeats a turn.
  EXPECT_EQ(first->entries.size() + tail->entries.size(), all->entries.size());
  HistoryOutlineRequest stale;
  stale.generation = "old:1";
  EXPECT_EQ(query_->ReadHistoryOutline(Context(), "local", "s1", stale)->status, "stale_cursor");

  auto titles = query_->TitleMessages(Context(), "local", "s1", 2);
  ASSERT_TRUE(titles.ok()) << titles.error().Message();
  ASSERT_EQ(titles->size(), 2u);
  // The host's message h1 comes first in the log and is passed over, so the titles start with the
  // first real prompts.
  EXPECT_EQ((*titles)[0].id, "u1");
  EXPECT_EQ((*titles)[1].id, "u2");
}

TEST_F(HistoryQueryTest, UserEvidenceAfterAPoint) {
  Turns("s1", 2);
  auto head = query_->ReadUserEvidenceAfter(Context(), "local", "s1", 0, 5, "", 0);
  ASSERT_TRUE(head.ok()) << head.error().Message();
  // The point reached is handed back as the next starting point. With nothing new after it,
  // through stays the same, so a reader can ask again from there.
  const uint64_t a = head->through;
  auto none = query_->ReadUserEvidenceAfter(Context(), "local", "s1", a, 5, head->generation, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->lines.empty());
  EXPECT_FALSE(none->more);
  EXPECT_EQ(none->through, a);

  Turns("s1", 12, 3);
  auto five = query_->ReadUserEvidenceAfter(Context(), "local", "s1", a, 5, head->generation, 0);
  ASSERT_TRUE(five.ok()) << five.error().Message();
  ASSERT_EQ(five->lines.size(), 5u);
  EXPECT_TRUE(five->more);
  EXPECT_EQ(five->lines[0].message_id, "u3");
  EXPECT_EQ(five->lines[0].text, "prompt 3");
  // When more lines remain, through stops at the last line returned and not at the end of the log,
  // so the next call goes on with the sixth prompt.
  EXPECT_EQ(five->through, five->lines[4].sequence);
  // A generation that does not match is an error here, not a status as with windows and outlines.
  EXPECT_TRUE(Is(query_->ReadUserEvidenceAfter(Context(), "local", "s1", a, 5, "other:1", 0).error(),
                 ErrStaleWriterGeneration));
  // Prompts without a creation time are left out once a time is asked for.
  auto timed = query_->ReadUserEvidenceAfter(Context(), "local", "s1", a, 5, "", 1);
  ASSERT_TRUE(timed.ok());
  EXPECT_TRUE(timed->lines.empty());
}

TEST_F(HistoryQueryTest, ExportSnapshotsOfLiveAndColdSessions) {
  Turns("s1", 3);
  auto live = Live("s1");
  // Accepted but not yet flushed.
  ASSERT_TRUE(live->AppendBatch(Context(), "late", {E("message/complete", MessagePayload("x1", "user", "late"))}).ok());
  // Capturing has to make the accepted commit durable first, which is why the durable and accepted
  // points are expected to be equal.
  auto snap = query_->CaptureExportSnapshot(Context(), "local", "s1");
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->snapshot_sequence, snap->accepted_through);
  EXPECT_EQ(snap->durable_through, snap->accepted_through);
  // Three turns of four events and the late message: 3 * 4 + 1 = 13.
  EXPECT_EQ(snap->snapshot_sequence, 13u);
  // Takes sequence 14, past the snapshot, so the visit below must leave it out.
  Message("s1", "after", "user", "not exported");
  std::vector<std::string> ids;
  Error err = query_->VisitExportMessages(
      Context(),
      [&](const PersistentMessage& m) -> Error {
        ids.push_back(m.message_id);
        EXPECT_FALSE(m.inline_body.empty());
        return Error();
      },
      *snap);
  ASSERT_FALSE(err) << err.Message();
  // Two messages from each of three turns, and x1.
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_EQ(ids.back(), "x1");

  // A log replaced in the middle of a walk (a new storage identity) stops it.
  {
    const std::string identity = JoinPath(JoinPath(root_, "s1"), "storage.identity.json");
    const std::string saved = tmp_.ReadFile(fs::relative(identity, tmp_.path()).string());
    int visited = 0;
    Error stale = query_->VisitExportMessages(
        Context(),
        [&](const PersistentMessage&) -> Error {
          // The identity changes while the first message is being visited, so a check made before
          // the walk alone would miss it.
          if (++visited == 1) {
            auto v = json::Value::Parse(saved);
            std::string replaced = saved;
            const std::string old_generation(v->Find("generation")->AsString());
            replaced.replace(replaced.find(old_generation), old_generation.size(), std::string(32, 'f'));
            tmp_.WriteFile(fs::relative(identity, tmp_.path()).string(), replaced, 0600);
          }
          return Error();
        },
        *snap);
    EXPECT_TRUE(Is(stale, ErrStaleWriterGeneration)) << stale.Message();
    // The saved identity goes back, because the steps below compare against the generation stored
    // in the snapshot.
    tmp_.WriteFile(fs::relative(identity, tmp_.path()).string(), saved, 0600);
  }

  // Watermark 5 over commits: only commits ending at or before it.
  ExportSnapshot five = *snap;
  five.snapshot_sequence = 5;
  std::vector<uint64_t> ends;
  err = query_->StreamExportCommits(
      Context(),
      [&](const Commit& c) -> Error {
        ends.push_back(c.LastSequence());
        return Error();
      },
      five);
  ASSERT_FALSE(err) << err.Message();
  // Commits end at 4, 8, 12 and 13. The watermark 5 lies inside the second, which is left out
  // whole and not cut.
  EXPECT_EQ(ends, std::vector<uint64_t>{4});

  // Generation matching: G and "G:n" match, a mere prefix does not.
  EXPECT_TRUE(exportGenerationMatches(snap->storage_generation + ":7", snap->storage_generation));
  // The colon is needed: without it a generation that merely begins with the same characters would
  // pass.
  EXPECT_FALSE(exportGenerationMatches(snap->storage_generation + "7", snap->storage_generation));
  ExportSnapshot foreign = *snap;
  foreign.storage_generation = "other";
  EXPECT_TRUE(Is(query_->ValidateExportSource(foreign), ErrStaleWriterGeneration));

  // A cold session with a damaged log still gets a diagnostic snapshot.
  Cold("s1");
  auto diag = query_->CaptureDiagnosticSnapshot(Context(), "local", "s1");
  ASSERT_TRUE(diag.ok()) << diag.error().Message();
  EXPECT_FALSE(diag->read_incomplete);
  // The snapshot had 13 events, and the message written after it makes 14.
  EXPECT_EQ(diag->snapshot_sequence, 14u);
  const std::string log = JoinPath(JoinPath(root_, "s1"), kLogFile);
  {
    // Opening for both input and output keeps the existing content, so four bytes change in the
    // middle and the log's length stays the same.
    std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(log) / 2));
    f.write("\x7f\x7f\x7f\x7f", 4);
  }
  diag = query_->CaptureDiagnosticSnapshot(Context(), "local", "s1");
  ASSERT_TRUE(diag.ok()) << diag.error().Message();
  // Damage does not fail the diagnostic snapshot. It is flagged as incomplete, and the three
  // sequence fields agree on one point.
  EXPECT_TRUE(diag->read_incomplete);
  EXPECT_EQ(diag->snapshot_sequence, diag->durable_through);
  EXPECT_EQ(diag->accepted_through, diag->durable_through);
}

TEST_F(HistoryQueryTest, InspectAndStreamThroughTheQuery) {
  Turns("s1", 2);
  Cold("s1");
  auto [in, err] = query_->InspectSession(Context(), "local", "s1");
  ASSERT_FALSE(err) << err.Message();
  // Two turns, each appended as one commit of four events.
  EXPECT_EQ(in.commits, 2u);
  EXPECT_EQ(in.events, 8u);
  EXPECT_EQ(in.durable_sequence, 8u);
  EXPECT_EQ(in.session.session_id, "s1");
  // A missing visitor is refused with an error.
  EXPECT_EQ(query_->StreamSession(Context(), "local", "s1", nullptr).Message(),
            "session: stream requires query and visitor");
}

TEST_F(HistoryQueryTest, OpenSessionWithAndWithoutALiveRuntime) {
  Turns("s1", 2);
  auto live = service_->OpenSession(Context(), "local", "s1");
  ASSERT_TRUE(live.ok()) << live.error().Message();
  EXPECT_TRUE(live->can_execute);
  EXPECT_EQ(live->recovery, "ready");
  EXPECT_EQ(live->accepted_sequence, 8u);
  // Nothing has asked for this session's history yet. The Window call below gets the locator
  // built, which is why the cold session reports "ready".
  EXPECT_EQ(live->history, "preparing");
  Window("s1", {});
  Cold("s1");
  auto cold = service_->OpenSession(Context(), "local", "s1");
  ASSERT_TRUE(cold.ok()) << cold.error().Message();
  // Without a live runtime the session can be read but not run.
  EXPECT_FALSE(cold->can_execute);
  EXPECT_EQ(cold->recovery, "preparing");
  EXPECT_EQ(cold->history, "ready");
  // With no writer open, nothing can be accepted beyond what is durable, so the sequences fall
  // together.
  EXPECT_EQ(cold->accepted_sequence, cold->durable_sequence);
  EXPECT_EQ(cold->snapshot_sequence, cold->durable_sequence);
}

}  // namespace
}  // namespace tw::session

#include "session/commit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"

namespace tw::session {
namespace {

// The operation digest as its definition reads: the whole JSON text built
// by the writer, then hashed.
std::string DigestOfWrittenText(std::string_view session_id, std::string_view turn_id,
                                const std::vector<Event>& events) {
  json::Writer w;
  w.BeginObject();
  w.Key("sessionId").String(session_id);
  w.Key("turnId").String(turn_id);
  w.Key("events").BeginArray();
  for (const Event& e : events) {
    w.BeginObject();
    if (!e.id.empty()) w.Key("id").String(e.id);
    w.Key("kind").String(TrimSpace(e.kind));
    if (e.optional) w.Key("optional").Bool(true);
    if (!e.payload.empty()) w.Key("payload").Raw(json::CompactEscaped(e.payload.str()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Sha256Hex(w.Take());
}

Event Ev(std::string id, std::string kind, std::string payload, bool optional = false) {
  Event e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  e.optional = optional;
  return e;
}

// The digest is streamed in pieces; it stays the digest of the written text
// for ids and kinds that need quoting, payloads with white space, escapes,
// < > & and U+2028 in strings, large ones and none at all.
TEST(SessionCommit, OperationHashIsTheDigestOfTheWrittenText) {
  const std::string big = "{\"message\":{\"id\":\"m\",\"content\":" +
                          json::Quote(std::string(200000, 'x') + "<a href=\"&\">\n\u2028" + std::string(70000, 'y')) +
                          "}}";
  const std::vector<std::vector<Event>> batches = {
      {Ev("", "turn/start", "{\"status\":\"in_progress\"}")},
      {Ev("e\"1", " message/complete ", "{ \"a\" : [1, 2 ,\n 3], \"b\":\"<x> & \\u003c \\\" \\\\\" }", true),
       Ev("e2", "diagnostic", "")},
      {Ev("é\u2028", "message/upsert", big), Ev("", "tool/call", "\"\\u2029\u2029 > \"")},
      {Ev("e3", "todo/write", "  [ ]  "), Ev("e4", "session/title", "null")},
  };
  for (const auto& events : batches) {
    auto got = hashOperation("s<1>", "turn&1", events);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, DigestOfWrittenText("s<1>", "turn&1", events));
  }
  EXPECT_EQ(*hashOperation("s", "t", {}), DigestOfWrittenText("s", "t", {}));
  auto bad = hashOperation("s", "t", {Ev("e", "diagnostic", "{\"a\":}")});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("json: invalid character"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace tw::session

/*
 * Checks RequestJSON and SplitChunks against a scripted local server and hand-made texts. Each
 * request test queues responses, sends through call() or RequestJSON, and compares the error text
 * and whether the error counts as temporary. The server's record of requests then shows what was
 * really sent.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "desktop/botchannels/adapter.h"
#include "testing/http_server.h"

namespace tw::desktop::botchannels {
namespace {

using testing::JsonResponse;
using testing::ScriptedServer;

// A failed setup is recorded and a default client returned, so the calling test still runs to its
// end.
netclient::Client client() {
  Result<BotClient> c = HTTPClient(netclient::ProxySpec{.mode = "off"});
  EXPECT_TRUE(c.ok());
  return c.ok() ? c->http : netclient::Client();
}

// An empty err stands for success.
struct Outcome {
  std::string err;
  bool temporary = false;
};

// Without post the body is nullopt, which makes RequestJSON send a GET.
Outcome call(ScriptedServer& server, bool post = true) {
  Result<json::Value> v = RequestJSON(Background(), client(), server.url() + "/x", {{"x-extra", "1"}},
                                      post ? std::optional<std::string>("{}") : std::nullopt);
  if (v.ok()) return {};
  return {v.error().Message(), IsTemporary(v.error())};
}

TEST(RequestTest, StatusClassification) {
  struct Case {
    int status;
    bool temporary;
  };
  for (const Case& c : std::vector<Case>{{302, false},
                                         {400, false},
                                         {401, false},
                                         {403, false},
                                         {404, false},
                                         {429, true},
                                         {500, true},
                                         {503, true}}) {
    ScriptedServer server;
    testing::ScriptedResponse r = JsonResponse(c.status, "{}");
    // The target is the same server, so a followed redirect would show up as a second request.
    if (c.status == 302) r.headers.push_back({"Location", server.url() + "/elsewhere"});
    server.Enqueue(r);
    Outcome o = call(server);
    EXPECT_EQ(o.err, "provider HTTP " + std::to_string(c.status));
    EXPECT_EQ(o.temporary, c.temporary) << c.status;
    // A redirect is not followed.
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(RequestTest, BodiesAndHeaders) {
  ScriptedServer server;
  // 2097150 letters and two quotes make exactly 2097152 bytes, the largest body accepted.
  const std::string two_mib = "\"" + std::string((2 << 20) - 2, 'a') + "\"";
  server.Enqueue(JsonResponse(200, "{\"ok\":true}"));
  server.Enqueue(JsonResponse(200, two_mib));
  // The trailing space keeps the JSON valid but adds one byte, so nothing but the size limit can
  // refuse it.
  server.Enqueue(JsonResponse(200, two_mib + " "));
  server.Enqueue(JsonResponse(200, ""));
  server.Enqueue(JsonResponse(200, "not json"));
  EXPECT_EQ(call(server, false).err, "");
  EXPECT_EQ(call(server).err, "");
  Outcome over = call(server);
  EXPECT_EQ(over.err, "provider response exceeded limit");
  EXPECT_FALSE(over.temporary);
  EXPECT_EQ(call(server).err, "invalid provider response");
  EXPECT_EQ(call(server).err, "invalid provider response");
  const std::vector<testing::RecordedRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The header was given as x-extra; its case makes no difference.
  EXPECT_EQ(reqs[0].Header("X-Extra"), "1");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "{}");
}

TEST(RequestTest, RefusedConnectionIsTemporary) {
  std::string url;
  {
    ScriptedServer server;
    url = server.url();
    // Once stopped, the server leaves behind a URL on which nobody listens.
    server.Stop();
  }
  Result<json::Value> v = RequestJSON(Background(), client(), url + "/x", {}, std::nullopt);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "provider connection failed");
  EXPECT_TRUE(IsTemporary(v.error()));
  EXPECT_TRUE(IsTemporary(v.error().Wrap("send")));
  // The same text without the type is not temporary: the type decides, not the wording.
  EXPECT_FALSE(IsTemporary(Error::New("provider connection failed")));
}

TEST(RequestTest, UnusableURLIsNotRetried) {
  // The scheme is refused before a connection is tried, and since trying again cannot help, the
  // error is final.
  Result<json::Value> v = RequestJSON(Background(), client(), "ftp://127.0.0.1/x", {}, std::nullopt);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "invalid provider request");
  EXPECT_FALSE(IsTemporary(v.error()));
}

TEST(ChunksTest, CodePointsNotBytes) {
  std::string text;
  // One-byte and two-byte characters alternate, 5401 bytes in all, so counting bytes would cut at
  // other places than counting code points.
  for (int i = 0; i < 3601; ++i) text += (i % 2) ? "é" : "a";
  std::vector<std::string_view> chunks = SplitChunks(text);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(RuneCount(chunks[0]), 1800u);
  EXPECT_EQ(RuneCount(chunks[1]), 1800u);
  EXPECT_EQ(RuneCount(chunks[2]), 1u);
  EXPECT_TRUE(SplitChunks("").empty());
  // An invalid byte is one code point; a valid sequence stays whole.
  chunks = SplitChunks("\xff\xe4\xbd\xa0\x80z", 2);
  // The six bytes are four code points: FF, the three-byte sequence, 80 and z. With max 2 the
  // chunks are four and two bytes long.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "\xff\xe4\xbd\xa0");
  EXPECT_EQ(chunks[1], "\x80z");
}

}  // namespace
}  // namespace tw::desktop::botchannels

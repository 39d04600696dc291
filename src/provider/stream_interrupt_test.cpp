/*
 * Pins down how a failed model stream is named, wrapped and reported, with no network involved:
 * failures are built by hand and response bodies come from read functions over strings. The error
 * tests send a failure through classification, wrapping and the lookup of its reason. The scanner
 * tests run a StreamScanner to some point and then question it, since err(), unterminated() and
 * DecodeError() speak of where the scan stands at that moment. The last table follows a vendor's
 * error payload through parsing and ToError to the retry decision of ClassifyRecovery.
 */
#include "provider/stream_interrupt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "netclient/http.h"
#include "provider/api_errors.h"
#include "provider/errors.h"
#include "provider/recovery.h"

namespace tw::provider {
namespace {

// A body that hands out its text in pieces of `step` bytes.
StreamScanner::ReadFn Body(std::string text, size_t step = 3) {
  // The position lives behind a shared pointer because the lambda goes into a std::function:
  // copies of it then read on from the same place, and the const call operator can still move it.
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), pos, step](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min({n, step, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, take);
    *pos += take;
    return take;
  };
}

// Copies each line, because the view from line() dies with the next Scan. The loop also stops on a
// failure, so callers look at err() afterwards.
std::vector<std::string> Lines(StreamScanner& s) {
  std::vector<std::string> out;
  while (s.Scan()) out.emplace_back(s.line());
  return out;
}

TEST(StreamInterruptTest, ClassifiesFailures) {
  struct Case {
    const char* name;
    Error err;
    std::string reason;
  };
  // Some rows can only be told by their text (the stall, "broken pipe"), others by what is in the
  // chain, such as the errno or the OpError whose message says nothing of a reset. Both kinds of
  // end of input give "premature_eof", not "unexpected_eof".
  std::vector<Case> cases = {
      {"none", Error(), "premature_eof"},
      {"stall", Error::New("openai: stream stalled: no data for 45s"), "idle_timeout"},
      {"wrapped end", Errorf("read: %w", netclient::kErrEOF), "premature_eof"},
      {"cut body", Errorf("read: %w", netclient::kErrUnexpectedEOF), "premature_eof"},
      {"reset", ErrnoError("read", "", ECONNRESET), "connection_reset"},
      {"pipe words", Error::New("write: broken pipe"), "connection_reset"},
      {"network op", Error::Typed(netclient::OpError{.op = "dial"}, "dial failed"), "connection_reset"},
      {"anything", Error::New("weird"), "premature_eof"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyStreamInterrupt(c.err), c.reason) << c.name;
}

TEST(StreamInterruptTest, ReasonOfTheRecordInTheChain) {
  Error reset = ErrnoError("read", "", ECONNRESET);
  // An empty reason leaves the naming to the lookup, which classifies the cause: ECONNRESET gives
  // "connection_reset". A reason that is set wins over the cause, as "idle_timeout" does below.
  Error bare = StreamInterrupt(reset, "");
  EXPECT_EQ(StreamInterruptReason(bare.Wrap("anthropic: read stream")), "connection_reset");
  EXPECT_EQ(StreamInterruptReason(StreamInterrupt(reset, "idle_timeout")), "idle_timeout");
  EXPECT_EQ(StreamInterruptReason(reset), "");
  EXPECT_TRUE(IsStreamInterrupted(bare));
  EXPECT_FALSE(StreamInterrupt(Error(), "x"));
  EXPECT_EQ(bare.Message(), reset.Message());
}

TEST(StreamInterruptTest, StreamFailureKeepsCancellationAndWrapsBrokenConnections) {
  EXPECT_TRUE(StreamFailure(kErrCanceled).SameAs(kErrCanceled));
  Error reset = ErrnoError("read", "", ECONNRESET);
  EXPECT_EQ(StreamInterruptReason(StreamFailure(reset)), "connection_reset");
  Error other = Error::New("bad event");
  EXPECT_TRUE(StreamFailure(other).SameAs(other));
}

TEST(StreamInterruptTest, IsConnReset) {
  EXPECT_FALSE(IsConnReset(Error()));
  EXPECT_FALSE(IsConnReset(kErrNonStreamingEndpoint.Wrap("openai")));
  EXPECT_FALSE(IsConnReset(Errorf("read: %w", kErrCanceled)));
  EXPECT_TRUE(IsConnReset(Error::Typed(netclient::OpError{.op = "lookup"}, "no such host")));
  // A plain end of input counts as a broken connection here, so StreamFailure wraps it too, while
  // ClassifyStreamInterrupt names it "premature_eof".
  EXPECT_TRUE(IsConnReset(Errorf("x: %w", netclient::kErrEOF)));
  EXPECT_FALSE(IsConnReset(Error::New("status 500")));
}

TEST(StreamScannerTest, SplitsLinesAcrossReads) {
  // Arrives as "dat", "a: ", "a\r\n", "\r\nd" and so on: one line spans several reads, and the
  // fourth read holds a whole blank line and the start of the next.
  StreamScanner s(Body("data: a\r\n\r\ndata: b\nlast"));
  EXPECT_EQ(Lines(s), (std::vector<std::string>{"data: a", "", "data: b", "last"}));
  EXPECT_FALSE(s.err());
  EXPECT_TRUE(s.unterminated());

  StreamScanner t(Body("one\ntwo\n", 100));
  EXPECT_EQ(Lines(t), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(t.unterminated());
}

TEST(StreamScannerTest, LongLinesGrowTheBufferUpToTheLimit) {
  // Bytes that differ along the line: each growth keeps what was read.
  std::string big;
  // 23 divides neither 50000 nor a power of two, so a block copied to an offset wrong by such an
  // amount would not match.
  for (size_t i = 0; i < 200000; ++i) big.push_back(static_cast<char>('a' + i % 23));
  StreamScanner s(Body(big + "\nnext\n", 50000));
  ASSERT_TRUE(s.Scan());
  EXPECT_EQ(s.line(), big);
  ASSERT_TRUE(s.Scan());
  EXPECT_EQ(s.line(), "next");

  StreamScanner small(Body(std::string(2000, 'y') + "\n", 700), 1024);
  EXPECT_FALSE(small.Scan());
  EXPECT_TRUE(small.err());
}

TEST(StreamScannerTest, ReadFailureEndsTheScan) {
  bool first = true;
  StreamScanner s([&](char* buf, size_t) -> Result<size_t> {
    if (!first) return ErrnoError("read", "", ECONNRESET);
    first = false;
    std::memcpy(buf, "a\nb", 3);
    return size_t{3};
  });
  ASSERT_TRUE(s.Scan());
  EXPECT_EQ(s.line(), "a");
  // The pending "b" is not handed out as a last line: that happens only at a clean end of input.
  EXPECT_FALSE(s.Scan());
  EXPECT_EQ(ErrnoOf(s.err()), ECONNRESET);
}

TEST(StreamScannerTest, CutOffLastPayloadIsAnInterruption) {
  std::string cut = R"(data: {"choices":[{"delta":{"content":"hel)";
  StreamScanner s(Body(cut));
  ASSERT_TRUE(s.Scan());
  std::string payload(s.line().substr(6));
  Result<json::Value> parsed = json::Value::Parse(payload);
  ASSERT_FALSE(parsed.ok());
  Error err = s.DecodeError("openai", payload, parsed.error());
  EXPECT_EQ(StreamInterruptReason(err), "premature_eof");
  EXPECT_TRUE(Is(err, netclient::kErrUnexpectedEOF));
  EXPECT_TRUE(HasPrefix(err.Message(), "unexpected EOF: openai: decode stream: ")) << err.Message();

  // The same payload, now closed by a newline: the line arrived whole, so its bad JSON is a plain
  // decode error and not an interruption.
  StreamScanner t(Body(cut + "\n"));
  ASSERT_TRUE(t.Scan());
  Error plain = t.DecodeError("openai", payload, parsed.error());
  EXPECT_FALSE(IsStreamInterrupted(plain));
  EXPECT_EQ(plain.Message(),
            "openai: decode stream: " + parsed.error().Message() + " (payload " + Quote(payload) + ")");
}

TEST(StreamScannerTest, PayloadSnippets) {
  EXPECT_EQ(PayloadSnippet("  \n"), "(empty)");
  EXPECT_EQ(PayloadSnippet(" {\"a\":1} "), "\"{\\\"a\\\":1}\"");
  std::string long_payload(300, 'z');
  EXPECT_EQ(PayloadSnippet(long_payload), "\"" + std::string(120, 'z') + "\"\u2026");
}

TEST(HTTP2CodeTest, NamesTheCodeOfATransportFailure) {
  Error goaway = Error::Typed(netclient::OpError{.op = "http2", .http2_code = 11}, "GOAWAY");
  EXPECT_EQ(HTTP2TransportCode(goaway), "ENHANCE_YOUR_CALM");
  EXPECT_EQ(HTTP2TransportCode(Error::Typed(netclient::OpError{.op = "http2", .http2_code = 20}, "x")), "");
  APIError api;
  api.status = 500;
  EXPECT_EQ(HTTP2TransportCode(Error::WithCauses("both", {api.ToError(), goaway})), "");
}

}  // namespace
}  // namespace tw::provider

namespace tw::provider {
namespace {

// Error events come nested and flat; recovery sees the vendor's code or
// type, and an overload stays retryable while a refused request does not.
TEST(StreamEventErrorTest, FromPayloadAndItsRecovery) {
  struct Case {
    const char* payload;
    std::string text, code, type;
    bool retryable;
  };
  // Rows two and three share the code "provider_error", yet only the third, which also has the
  // type "server_error", is retryable. A numeric code becomes text, 529 to "529".
  const Case cases[] = {
      {R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})", "acme: Overloaded", "",
       "overloaded_error", true},
      {R"({"type":"error","sequence_number":1,"code":"provider_error","message":"flat","param":"model"})", "acme: flat",
       "provider_error", "", false},
      {R"({"message":"named","code":"provider_error","param":"input","type":"server_error"})", "acme: named",
       "provider_error", "server_error", true},
      {R"({"error":{"message":"busy","code":529,"type":null}})", "acme: busy", "529", "", true},
      {R"({"error":{"message":"bad","code":400}})", "acme: bad", "400", "", false},
      {R"({"error":{"message":"","type":"invalid_request_error"}})", "acme: stream error", "", "invalid_request_error",
       false},
      {R"({"type":"error"})", "acme: stream error", "", "", false},
      {R"(not json)", "acme: stream error", "", "", false},
      {R"({"error":"text","message":"top"})", "acme: top", "", "", false},
  };
  for (const Case& c : cases) {
    StreamEventError e = StreamEventErrorFromPayload("acme", c.payload);
    EXPECT_EQ(e.text, c.text) << c.payload;
    EXPECT_EQ(e.code, c.code) << c.payload;
    EXPECT_EQ(e.type, c.type) << c.payload;
    tw::Error err = e.ToError();
    EXPECT_EQ(err.Message(), c.text);
    RecoveryClassification r = ClassifyRecovery(err.Wrap("turn"));
    EXPECT_EQ(r.phase, "stream") << c.payload;
    EXPECT_EQ(r.code, c.code.empty() ? c.type : c.code) << c.payload;
    EXPECT_EQ(r.retryable, c.retryable) << c.payload;
    EXPECT_FALSE(IsStreamInterrupted(err));
  }
}

}  // namespace
}  // namespace tw::provider

/*
 * Pins down how session errors are sorted and how their texts are cleaned. The first test runs a
 * table of errors through the 404 check, the lost-session check and the classifier, so each row
 * shows where the three agree or differ. The second compares cleaned texts as exact strings,
 * including the cut at 500 bytes, and checks that a cleaned error still answers to its cause.
 */
#include "plugin/session_errors.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "mcpwire/conn.h"
#include "mcpwire/jsonrpc.h"
#include "plugin/spec.h"

namespace tw::plugin {
namespace {

TEST(SessionErrors, Classification) {
  // Upper case on purpose: the rejection is recognised by its code together with the message in
  // any case.
  const Error rejection = mcpwire::NewRPCError(-32005, "REJECTED BY TRANSPORT");
  const Error expired = mcpwire::NewRPCError(-32000, "Session expired");
  struct caseT {
    const char* what;
    Error err;
    bool http404, missing;
    const char* kind;
  };
  // Neighbouring rows mark the edges: "post: not found" counts as a 404 because the words end the
  // text, while "tool not found here" does not.
  const caseT cases[] = {
      {"none", Error(), false, false, ""},
      {"bare not found", Error::New("  Not Found "), true, false, "transport"},
      {"suffix", Error::New("post: not found"), true, false, "transport"},
      {"status", Error::New("server said status 404"), true, false, "transport"},
      {"middle", Error::New("tool not found here"), false, false, "transport"},
      {"json-rpc", mcpwire::NewRPCError(-32601, "method not found"), false, false, "protocol"},
      {"rejected with session phrase", Error::WithCauses("http 404", {rejection, expired}), true, true,
       "session_missing"},
      {"rejected without", Error::WithCauses("http 404", {rejection}), true, false, "transport"},
      {"library session", mcpwire::kErrSessionNotFound.Wrap("call"), false, true, "session_missing"},
      {"closed", mcpwire::kErrConnectionClosed.Wrap("calling \"tools/call\""), false, false, "stream_closed"},
      {"reset", Error::New("read: connection reset by peer"), false, false, "transport"},
      {"auth", Error::New("401 Unauthorized"), false, false, "auth_required"},
      {"deadline", Error::WithCauses("unauthorized and late", {kErrDeadlineExceeded}), false, false, "timeout"},
  };
  for (const caseT& c : cases) {
    EXPECT_EQ(isMCPHTTPNotFound(c.err), c.http404) << c.what;
    EXPECT_EQ(isExplicitMCPSessionMissing(c.err), c.missing) << c.what;
    EXPECT_EQ(classifySessionError(c.err), c.kind) << c.what;
  }
  EXPECT_TRUE(isAmbiguousTransportError(Error::New("write: Broken pipe")));
  EXPECT_FALSE(isAmbiguousTransportError(Error()));
  Spec http;
  http.Type = "http";
  EXPECT_TRUE(isStreamableHTTPNotFound(http, Error::New("not found")));
  // The same error with no Type set is not taken for a streamable-HTTP 404.
  EXPECT_FALSE(isStreamableHTTPNotFound(Spec{}, Error::New("not found")));
}

TEST(SessionErrors, CleanedTexts) {
  Spec s;
  s.WorkspaceRoot = " /home/u/proj ";
  s.Dir = "/srv/dir";
  // The blank header must be ignored, or the double spaces in a text would turn into "[redacted]".
  s.Headers = {{"X-Key", "hdr-value-1"}, {"X-Blank", "  "}};
  s.Env = {{"TOKEN_FOR_TEST", "env-value-2"}};
  const Error err = Error::New(
      "open /home/u/proj/a in /srv/dir with hdr-value-1 and env-value-2:\n\t sid-123 (session id: sid-123) done");
  EXPECT_EQ(safeErrorText(s, err, "sid-123"),
            "open [redacted]/a in [redacted] with [redacted] and [redacted]: [redacted] (session id: [redacted]) done");
  EXPECT_EQ(safeMCPErrorText(Error::New("x (Session ID: abc) y"), ""), "x (Session ID: [redacted]) y");
  EXPECT_EQ(safeMCPErrorText(Error::New("session id: abc no paren"), ""), "session id: abc no paren");
  EXPECT_EQ(safeErrorText(s, Error(), ""), "");

  // Cut at byte 500, never inside a character; a header value across the
  // cut is replaced before it.
  std::string words;
  while (words.size() < 498) words += "ab ";
  words.resize(498);  // ends "a"
  // 498 bytes and one two-byte character make exactly 500; the byte after them starts the next
  // character, so nothing has to move back.
  EXPECT_EQ(safeMCPErrorText(Error::New(words + "\xc3\xa9\xc3\xa9 tail"), ""), words + "\xc3\xa9...");
  std::string straddle = words.substr(0, 494) + " hdr-value-1 " + words;
  std::string cleaned = safeErrorText(s, Error::New(straddle), "");
  EXPECT_EQ(cleaned.find("hdr-value"), std::string::npos);
  // The header value starts at byte 495 and becomes "[redacted]" before the cut, which leaves its
  // first five bytes, "[reda", plus "...": 503 in all.
  EXPECT_EQ(cleaned.substr(495), "[reda...");
  EXPECT_EQ(cleaned.size(), 503u);

  // The cleaned error keeps its cause.
  Error sanitized = sanitizeError(s, kErrDeadlineExceeded.Wrap("call /srv/dir"), "");
  EXPECT_EQ(sanitized.Message(), "call [redacted]: context deadline exceeded");
  EXPECT_TRUE(Is(sanitized, kErrDeadlineExceeded));
  EXPECT_FALSE(sanitizeError(s, Error(), ""));
}

}  // namespace
}  // namespace tw::plugin

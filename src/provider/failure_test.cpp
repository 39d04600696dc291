/*
 * Checks how error chains become diagnostics, and also the error texts, the HTTP/2 code names and
 * the recovery classification. Answer supplies a well-formed APIError that the tests alter field
 * by field, and KindOf cuts a diagnosis down to its kind. Several tests put two records side by
 * side with WithCauses, which shows which one wins when both are in the chain.
 */
#include "provider/failure.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "provider/errors.h"
#include "provider/limit_errors.h"
#include "provider/recovery.h"

namespace tw::provider {
namespace {

// The trace id contains each punctuation mark that DiagnoseFailure accepts, and the path starts
// with a slash, so both reach the diagnostic unless a test replaces them.
APIError Answer(int status, std::string body = "") {
  APIError api;
  api.provider = "ds";
  api.provider_display_name = "DeepSeek";
  api.protocol = "openai";
  api.status = status;
  api.body = std::move(body);
  api.trace_id = "abc-123:x.y_z";
  api.request_path = "/v1/chat/completions";
  return api;
}

// Dereferences the optional unchecked, so err must hold an error; the success case is tested with
// has_value instead.
std::string KindOf(const tw::Error& err) {
  return DiagnoseFailure(err)->kind;
}

TEST(DiagnoseFailureTest, Kinds) {
  // Code 11 has a name in the HTTP/2 table, which makes the failure transport_protocol. The row
  // with code 20 has none and ends as unknown.
  HTTP2Error goaway{HTTP2Error::Type::kGoAway, 11};
  APIError limited = Answer(400, "too long");
  struct Case {
    const char* name;
    tw::Error err;
    const char* kind;
  };
  // Some rows fix precedence: the exhausted wait wraps a 503 and the replay error a 400, yet the
  // wrapping record decides the kind. Others mark the edge of an opaque 400: "{}" and a blank body
  // count as one, but "null" parses to something other than an object and so falls through to
  // request.
  const Case cases[] = {
      {"wait exhausted", RecoveryWaitExhaustedError{std::chrono::seconds(90), Answer(503).ToError()}.ToError(),
       "recovery_wait_exhausted"},
      {"quota", QuotaError{"ds", "", "openai", 402, "insufficient_quota"}.ToError(), "quota"},
      {"limit", ContextLimitError{limited, 10, 20, 0, 0}.ToError(), "limit"},
      {"output limit", OutputLimitError{limited, 20, 10}.ToError(), "limit"},
      {"replay", ReasoningReplayError{Answer(400, "reasoning_content must be passed back")}.ToError(), "protocol"},
      {"model only", Answer(400, R"({"model":"x"})").ToError(), "upstream_reason_missing"},
      {"empty object", Answer(400, "{}").ToError(), "upstream_reason_missing"},
      {"blank body", Answer(400, "   ").ToError(), "upstream_reason_missing"},
      {"error body", Answer(400, R"({"error":{"message":"bad"}})").ToError(), "request"},
      {"null body", Answer(400, "null").ToError(), "request"},
      {"goaway", goaway.ToError("http2: server sent GOAWAY").Wrap("request failed"), "transport_protocol"},
      {"unknown http2 code", HTTP2Error{HTTP2Error::Type::kStream, 20}.ToError("stream error"), "unknown"},
      {"broken stream", StreamInterruptedError{tw::Error::New("unexpected EOF"), "premature_eof"}.ToError(),
       "temporary"},
      {"rate limited", Answer(429).ToError(), "temporary"},
      {"server error, no retry",
       [] {
         // The header withdraws the retry, so the failure is not temporary, and 503 lies outside
         // 400..499, so it is not request either. Only unknown remains.
         APIError a = Answer(503);
         a.should_retry = "false";
         return a.ToError();
       }(),
       "unknown"},
      {"reset", ErrnoError("read", "", ECONNRESET), "temporary"},
      {"plain", tw::Error::New("boom"), "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.err), c.kind) << c.name;
  // An empty tw::Error means success and gives no diagnostic at all, which differs from the kind
  // unknown.
  EXPECT_FALSE(DiagnoseFailure(tw::Error()).has_value());
}

TEST(DiagnoseFailureTest, CancelledKeepsTheAnswerFields) {
  // The two causes are siblings: the cancellation must decide the kind, while the answer must
  // still supply every other field.
  tw::Error err = tw::Error::WithCauses("turn failed", {kErrCanceled, Answer(500).ToError()});
  std::optional<FailureDiagnostic> d = DiagnoseFailure(err);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, "cancelled");
  EXPECT_EQ(d->status, 500);
  EXPECT_EQ(d->provider_id, "ds");
  EXPECT_EQ(d->provider_display_name, "DeepSeek");
  EXPECT_EQ(d->protocol, "openai");
  EXPECT_EQ(d->trace_id, "abc-123:x.y_z");
  EXPECT_EQ(d->request_path, "/v1/chat/completions");
  // Pins the stored key names and their order. The empty transport code is left out because that
  // field is marked OmitEmpty.
  EXPECT_EQ(*json::Marshal(*d),
            R"({"kind":"cancelled","status":500,"traceId":"abc-123:x.y_z","providerId":"ds",)"
            R"("providerDisplayName":"DeepSeek","protocol":"openai","requestPath":"/v1/chat/completions"})");
}

TEST(DiagnoseFailureTest, DropsMalformedTraceIdsAndPaths) {
  struct Case {
    std::string trace_id, path;
    bool keep_trace, keep_path;
  };
  // The first row fails on a blank in the id and a missing leading slash. The other two sit on
  // either side of the limits: 129 against 128 characters for the id, and 1 + 512 = 513 against 1
  // + 511 = 512 bytes for the path.
  const Case cases[] = {
      {"has blank", "v1/chat", false, false},
      {std::string(129, 'a'), "/" + std::string(512, 'p'), false, false},
      {std::string(128, 'a'), "/" + std::string(511, 'p'), true, true},
  };
  for (const Case& c : cases) {
    APIError api = Answer(418);
    api.trace_id = c.trace_id;
    api.request_path = c.path;
    std::optional<FailureDiagnostic> d = DiagnoseFailure(api.ToError());
    EXPECT_EQ(d->trace_id.empty(), !c.keep_trace);
    EXPECT_EQ(d->request_path.empty(), !c.keep_path);
    // Dropping a malformed field must not change the classification.
    EXPECT_EQ(d->kind, "request");
  }
}

TEST(DiagnoseFailureTest, IdentityFromQuotaAuthAndRequestFailure) {
  // The two records disagree on purpose: "ds2" and "anthropic" against Answer's "ds" and "openai".
  // The AuthError must win, because its branch assigns the identity after the APIError has been
  // read.
  tw::Error auth = tw::Error::WithCauses(
      "denied",
      {AuthError{"", "ds2", "Mine", "anthropic", "", "", 401, true, "bad key"}.ToError(), Answer(401).ToError()});
  std::optional<FailureDiagnostic> d = DiagnoseFailure(auth);
  EXPECT_EQ(d->kind, "auth");
  EXPECT_EQ(d->status, 401);
  EXPECT_EQ(d->provider_id, "ds2");
  EXPECT_EQ(d->protocol, "anthropic");

  // ToError adds an APIError with the same identity and status, so overwriting one with the other
  // changes nothing here.
  d = DiagnoseFailure(QuotaError{"q", "Q", "responses", 402, ""}.ToError());
  EXPECT_EQ(d->kind, "quota");
  EXPECT_EQ(d->status, 402);
  EXPECT_EQ(d->provider_id, "q");

  // No APIError is present, so the identity can come only from the RequestFailure, while the
  // connection reset beneath it makes the kind temporary.
  RequestFailure rf{{"rp", "Relay", "openai"}, "request failed", ErrnoError("dial", "", ECONNRESET)};
  d = DiagnoseFailure(rf.ToError());
  EXPECT_EQ(d->kind, "temporary");
  EXPECT_EQ(d->provider_id, "rp");
  EXPECT_EQ(d->provider_display_name, "Relay");
  // Without a request path the detail is a single line with no trailing line break.
  EXPECT_EQ(FailureDiagnosticDetail(d), "Connection ID: rp");
}

TEST(FailureDiagnosticDetailTest, Lines) {
  EXPECT_EQ(FailureDiagnosticDetail(std::nullopt), "");
  FailureDiagnostic d;
  d.request_path = "/v1/messages";
  EXPECT_EQ(FailureDiagnosticDetail(d), "Request path: /v1/messages");
  // Setting the id second shows that the output order is fixed by the function: the connection
  // comes first, and the line break appears only when both lines do.
  d.provider_id = "ds";
  EXPECT_EQ(FailureDiagnosticDetail(d), "Connection ID: ds\nRequest path: /v1/messages");
}

TEST(ErrorTextTest, LabelsAndMessages) {
  EXPECT_EQ(ProviderDisplayLabel("ds", "", "anthropic"), "ds \u00b7 Anthropic Messages");
  EXPECT_EQ(ProviderDisplayLabel("", "", ""), "");
  // The display name is trimmed and beats the identifier, and an empty protocol leaves no dangling
  // separator.
  EXPECT_EQ(ProviderDisplayLabel("ds", " DeepSeek ", ""), "DeepSeek");
  // An unlisted protocol keeps its case and, with no name at all, forms the whole label.
  EXPECT_EQ(ProviderDisplayLabel("", "", " Custom "), "Custom");
  EXPECT_EQ(ProtocolDisplayName(" RESPONSES "), "Responses");
  EXPECT_EQ(ProtocolDisplayName("dashscope-responses"), "DashScope Responses");

  // With no variable name, the text falls back to "the API key" and still names the source.
  AuthError auth{"", "ds", "", "openai", "", ".env", 401, true, ""};
  EXPECT_EQ(auth.Text(),
            "authentication failed for provider \"ds \u00b7 Chat Completions\" (HTTP 401): the API key from .env is "
            "invalid or expired \u2014 update it (in .env or your environment) and retry, or run `tarnwick setup`");
  auth.key_env = "DEEPSEEK_API_KEY";
  auth.key_source = "";
  EXPECT_NE(auth.Text().find("(HTTP 401): DEEPSEEK_API_KEY is invalid"), std::string::npos);

  APIError api = Answer(429, "slow down");
  EXPECT_EQ(api.Text(), "DeepSeek \u00b7 Chat Completions: status 429: slow down");
  // Without a body, the tool context must follow the status directly, with no stray colon.
  api.body.clear();
  api.tool_context = "tool: grep";
  EXPECT_EQ(api.Text(), "DeepSeek \u00b7 Chat Completions: status 429\ntool: grep");

  QuotaError quota{"ds", "", "openai", 402, ""};
  EXPECT_EQ(quota.Text(),
            "provider \"ds \u00b7 Chat Completions\" credits or subscription quota exhausted (HTTP 402); check account "
            "allowance before continuing");
  tw::Error qe = quota.ToError();
  ASSERT_NE(As<APIError>(qe), nullptr);
  EXPECT_EQ(As<APIError>(qe)->status, 402);
  // Wrapping must not hide the record, since callers usually see it under further context.
  EXPECT_TRUE(AsQuotaError(qe.Wrap("x")).has_value());
  // By now api is a 429 with an empty body, which alone does not show an exhausted quota.
  EXPECT_FALSE(AsQuotaError(api.ToError()).has_value());

  RequestFailure rf{{"ds", "", "openai"}, "build request", tw::Error::New("bad url")};
  EXPECT_EQ(rf.ToError().Message(), "ds \u00b7 Chat Completions: build request: bad url");
  // Default-built records have no cause, which selects the fallback texts.
  EXPECT_EQ(StreamInterruptedError{}.Text(), "stream interrupted");
  EXPECT_EQ(ReasoningReplayError{}.Text(), "reasoning replay rejected");
}

TEST(HTTP2TransportCodeTest, Names) {
  EXPECT_EQ(HTTP2TransportCode(HTTP2Error{HTTP2Error::Type::kGoAway, 11}.ToError("goaway")), "ENHANCE_YOUR_CALM");
  // Codes 0 and 13 are the two ends of the table; 0 is a real code and must not be read as "none".
  EXPECT_EQ(HTTP2TransportCode(HTTP2Error{HTTP2Error::Type::kConnection, 0}.ToError("conn")), "NO_ERROR");
  EXPECT_EQ(HTTP2TransportCode(HTTP2Error{HTTP2Error::Type::kStream, 13}.ToError("s")), "HTTP_1_1_REQUIRED");
  EXPECT_EQ(HTTP2TransportCode(HTTP2Error{HTTP2Error::Type::kGoAway, 20}.ToError("goaway")), "");
  // The server answered with a 500, so the GOAWAY beside it is not reported as the transport code.
  tw::Error both =
      tw::Error::WithCauses("x", {HTTP2Error{HTTP2Error::Type::kGoAway, 1}.ToError("g"), Answer(500).ToError()});
  EXPECT_EQ(HTTP2TransportCode(both), "");
  EXPECT_EQ(HTTP2TransportCode(tw::Error()), "");
}

TEST(ClassifyRecoveryTest, Rows) {
  APIError limited = Answer(429, R"({"error":{"type":"rate_limit_error","message":"slow"}})");
  limited.retry_after = std::chrono::seconds(20);
  RecoveryClassification c = ClassifyRecovery(limited.ToError());
  EXPECT_EQ(c.phase, "headers");
  EXPECT_EQ(c.status, 429);
  // The body gives no code, so the error type stands in for it; the row below with both "bad" and
  // "t" shows that a code is preferred.
  EXPECT_EQ(c.code, "rate_limit_error");
  EXPECT_EQ(c.retry_after, std::chrono::seconds(20));
  EXPECT_TRUE(c.retryable);
  // The server's refusal overrides a status that was retryable a moment ago.
  limited.should_retry = "false";
  EXPECT_FALSE(ClassifyRecovery(limited.ToError()).retryable);
  EXPECT_FALSE(ClassifyRecovery(Answer(400).ToError()).retryable);
  // Being a 4xx does not settle it: 409 is retryable, whereas 400 is not.
  EXPECT_TRUE(ClassifyRecovery(Answer(409).ToError()).retryable);
  EXPECT_EQ(ClassifyRecovery(Answer(400, R"({"error":{"code":"bad","type":"t"}})").ToError()).code, "bad");

  // Cancellation masks the 503 beside it, so neither its phase nor its retryability shows.
  c = ClassifyRecovery(tw::Error::WithCauses("x", {kErrCanceled, Answer(503).ToError()}));
  EXPECT_EQ(c.phase, "unknown");
  EXPECT_FALSE(c.retryable);
  EXPECT_EQ(ClassifyRecovery(kErrEmptyProviderResponse.Wrap("sample")).phase, "empty");
  EXPECT_EQ(ClassifyRecovery(QuotaError{"a", "", "", 402, "c"}.ToError()).phase, "quota");
  // A connection abort counts as the connect phase even though the failed operation is "read".
  EXPECT_EQ(ClassifyRecovery(ErrnoError("read", "", ECONNABORTED)).phase, "connect");
  EXPECT_EQ(ClassifyRecovery(tw::Error::New("x")).phase, "unknown");
}

}  // namespace
}  // namespace tw::provider

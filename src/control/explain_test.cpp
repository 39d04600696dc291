// Failure texts built from the provider core's own errors, as the sending
// layer makes them from an HTTP answer.

#include "control/explain.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "base/strings.h"
#include "control/turn_events.h"
#include "gtest/gtest.h"
#include "i18n/messages.h"
#include "provider/api_errors.h"
#include "provider/errors.h"
#include "provider/limit_errors.h"
#include "secrets/mask.h"

namespace tw::control {
namespace {

provider::SendIdentity Acme() {
  provider::SendIdentity id;
  id.provider = "acme";
  id.protocol = "openai";
  id.key_env = "ACME_API_KEY";
  id.key_source = ".env";
  id.has_key = true;
  return id;
}

Error Answer(int status, std::string_view body, provider::ResponseHeaders headers = {},
             provider::SendIdentity id = Acme()) {
  return provider::ResponseError(id, status, headers, body, "/v1/chat/completions", WallTime{});
}

const i18n::Messages& En() {
  return i18n::English();
}

TEST(ExplainError, StatusSentencesKeepTheReasonAndTheOriginal) {
  const Error original = Answer(429, R"({"error":{"message":"too many requests"}})", {{"x-trace-id", "abc"}});
  const Error got = explainError(original);
  EXPECT_EQ(got.Message(),
            "acme · Chat Completions: " + En().ProviderErrRateLimited + "\ntoo many requests\nTrace ID: abc");
  EXPECT_EQ(En().ProviderErrRateLimited,
            "Rate limit reached (HTTP 429): too many requests (TPM/RPM). Slow down or try again shortly.");
  EXPECT_TRUE(Is(got, original));
  ASSERT_NE(As<provider::APIError>(got), nullptr);
  EXPECT_EQ(As<provider::APIError>(got)->status, 429);
  ASSERT_NE(got.Payload<explainedError>(), nullptr);
  // Explaining twice changes nothing.
  EXPECT_TRUE(explainError(got).SameAs(got));

  // An unknown status and a plain error come back as they were.
  const Error teapot = Answer(418, "short and stout");
  EXPECT_TRUE(explainError(teapot).SameAs(teapot));
  const Error plain = Error::New("disk on fire");
  EXPECT_TRUE(explainError(plain).SameAs(plain));
  EXPECT_FALSE(explainError(Error()));
  // A turn that could not be made durable keeps its own text, even when the
  // failed append carried a provider answer.
  const Error ledger = Errorf("%w: %w", kErrTurnEventLedgerUnavailable, original);
  EXPECT_TRUE(explainError(ledger).SameAs(ledger));

  struct Case {
    int status;
    std::string sentence;
  };
  const Case cases[] = {{503, En().ProviderErrServerBusy},
                        {404, En().ProviderErrNotFound},
                        {422, En().ProviderErrUnprocessable},
                        {400, En().ProviderErrBadRequest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(explainError(Answer(c.status, R"({"error":{"message":"why"}})")).Message(),
              "acme · Chat Completions: " + c.sentence + "\nwhy");
  }
  // A server-side status without a sentence of its own (an overload's 529,
  // a gateway's 502) says what happened and what to do, then the reason.
  for (int status : {502, 529}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(explainError(Answer(status, R"({"error":{"message":"why"}})")).Message(),
              "acme · Chat Completions: " + Sprintf(En().ProviderErrServerStatusFmt, static_cast<long long>(status)) +
                  "\nwhy");
  }
  EXPECT_EQ(Sprintf(En().ProviderErrServerStatusFmt, 529LL),
            "Server error (HTTP 529): the provider could not answer this request. Please try again shortly.");
  // A server fault keeps its reason inside its one line.
  EXPECT_EQ(explainError(Answer(500, R"({"error":{"message":"why"}})")).Message(),
            "acme · Chat Completions: " + En().ProviderErrServer + " (why)");
  // A 403 that reaches the controller as a plain answer reads like a 401.
  provider::APIError forbidden;
  forbidden.provider = "acme";
  forbidden.protocol = "openai";
  forbidden.status = 403;
  EXPECT_EQ(explainError(forbidden.ToError()).Message(), "acme · Chat Completions: " + En().ProviderErrAuth);
  // Without a display name or protocol no label is put in front.
  forbidden.protocol.clear();
  EXPECT_EQ(explainError(forbidden.ToError()).Message(), En().ProviderErrAuth);
}

TEST(ExplainError, ReasonsAreCutAndCleaned) {
  // A body that is no JSON is the reason itself, cut at 800 code points.
  const std::string long_body = Repeat("é", 900);
  std::string got = explainError(Answer(503, long_body)).Message();
  EXPECT_NE(got.find("\n" + Repeat("é", 800) + "…"), std::string::npos) << got;
  EXPECT_EQ(got.find(Repeat("é", 801)), std::string::npos);

  // A trace identifier of 250 characters shows its first 200 and "…".
  const std::string trace(250, 't');
  got = explainError(Answer(503, "", {{"trace-id", trace}})).Message();
  EXPECT_TRUE(HasSuffix(got, "\nTrace ID: " + std::string(200, 't') + "…")) << got;

  // The status message of a vendor body, when there is no error message.
  got = explainError(Answer(503, R"({"base_resp":{"status_msg":"overloaded"}})")).Message();
  EXPECT_TRUE(HasSuffix(got, "\noverloaded")) << got;

  // A server fault's page, with its trace identifier, on the one line of
  // its sentence: white space made single blanks, cut at 200 code points.
  const std::string page = "<html>\n  <body>\r\n\t<h1>Internal   Server Error</h1>\n" + Repeat("x", 300);
  got = explainError(Answer(500, page, {{"trace-id", "abc"}})).Message();
  EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  const std::string inline_body = "<html> <body> <h1>Internal Server Error</h1> " + Repeat("x", 300);
  EXPECT_TRUE(HasSuffix(got, En().ProviderErrServer + " (" + inline_body.substr(0, 200) + "…; Trace ID: abc)")) << got;

  // Key fragments echoed by the provider, and registered secrets, never show.
  secrets::RememberValues({{"ACME_API_KEY", "hunter2-registered-value"}});
  got = explainError(Answer(500, R"({"error":{"message":"bad key hunter2-registered-value, )"
                                 R"(also Bearer sk-proj-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}})"))
            .Message();
  secrets::ForgetValues({{"ACME_API_KEY", "hunter2-registered-value"}});
  EXPECT_EQ(got.find("hunter2-registered-value"), std::string::npos) << got;
  EXPECT_EQ(got.find("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << got;
}

TEST(ExplainError, ContentReviewRejections) {
  provider::SendIdentity minimax = Acme();
  minimax.provider = "minimax-cn";
  std::string got =
      explainError(Answer(422, R"({"base_resp":{"status_code":1026,"status_msg":"flagged"}})", {}, minimax)).Message();
  EXPECT_EQ(got, "minimax-cn · Chat Completions: " + En().ProviderErrInputSensitive + "\nflagged");
  got =
      explainError(Answer(422, R"({"base_resp":{"status_code":1027,"status_msg":"flagged"}})", {}, minimax)).Message();
  EXPECT_EQ(got, "minimax-cn · Chat Completions: " + En().ProviderErrOutputSensitive + "\nflagged");
  // 10267 is another number; and 1026 means nothing for other providers.
  got = explainError(Answer(422, R"({"error":{"message":"code 10267"}})", {}, minimax)).Message();
  EXPECT_EQ(got, "minimax-cn · Chat Completions: " + En().ProviderErrUnprocessable + "\ncode 10267");
  got = explainError(Answer(422, R"({"error":{"message":"code 1026"}})")).Message();
  EXPECT_EQ(got, "acme · Chat Completions: " + En().ProviderErrUnprocessable + "\ncode 1026");
  got = explainError(Answer(422, R"({"error":{"message":"output new_sensitive"}})")).Message();
  EXPECT_TRUE(HasPrefix(got, "acme · Chat Completions: " + En().ProviderErrOutputSensitive)) << got;
}

TEST(ExplainError, AuthenticationQuotaLimitsWaitsAndStreams) {
  // A rejected key names its variable and where it came from.
  std::string got = explainError(Answer(401, R"({"error":{"message":"invalid key"}})")).Message();
  EXPECT_EQ(got, "acme · Chat Completions: " + En().ProviderErrAuthRejected + " (ACME_API_KEY from .env)\ninvalid key");
  provider::SendIdentity no_key = Acme();
  no_key.has_key = false;
  no_key.key_source.clear();
  got = explainError(Answer(401, "", {}, no_key)).Message();
  EXPECT_EQ(got, "acme · Chat Completions: " + En().ProviderErrAuth + " (ACME_API_KEY)");
  // The model is not offered in this format.
  got = explainError(Answer(401, R"({"error":{"message":"model grok-4.5 not supported for format anthropic"}})", {},
                            [] {
                              provider::SendIdentity id = Acme();
                              id.provider = "opencode-go";
                              return id;
                            }()))
            .Message();
  EXPECT_EQ(got, "opencode-go · Chat Completions: " + En().ProviderErrModelFormatMismatch + "\n" +
                     En().ProviderErrOpenCodeGoGrokRoute + "\nmodel grok-4.5 not supported for format anthropic");

  // Exhausted credits.
  got = explainError(Answer(402, R"({"error":{"message":"no credit"}})")).Message();
  EXPECT_EQ(got, Sprintf(En().ProviderErrQuotaExhaustedFmt, "acme · Chat Completions", 402));

  // A context overflow with its numbers; with no window it is a plain 400.
  provider::ContextLimitError limit;
  limit.api_error = provider::APIError{};
  limit.api_error->provider = "acme";
  limit.api_error->protocol = "openai";
  limit.api_error->status = 400;
  limit.api_error->body = "too long";
  limit.window_tokens = 1000;
  limit.prompt_tokens = 900;
  limit.completion_tokens = 200;
  limit.requested_tokens = 1100;
  got = explainError(limit.ToError()).Message();
  EXPECT_EQ(got, "acme · Chat Completions: " + Sprintf(En().ProviderErrContextOverflowFmt, 900, 200, 1100, 1000) +
                     "\ntoo long");
  limit.window_tokens = 0;
  got = explainError(limit.ToError()).Message();
  EXPECT_EQ(got, "acme · Chat Completions: " + En().ProviderErrBadRequest + "\ntoo long");

  // A recovery wait that gave up after ninety seconds.
  provider::RecoveryWaitExhaustedError wait;
  wait.waited = std::chrono::milliseconds(90'400);
  wait.cause = Answer(503, R"({"error":{"message":"busy"}})");
  const Error waited = wait.ToError();
  got = explainError(waited).Message();
  EXPECT_EQ(got, Sprintf(En().ProviderErrWaitExhaustedFmt, "1m30s") + "\nHTTP 503\nbusy");
  EXPECT_TRUE(Is(explainError(waited), waited));
  wait.cause = Error::New("no route to host");
  EXPECT_EQ(explainRecoveryWait(wait), Sprintf(En().ProviderErrWaitExhaustedFmt, "1m30s") + "\nno route to host");

  // Broken streams.
  provider::StreamInterruptedError cut;
  cut.err = Error::New("unexpected EOF");
  cut.reason = "premature_eof";
  got = explainError(cut.ToError()).Message();
  EXPECT_EQ(got, Sprintf(En().ProviderErrStreamInterruptedFmt, "unexpected EOF"));
  got = explainError(provider::kErrNonStreamingEndpoint.Wrap("acme")).Message();
  EXPECT_EQ(got, Sprintf(En().ProviderErrNonStreamingFmt, "acme: endpoint returned a non-streaming response"));
}

// A full disk is told in one sentence; only a turn the store refused for
// want of space takes the chat's form of it.
TEST(ExplainError, AFullDiskIsToldInOneSentence) {
  EXPECT_EQ(DiskFullText(kDiskFullRunThen),
            "the disk is full (no space left on device): free disk space, then run again");
  EXPECT_EQ(DiskFullText(kDiskFullTurnThen), "the disk is full (no space left on device): this turn cannot be saved");
  const Error full = ErrnoError("write", "/state/events.frames", ENOSPC);
  struct row {
    const char* name;
    Error err;
    bool refused_for_space;
  };
  for (const row& r : {
           row{"the store refused the turn's end", Errorf("%w: %w", kErrTurnEventLedgerUnavailable, full), true},
           row{"the content store refused a payload",
               Errorf("%w: prepare event e1 content: stage session content: %w", kErrTurnEventLedgerUnavailable, full),
               true},
           row{"the store refused for another reason",
               Errorf("%w: %w", kErrTurnEventLedgerUnavailable, ErrnoError("write", "/x", EACCES)), false},
           row{"a full disk outside the store", full, false},
           row{"no error", Error(), false},
       }) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(TurnRefusedForSpace(r.err), r.refused_for_space);
  }
}

}  // namespace
}  // namespace tw::control

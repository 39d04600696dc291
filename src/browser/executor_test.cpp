/*
 * Pins the exact wording the outcome functions give for each kind of executor error and action
 * result, since a model acts on these texts. Table-driven cases run translate and actOutcome with
 * one fixed description, "click e12 on tab-3", which therefore appears in the expected strings.
 * Two small tests cover the session lookup and the JSON keys of an action request.
 */
#include "browser/executor.h"

#include <gtest/gtest.h>

#include "tool/errors.h"

namespace tw::browser {
namespace {

// The expected texts are written out in full rather than shared with the code under test, so a
// change of wording there fails here.
constexpr char kStale[] =
    "blocked: stale reference - the page changed since that snapshot. Call browser_snapshot again and act with its "
    "documentToken and a fresh operationId.";
constexpr char kTakenOver[] =
    "blocked: the user took over this tab, which invalidated every earlier reference. Wait for the user to finish, "
    "then call browser_snapshot again before acting.";
constexpr char kNoGrant[] =
    "blocked: this task holds no browser grant. The browser is unavailable until the host grants access; do not "
    "retry.";
constexpr char kUnknown[] =
    "outcome unknown: the browser did not confirm whether click e12 on tab-3 ran. It may or may not have taken "
    "effect, so it must not be retried with the same or a new operationId. Call browser_snapshot to observe the page "
    "before deciding what to do next.";

// Each sentinel, found through wrapping, gives its text; the stale test
// comes before the unknown one, and any other error is returned as it is.
TEST(TranslateTest, SentinelsBecomeTheirTexts) {
  struct Case {
    std::string name;
    Error err;
    std::string blocked;  // empty: not a BlockedError
    std::string text;
  };
  // The first case wraps two sentinels at once and fixes which of them wins; the last wraps its
  // sentinel through a format string instead of Wrap.
  const std::vector<Case> cases = {
      {"stale and unknown", Error::WithCauses("act", {ErrStaleReference, ErrOutcomeUnknown}), kStale, kStale},
      {"wrapped stale", ErrStaleReference.Wrap("host"), kStale, kStale},
      {"taken over", ErrTakenOver.Wrap("tab-3"), kTakenOver, kTakenOver},
      {"no grant", ErrNoGrant, kNoGrant, kNoGrant},
      {"unknown", Errorf("%w: operationId already recorded", ErrOutcomeUnknown), "", kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error got = internal::translate(c.err, "click e12 on tab-3");
    EXPECT_EQ(got.Message(), c.text);
    std::optional<std::string> blocked = tool::BlockedMessage(got);
    // A missing blocked message reads as "", which is how the unknown case shows that its error is
    // not a BlockedError.
    EXPECT_EQ(blocked.value_or(""), c.blocked);
  }
  const Error other = Error::New("cdp: socket closed");
  // An unmatched error must come back as the same error, not one with an equal message, so callers
  // can still compare it by identity.
  EXPECT_TRUE(internal::translate(other, "click e12 on tab-3").SameAs(other));
  EXPECT_FALSE(internal::translate(Error(), "x"));
}

TEST(ActOutcomeTest, TheOutcomeDecidesTheText) {
  struct Case {
    std::string name;
    ActResult result;
    std::string text;  // the answer, or the error's text
    bool ok;
  };
  const std::string retry = ". Take a new browser_snapshot and retry with its documentToken and a fresh operationId.";
  // The results are filled by position: executed, reason, document token, outcome. The first case
  // sets executed and "unknown" together to show that the outcome wins.
  const std::vector<Case> cases = {
      {"unknown though executed", {true, "", "T", "unknown"}, kUnknown, false},
      {"executed with a token", {true, "", "T", ""}, "executed: click e12 on tab-3\ndocumentToken: T", true},
      {"executed by outcome", {false, "", "", "executed"}, "executed: click e12 on tab-3", true},
      {"nothing reported", {}, "not_executed: click e12 on tab-3 (no reason reported)" + retry, false},
      {"a reason",
       {false, "the element is disabled", "", "not_executed"},
       "not_executed: click e12 on tab-3 (the element is disabled)" + retry,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = internal::actOutcome(c.result, "click e12 on tab-3");
    EXPECT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.text);
    if (!got.ok()) {
      // Neither a "not_executed" nor an "unknown" answer is a BlockedError, unlike the stale,
      // take-over and grant errors.
      EXPECT_FALSE(tool::BlockedMessage(got.error()));
    }
  }
}

TEST(SessionFromContextTest, NothingStoresASession) {
  EXPECT_EQ(SessionFromContext(Background()), "");
}

// The request's JSON keys are its field names, as the desktop ledger's
// digest reads them.
TEST(ActRequestTest, WritesItsFieldNames) {
  // Only three fields are set, so the expected text also fixes how unset ones are written: strings
  // as "", lists as null, numbers as 0.
  ActRequest r;
  r.operation_id = "op-1";
  r.action = "click";
  r.ref = "e1";
  Result<std::string> text = json::Marshal(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"OperationID":"op-1","TabID":"","DocumentToken":"","Action":"click","Ref":"e1","Text":"","Keys":"",)"
            R"("Options":null,"Files":null,"Submit":false,"DeltaX":0,"DeltaY":0})");
}

}  // namespace
}  // namespace tw::browser

/*
 * Drives handleElicitation with a scripted broker and compares the marshalled replies, the
 * requests the broker saw and the error texts. One broker and one context serve the whole test, so
 * the list in asked grows from step to step and the checks on its size depend on the order of the
 * calls.
 */
#include "plugin/elicitation.h"

#include "base/context.h"
#include "gtest/gtest.h"
#include "mcpinteraction/broker.h"

namespace tw::plugin {
namespace {

// A broker that gives a set answer and keeps what it was asked.
class scriptedBroker : public mcpinteraction::Broker {
 public:
  // Records the request before answering, so a call that ends in an error is counted too.
  std::pair<mcpinteraction::Result, Error> Interact(const Context&, const mcpinteraction::Request& r) override {
    asked.push_back(r);
    return {answer, err};
  }
  mcpinteraction::Result answer;
  Error err;
  std::vector<mcpinteraction::Request> asked;
};

TEST(Elicitation, TheCallsBrokerAnswersTheServer) {
  const std::string form =
      R"({"mode":"form","message":"Name?","requestedSchema":{"type":"object"},"elicitationId":"e-1"})";
  // No broker in the context: "cancel", nobody asked.
  Result<ElicitationResult> none = handleElicitation(Background(), "docs", form);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(MarshalElicitationResult(*none), R"({"action":"cancel"})");

  auto b = std::make_shared<scriptedBroker>();
  b->answer = {"accept", {{"name", json::RawMessage(R"("Ada")")}}};
  const Context ctx = mcpinteraction::WithBroker(Background(), b);
  Result<ElicitationResult> got = handleElicitation(ctx, "docs", form);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(MarshalElicitationResult(*got), R"({"action":"accept","content":{"name":"Ada"}})");
  ASSERT_EQ(b->asked.size(), 1u);
  // The handler does not set ID, so the broker sees it empty.
  EXPECT_EQ(b->asked[0].ID, "");
  EXPECT_EQ(b->asked[0].Server, "docs");
  EXPECT_EQ(b->asked[0].Mode, "form");
  EXPECT_EQ(b->asked[0].Message, "Name?");
  // Compared as text, since the schema is passed on as raw JSON.
  EXPECT_EQ(b->asked[0].RequestedSchema.str(), R"({"type":"object"})");
  EXPECT_EQ(b->asked[0].ElicitationID, "e-1");

  // What a declined or cancelled form held is not handed over.
  for (const char* action : {"decline", "cancel"}) {
    b->answer = {action, {{"name", json::RawMessage(R"("Ada")")}}};
    got = handleElicitation(ctx, "docs", form);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->content.empty()) << action;
    EXPECT_EQ(MarshalElicitationResult(*got), std::string(R"({"action":")") + action + R"("})");
    // Marshals a result that still holds content, to check the marshaller's own test of the action
    // apart from the handler's clearing.
    EXPECT_EQ(MarshalElicitationResult({action, {{"name", json::RawMessage(R"("Ada")")}}}),
              std::string(R"({"action":")") + action + R"("})");
  }

  // An address that may not be offered never reaches the broker.
  got = handleElicitation(ctx, "docs", R"({"mode":"url","url":"https://a.test/?password=1"})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->action, "cancel");
  // One accept, one decline and one cancel make three; a fourth entry would mean the URL request
  // had been passed on.
  EXPECT_EQ(b->asked.size(), 3u);

  struct caseT {
    const char* params;
    mcpinteraction::Result answer;
    Error err;
    const char* want;
  };
  const caseT failures[] = {
      {"{not json", {"accept", {}}, Error(), "decode elicitation request: "},
      {"[]", {"accept", {}}, Error(), "decode elicitation request: parameters are not an object"},
      {R"({"mode":"form"})", {"ok", {}}, Error(), "invalid elicitation action \"ok\""},
      {R"({"mode":"form"})", {"cancel", {}}, Error::New("context canceled"), "context canceled"},
  };
  for (const caseT& c : failures) {
    b->answer = c.answer;
    b->err = c.err;
    Result<ElicitationResult> r = handleElicitation(ctx, "docs", c.params);
    ASSERT_FALSE(r.ok()) << c.params;
    // rfind from position 0 can match only at the start, so want is a prefix and the parser's
    // wording after it may vary.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
}

}  // namespace
}  // namespace tw::plugin

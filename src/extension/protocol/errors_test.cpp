#include "extension/protocol/errors.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tw::extension::protocol {
namespace {

TEST(ErrorReasons, NewProtocolErrorTakesTheTablesDescription) {
  Result<ProtocolError> gap = NewProtocolError("stream_gap");
  ASSERT_TRUE(gap.ok());
  EXPECT_EQ(gap->reason, "stream_gap");
  EXPECT_EQ(gap->message, "A provider stream chunk is missing from the ordered sequence.");
  const Error err = gap->ToError();
  EXPECT_EQ(err.Message(), gap->message);
  ASSERT_NE(AsProtocolError(err.Wrap("sidecar")), nullptr);
  EXPECT_EQ(AsProtocolError(err.Wrap("sidecar"))->reason, "stream_gap");

  Result<ProtocolError> unknown = NewProtocolError("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "protocol: unknown extension error reason \"nope\"");
  EXPECT_EQ(MustProtocolError(kReasonInternal).message, "An internal extension protocol error occurred.");
  EXPECT_EQ(AsProtocolError(Errorf("plain")), nullptr);
}

TEST(ErrorReasons, DataMustAgreeWithTheTable) {
  struct Case {
    ProtocolErrorData data;
    std::string want;
  };
  const Case cases[] = {
      {{"internal", true}, ""},
      {{"internal", false}, "retryable must match the frozen error table for \"internal\""},
      {{"invalid_params", false}, ""},
      {{"invalid_params", true}, "retryable must match the frozen error table for \"invalid_params\""},
      {{"nope", false}, "unknown extension error reason \"nope\""},
  };
  for (const Case& c : cases) {
    const Error err = c.data.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.data.reason;
  }
  // Received data is decoded the checked way: the reason is an enumeration.
  Result<ProtocolErrorData> bad = DecodeAndValidate<ProtocolErrorData>(R"({"reason":"nope","retryable":false})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "params.reason has invalid enum value \"nope\"");
  Result<ProtocolErrorData> flag = DecodeAndValidate<ProtocolErrorData>(R"({"reason":"stream_gap","retryable":false})");
  ASSERT_FALSE(flag.ok());
  EXPECT_EQ(flag.error().Message(), "retryable must match the frozen error table for \"stream_gap\"");
  Result<ProtocolErrorData> good = DecodeAndValidate<ProtocolErrorData>(R"({"reason":"stream_gap","retryable":true})");
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(*json::Marshal(*good), R"({"reason":"stream_gap","retryable":true})");
}

TEST(ErrorReasons, ContractsAreSortedByReason) {
  const std::vector<ErrorContract> contracts = ErrorContracts();
  ASSERT_EQ(contracts.size(), 20u);
  EXPECT_EQ(contracts[0].reason, "activation_failed");
  EXPECT_EQ(contracts[1].reason, "capability_not_declared");
  EXPECT_EQ(contracts[2].reason, "cleanup_failed");
  EXPECT_EQ(contracts.back().reason, "unsupported_version");
  for (size_t i = 1; i < contracts.size(); ++i) EXPECT_LT(contracts[i - 1].reason, contracts[i].reason);
  for (const ErrorContract& c : contracts) {
    const ErrorSpec* spec = LookupErrorReason(c.reason);
    ASSERT_NE(spec, nullptr) << c.reason;
    EXPECT_EQ(c.json_rpc_code, spec->code);
    EXPECT_EQ(c.retryable, spec->retryable);
  }
  EXPECT_EQ(*json::Marshal(contracts[2]),
            R"({"reason":"cleanup_failed","jsonRpcCode":-32000,)"
            R"("message":"Component cleanup failed while disposing scoped effects.","retryable":true})");
  const std::pair<const char*, int> codes[] = {
      {"protocol_error", -32600}, {"unknown_method", -32601}, {"invalid_params", -32602}, {"internal", -32603}};
  for (const auto& [reason, code] : codes) EXPECT_EQ(LookupErrorReason(reason)->code, code) << reason;
  EXPECT_EQ(LookupErrorReason("frame_too_large")->code, -32000);
}

}  // namespace
}  // namespace tw::extension::protocol

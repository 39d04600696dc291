/*
 * Pins the reason table and its conversions to exact codes, texts and JSON, since peers depend on
 * them. The first tests work on values alone: building an error, checking received data, listing
 * the contracts and forming the JSON-RPC error. The last one runs a real rpcwire connection over
 * two pipes, with the test playing the peer, and checks the reply line byte for byte.
 */
#include "extension/protocol/errors.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "base/context.h"
#include "base/json.h"
#include "fileutil/unique_fd.h"
#include "rpcwire/conn.h"

namespace tw::extension::protocol {
namespace {

TEST(ErrorReasons, NewProtocolErrorTakesTheTablesDescription) {
  Result<ProtocolError> gap = NewProtocolError("stream_gap");
  ASSERT_TRUE(gap.ok());
  EXPECT_EQ(gap->reason, "stream_gap");
  EXPECT_EQ(gap->message, "A provider stream chunk is missing from the ordered sequence.");
  const Error err = gap->ToError();
  EXPECT_EQ(err.Message(), gap->message);
  // Wrapping puts another error on top, so this shows that the search goes down the chain and not
  // just to the outermost error.
  ASSERT_NE(AsProtocolError(err.Wrap("sidecar")), nullptr);
  EXPECT_EQ(AsProtocolError(err.Wrap("sidecar"))->reason, "stream_gap");

  Result<ProtocolError> unknown = NewProtocolError("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "protocol: unknown extension error reason \"nope\"");
  EXPECT_EQ(MustProtocolError(kReasonInternal).message, "An internal extension protocol error occurred.");
  // An error that never held a ProtocolError gives null rather than a made-up reason.
  EXPECT_EQ(AsProtocolError(Errorf("plain")), nullptr);
}

TEST(ErrorReasons, DataMustAgreeWithTheTable) {
  struct Case {
    // An empty want means that Validate must accept the data.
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
    // An Error is true when it holds a failure, so success is turned into the empty string to
    // compare with want.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.data.reason;
  }
  // Received data is decoded the checked way: the reason is an enumeration.
  Result<ProtocolErrorData> bad = DecodeAndValidate<ProtocolErrorData>(R"({"reason":"nope","retryable":false})");
  // The enumeration rule fails before Validate is asked, which is why the text names params.reason
  // and differs from the one for "nope" above.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "params.reason has invalid enum value \"nope\"");
  // Here the reason is a known one, so decoding gets as far as Validate, which finds false where
  // the row of stream_gap says true.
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
  // Strictly less, so this catches a duplicate reason as well as a wrong order.
  for (size_t i = 1; i < contracts.size(); ++i) EXPECT_LT(contracts[i - 1].reason, contracts[i].reason);
  for (const ErrorContract& c : contracts) {
    const ErrorSpec* spec = LookupErrorReason(c.reason);
    ASSERT_NE(spec, nullptr) << c.reason;
    EXPECT_EQ(c.json_rpc_code, spec->code);
    EXPECT_EQ(c.retryable, spec->retryable);
  }
  // Comparing the whole text pins the key names and their order too.
  EXPECT_EQ(*json::Marshal(contracts[2]),
            R"({"reason":"cleanup_failed","jsonRpcCode":-32000,)"
            R"("message":"Component cleanup failed while disposing scoped effects.","retryable":true})");
  const std::pair<const char*, int> codes[] = {
      {"protocol_error", -32600}, {"unknown_method", -32601}, {"invalid_params", -32602}, {"internal", -32603}};
  for (const auto& [reason, code] : codes) EXPECT_EQ(LookupErrorReason(reason)->code, code) << reason;
  EXPECT_EQ(LookupErrorReason("frame_too_large")->code, -32000);
}

TEST(ErrorReasons, RPCErrorCarriesTheTablesCodeAndFlag) {
  // The message differs from the table's description, to show that RPCError keeps the caller's
  // text and takes just the code and flag from the row.
  const ProtocolError e{"invalid_params", "params.seq is below its minimum"};
  const rpcwire::RPCError r = e.RPCError();
  EXPECT_EQ(r.code, -32602);
  EXPECT_EQ(r.message, "params.seq is below its minimum");
  EXPECT_EQ(*r.data.Encode(), R"({"reason":"invalid_params","retryable":false})");
  const Error as_error = e.ToError();
  // Found through the cause that ToError attaches, not through the ProtocolError itself.
  const rpcwire::RPCError* carried = As<rpcwire::RPCError>(as_error);
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->code, -32602);
  EXPECT_EQ(e.ToError().Message(), e.message);

  const rpcwire::RPCError none = RPCErrorOf(nullptr);
  EXPECT_EQ(none.code, -32603);
  EXPECT_EQ(none.message, "internal error");
  EXPECT_TRUE(none.data.empty());
  // A reason outside the table falls back to the internal row, so both the code and the reason in
  // the data change.
  const rpcwire::RPCError odd = ProtocolError{"made_up", "m"}.RPCError();
  EXPECT_EQ(odd.code, -32603);
  EXPECT_EQ(*odd.data.Encode(), R"({"reason":"internal","retryable":true})");
}

// A handler of a sidecar's connection that fails with a protocol error is
// answered with the reason's code and data, which the peer can check.
TEST(ErrorReasons, AHandlerFailureReachesThePeerWithItsReason) {
  // In each pair index 0 is the read end and index 1 the write end. The connection reads requests
  // from to_conn and writes replies to from_conn; the test holds the opposite ends.
  int to_conn[2];
  int from_conn[2];
  ASSERT_EQ(::pipe2(to_conn, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_conn, O_CLOEXEC), 0);
  fileutil::UniqueFd peer_out(to_conn[1]);
  fileutil::UniqueFd peer_in(from_conn[0]);
  rpcwire::Conn conn{fileutil::UniqueFd(to_conn[0]), fileutil::UniqueFd(from_conn[1]),
                     rpcwire::ExtensionOptions("acme")};
  conn.Handle("host/content/read", [](const Context&, const json::RawMessage&) -> Result<rpcwire::HandlerResponse> {
    // The extra Wrap checks that the reply is built from the carried error: "content store" must
    // not show up in the message sent to the peer.
    return MustProtocolError(kReasonContentRefExpired).ToError().Wrap("content store");
  });
  // Serve keeps running until its input ends, so it needs its own thread while this one plays the
  // peer.
  std::future<Error> served = std::async(std::launch::async, [&] { return conn.Serve(Background()); });

  const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"host/content/read","params":{}})"
                              "\n";
  ASSERT_EQ(::write(peer_out.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string line;
  // A pipe may deliver the reply in pieces, so reading goes on until the newline that ends the
  // frame. The poll limit of 60000 ms turns a missing reply into a failure instead of a hang.
  while (line.find('\n') == std::string::npos) {
    pollfd p{peer_in.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 60000), 0);
    char buf[4096];
    const ssize_t n = ::read(peer_in.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    line.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"The referenced content has expired.",)"
                  R"("data":{"reason":"content_ref_expired","retryable":true}}})"
                  "\n");
  Result<json::Value> frame = json::Value::Parse(line);
  ASSERT_TRUE(frame.ok());
  // Decodes the data as a peer would, which shows that what RPCError produces passes Validate on
  // the other side.
  Result<ProtocolErrorData> data = DecodeAndValidate<ProtocolErrorData>(frame->Find("error")->Find("data")->Raw());
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(data->reason, "content_ref_expired");

  // Closing the write end gives the connection end of file, which lets Serve return. This must
  // come before get(), which would otherwise wait for ever.
  peer_out.Reset();
  EXPECT_FALSE(served.get());
}

}  // namespace
}  // namespace tw::extension::protocol

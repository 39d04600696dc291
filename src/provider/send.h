#pragma once

// HTTP sending for every model adapter. SendWithRetry makes one attempt and
// exactly one more only when the first failed on a pooled connection that had
// gone stale while idle; it counts every request that goes out (also one
// that the HTTP client resends by itself after a dead pooled connection),
// observes every attempt (observation.h), and turns every outcome other than
// HTTP 200 into one typed error (api_errors.h). It never waits between
// attempts and never retries on a status: back-off belongs to the caller.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "netclient/http.h"
#include "provider/api_errors.h"
#include "provider/observation.h"
#include "provider/provider.h"

namespace tw::provider {

// A response of status 200 whose body is still arriving. Body reads are
// observed ("body_received", then "body_eof" or "body_error"; closing first
// gives "body_closed"). Move-only; one reader at a time. The transfer ends
// with the context of the request, so cancelling that context (or a parent
// of it) aborts a read that is blocked on the body.
class ResponseAccess;

class ModelResponse {
 public:
  ModelResponse() = default;
  ModelResponse(ModelResponse&&) noexcept = default;
  ModelResponse& operator=(ModelResponse&& other) noexcept;
  ModelResponse(const ModelResponse&) = delete;
  ModelResponse& operator=(const ModelResponse&) = delete;
  ~ModelResponse();

  int status() const { return response_.status; }
  const std::string& proto() const { return response_.proto; }
  const netclient::Header& header() const { return response_.header; }

  // Reads up to n bytes of the body; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);
  // The rest of the body, at most limit bytes.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // Ends the transfer. Idempotent; the destructor calls it.
  void Close();

 private:
  friend class ResponseAccess;
  netclient::Response response_;
  std::shared_ptr<RequestObservationState> observation_;
  std::function<void()> release_;  // ends the attempt's context
  bool ended_ = false;             // the end of the body (or its failure) was seen
  tw::Error failure_;              // the failure that ended the body, repeated by later reads
};

// Streams a model response: starts `producer` over the body of `response`
// (status 200) as a ChunkStream that owns the response. Closing the stream
// aborts a read blocked on the body. The producer's outcome becomes the
// terminal chunk as in ChunkStream::Produce, a broken connection as a
// StreamInterruptedError (StreamFailure); the body is closed when the
// producer returns.
using ResponseProducer = std::function<Error(const Context& ctx, ModelResponse& body, ChunkWriter& out)>;
ChunkStream StreamResponse(const Context& ctx, size_t capacity, ModelResponse response, ResponseProducer producer);

// The encoded body of a model request, built once and set on the request of
// every attempt: a short one held whole, a long one as the pieces of its
// JSON text, whose long strings are quoted from their owner (`keep`, which
// the body holds) as they go out.
struct RequestBody {
  std::shared_ptr<const std::string> whole;
  std::shared_ptr<const netclient::BodySource> pieced;

  void SetOn(netclient::Request& req) const {
    req.shared_body = whole;
    req.body_source = pieced;
  }
};
RequestBody MakeRequestBody(json::PiecedText text, std::shared_ptr<const void> keep);
// The length from which an adapter's body refers to a text instead of
// copying it (json::WriteOptions::refer_strings_from).
inline constexpr size_t kReferTextsFrom = 1 << 10;

// Builds the request of one attempt under the attempt's context.
using RequestBuilder = std::function<Result<netclient::Request>(const Context& ctx)>;

// Sends a model request. Returns the response of status 200 (the caller
// reads and closes its body) or:
//  - RequestFailure "<label>: build request: <err>" when the builder failed
//    (nothing was sent or counted);
//  - RequestFailure "<label>: request failed: <err>" for a transport failure;
//  - for any other status, the error of ResponseError, from the first 4096
//    bytes of the body (read under a 10-second limit; the rest is drained
//    so that the connection can be reused).
// Every request is announced with an empty "Expect:" (the HTTP client's
// requests always carry one).
Result<ModelResponse> SendWithRetry(const Context& ctx, const netclient::Client& client, const RequestBuilder& build,
                                    const SendIdentity& identity);

// The HTTP client of a model adapter: `configured` when the configuration
// passed one in, else a client of its own with dial time-out and keep-alive
// 30 s, TLS handshake time-out 15 s, response-header time-out 300 s, and
// `proxy`. Fails with the proxy's error, unwrapped: each adapter words it.
Result<netclient::Client> AdapterHTTPClient(const std::shared_ptr<netclient::Client>& configured,
                                            const netclient::ProxySpec& proxy);

}  // namespace tw::provider

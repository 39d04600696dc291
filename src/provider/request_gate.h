#pragma once

// The entry through which every model request of the system passes:
// StreamForModel refuses all outbound requests while secret masking cannot be
// trusted, lets a request gate bound to the request's context admit or refuse
// the model and learn of authentication failures, and hands back the
// provider's chunk stream. The attempt counter that usage reports is in
// request_context.h.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/provider.h"

namespace tw::provider {

// Admission of model requests, bound to a request's context by its owner (the
// session controller binds its authentication gate). Called from several
// threads at once: BeforeModelRequest on the caller's thread,
// ModelRequestFailed also from the stream's forwarding thread.
class RequestGate {
 public:
  virtual ~RequestGate() = default;
  // No error admits the request; an error refuses it and is returned as is.
  virtual Error BeforeModelRequest(std::string_view model_ref) = 0;
  // Told of authentication failures; `err` carries the AuthError with its
  // model reference filled in.
  virtual void ModelRequestFailed(std::string_view model_ref, const Error& err) = 0;
};

// A context that carries gate (one gate per context; an inner one hides an
// outer one).
Context WithRequestGate(const Context& ctx, std::shared_ptr<RequestGate> gate);

// Starts one model response through the provider:
//  1. refreshes the secret mask and refuses, with the secret boundary's
//     error, while a masking source is unavailable (nothing is sent);
//  2. without a gate in ctx, returns the provider's own stream unchanged;
//  3. with a gate, asks it about `model_ref` (the provider's reference
//     "<name>/<model id>" when blank) and returns its refusal unchanged;
//  4. turns an AuthError from the provider, also one inside an error chunk,
//     into a copy whose model_ref is filled in, tells the gate, and returns
//     that copy bare (whatever wrapped it is dropped);
//  5. with StatusRetryOptions bound to ctx (status_retry.h), waits out a
//     refusal with a retryable status and sends the request again, telling
//     the options' on_wait of each wait first;
//  6. on success returns a stream that hands on the provider's chunks as
//     the consumer takes them and ends with ctx, also when the provider's
//     stream would go on.
Result<ChunkStream> StreamForModel(const Context& ctx, Provider& provider, std::string_view model_ref,
                                   const Request& request);

// StreamForModel with an empty model reference.
inline Result<ChunkStream> Stream(const Context& ctx, Provider& provider, const Request& request) {
  return StreamForModel(ctx, provider, "", request);
}

}  // namespace tw::provider

/*
 * Tests a provider entry by sending one tiny streamed request and reading chunks until the outcome
 * is known. The provider is built from a private copy of the entry, and one deadline covers both
 * opening the stream and each receive. An empty Error means the provider answered.
 */
#include "boot/provider_probe.h"

#include <chrono>
#include <memory>

#include "base/strings.h"
#include "boot/model_provider.h"
#include "config/config.h"
#include "netclient/http.h"
#include "provider/provider.h"

namespace tw::boot {

Error ProbeProviderConnection(const Context& parent, std::string_view api_key, const config::ProviderEntry& entry,
                              const netclient::ProxySpec& proxy) {
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(20));
  // Cancels the context on every return path, including the early returns hidden in the macros.
  struct cancelOnExit {
    std::function<void()>& cancel;
    ~cancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  config::ProviderEntry e = entry;
  if (const std::string_view key = TrimSpace(api_key); !key.empty()) {
    e.resolved_api_key = std::string(key);
    e.credentials_frozen = true;
    e.resolved_source = config::CredentialSource{"environment", "", "settings probe"};
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<provider::Provider> prov, NewProviderWithProxy(e, proxy));
  provider::Request request;
  provider::Message m;
  m.role = std::string(provider::kRoleUser);
  m.content = "Reply with OK.";
  request.messages = provider::MessageList({std::move(m)});
  request.max_tokens = 16;
  TW_ASSIGN_OR_RETURN(provider::ChunkStream stream, prov->Stream(ctx, request));
  bool answered = false;  // any chunk before the end
  for (;;) {
    Result<provider::Chunk> c = stream.Receive(ctx);
    if (!c.ok()) {
      // An expired deadline or a cancelled parent can also surface as a stream error, so the
      // context's own error is reported first.
      if (Error err = ctx.Err()) return err;
      if (Is(c.error(), kErrClosed)) return Error::New("provider closed the connection without a response");
      return c.error();
    }
    switch (c->type) {
      case provider::ChunkError:
        // A stream that ends before a single event is a connection closed
        // without an answer, whatever the adapter calls it.
        if (!answered && Is(c->err, netclient::kErrUnexpectedEOF)) {
          return Error::New("provider closed the connection without a response");
        }
        return c->err;
      case provider::ChunkDone:
        return Error();
      case provider::ChunkText:
        // Blank text is not yet an answer; reading goes on.
        if (!TrimSpace(c->text).empty()) return Error();
        break;
      default:
        break;
    }
    // Reached by usage or blank text, for instance; an unexpected end after that returns the
    // adapter's own error.
    answered = true;
  }
}

}  // namespace tw::boot

#pragma once

// OAuth sign-in to a streamable HTTP MCP server, and forgetting one: the
// authorisation code flow with PKCE (S256) completed in the user's browser
// through a one-shot listener on 127.0.0.1 ("/oauth/callback"), after
// discovery and a client registration of its own; the result is the
// server's "oauth.json", stored only when nothing cleared the server's
// sign-in meanwhile. Sessions never run this flow; they only use and
// refresh what it stored.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tw {
class Context;
}  // namespace tw

namespace tw::plugin {

struct Spec;

// Shows the authorisation URL to the user (a browser, a printed link).
using BrowserOpener = std::function<Error(const std::string& url)>;

// The whole sign-in; returns once it is stored, has failed or ctx ended
// (the wait for the browser has no limit of its own). The opener is called
// once, after the listener accepts connections. The scope asked for is the
// one the server's challenge names (else the scopes its metadata lists),
// widened by what a stored sign-in of the same resource held and what the
// server demanded of it since.

Error AuthorizeHTTPMCP(const Context& ctx, const BrowserOpener& opener, const Spec& spec);

// Clears the stored sign-in of spec.StateDir unless the stored one stands
// for remaining_resource (trimmed; empty for none), the endpoint that stays
// configured; true when a file was removed.
Result<bool> ReconcileHTTPMCPOAuthAfterRemoval(std::string_view remaining_resource, const Spec& spec);

// "http", "streamable-http" or "streamable_http", trimmed, any case.
bool isHTTPMCPTransport(std::string_view type);
// The preconditions of a sign-in.
Error validateHTTPMCPAuthorization(const BrowserOpener& opener, const Spec& spec);
// base64url without padding of the SHA-256 of the verifier.
std::string pkceChallenge(std::string_view verifier);
Result<std::string> buildAuthorizationURL(std::string_view authorization_endpoint, std::string_view client_id,
                                          std::string_view redirect_uri, std::string_view state,
                                          std::string_view verifier, std::string_view resource, std::string_view scope);

}  // namespace tw::plugin

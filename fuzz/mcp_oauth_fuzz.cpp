// OAuth answers of MCP authorisation servers and the stored sign-in: metadata,
// registration, token and state documents either decode or fail with a
// message, never both; a state that decodes is written and read back to the
// same record; a token answer's lifetime is unknown or at most a year, and
// applied it puts the expiry after the time it was received, never past
// that year; a URL the secure rule accepts reads again from the text it
// writes; a WWW-Authenticate value never makes the challenge reader run past
// its text, and a quoted parameter value written back with escapes reads
// again to the same value.

#include <string>

#include "fuzz.h"
#include "mcpwire/oauth.h"
#include "mcpwire/oauth_state.h"

namespace tw::fuzz {
namespace {

template <class T>
void CheckDecode(const Result<T>& r) {
  TW_FUZZ_CHECK(r.ok() || !r.error().Message().empty(), "a refusal without a message");
}

TW_FUZZ_TARGET(mcp_oauth) {
  const std::string_view text = in.Text();
  CheckDecode(mcpwire::decodeProtectedResourceMetadata(text));
  CheckDecode(mcpwire::decodeAuthorizationServerMetadata(text));
  CheckDecode(mcpwire::decodeClientRegistration(text));
  Result<mcpwire::TokenResponse> token = mcpwire::decodeTokenResponse(text);
  CheckDecode(token);
  if (token.ok()) {
    const int64_t year = mcpwire::kMaxTokenLifetime.count();
    TW_FUZZ_CHECK(token->expires_in >= 0 && token->expires_in <= year, "a lifetime out of range");
    mcpwire::OAuthTokenState s;
    const WallTime now = WallTime{} + std::chrono::hours(24 * 365 * 60);
    mcpwire::applyTokenResponse(s, now, *token);
    TW_FUZZ_CHECK(s.expiry == WallTime{} || (s.expiry > now && s.expiry <= now + mcpwire::kMaxTokenLifetime),
                  "an expiry outside the year ahead");
  }
  for (bool loopback : {false, true}) {
    Result<url::URL> u = mcpwire::parseSecureOAuthURL(text, loopback);
    if (!u.ok()) continue;
    Result<url::URL> again = url::Parse(u->String());
    TW_FUZZ_CHECK(again.ok() && again->String() == u->String(), "an accepted URL that does not read again");
  }

  Result<mcpwire::MCPOAuthState> state = mcpwire::decodeMCPOAuthState(text);
  CheckDecode(state);
  if (state.ok()) {
    Result<mcpwire::MCPOAuthState> again = mcpwire::decodeMCPOAuthState(mcpwire::encodeMCPOAuthState(*state));
    TW_FUZZ_CHECK(again.ok(), "a written state does not read back");
    if (again.ok()) TW_FUZZ_CHECK(mcpwire::sameOAuthRefreshState(*state, *again), "a state changed on its way back");
  }

  mcpwire::BearerChallenge c = mcpwire::parseBearerChallenge(text);
  TW_FUZZ_CHECK(c.found || (c.resource_metadata.empty() && c.scope.empty()), "values without a challenge");
  for (size_t start : {size_t{0}, text.size() / 2}) {
    auto [value, next] = mcpwire::parseAuthParamValue(text, start);
    TW_FUZZ_CHECK(next <= text.size(), "the value reader ran past the text");
    TW_FUZZ_CHECK(value.size() <= text.size(), "a value longer than the text");
  }
  std::string quoted = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  quoted += '"';
  auto [back, end] = mcpwire::parseAuthParamValue(quoted, 0);
  TW_FUZZ_CHECK_EQ(back, std::string(text), "a quoted value does not read back");
  TW_FUZZ_CHECK_EQ(end, quoted.size(), "the quoted value did not end at its closing quote");
}

}  // namespace
}  // namespace tw::fuzz

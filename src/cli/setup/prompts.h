#pragma once

// The line dialogues that create one provider connection in `tarnwick
// setup`: OpenAI-compatible (kind "openai") or Anthropic-compatible (kind
// "anthropic"), by fetching the model list from the base URL or by typing
// the model name. They write nothing: the setup manager stages what they
// return.

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/setup/manager.h"

namespace tw::netclient {
struct ProxySpec;
}

namespace tw::cli::setup {

// The default context window offered, in tokens.
inline constexpr int64_t kDefaultContextWindow = 128000;

// The result: the one entry, the key by variable (only when both are
// non-empty), whether the variable name was typed, and the name Enter picks.
promptedProvider newProviderPromptResult(config::ProviderEntry entry, std::string_view api_key, bool typed,
                                         std::string auto_env);

// Asks the context window; a blank, unparsable or non-positive answer gives
// the default.
int64_t askContextWindow(lineReader& in, std::ostream& out);

// Method menu, then the URL or the manual dialogue. Menu errors are
// returned as they are.
Result<promptedProvider> promptCustomProvider(const netclient::ProxySpec& proxy);
Result<promptedProvider> promptAnthropicProvider(const netclient::ProxySpec& proxy);

// The URL dialogue on standard input and output.
Result<promptedProvider> promptCustomProviderFromURL(const netclient::ProxySpec& proxy);
Result<promptedProvider> promptAnthropicProviderFromURL(const netclient::ProxySpec& proxy);

// The manual dialogue: asks only for what is not known yet (empty texts).
// The key is read with askSecret.
Result<promptedProvider> promptCustomProviderManualWith(lineReader& in, std::ostream& out, std::string_view base_url,
                                                        std::string_view key_env, bool typed, std::string_view api_key);
Result<promptedProvider> promptAnthropicProviderManualWith(lineReader& in, std::ostream& out, std::string_view base_url,
                                                           std::string_view key_env, bool typed,
                                                           std::string_view api_key);
Result<promptedProvider> promptCustomProviderManual();
Result<promptedProvider> promptAnthropicProviderManual();

}  // namespace tw::cli::setup

#pragma once

// `tarnwick plugin install|remove|list|show|doctor|enable|disable`: the
// installed plug-in packages from the shell. Installs and removals go
// through the model's two-phase install tool, applied at once because
// `--yes` on the command line is the approval; its result is printed as
// compact JSON with every credential-like member and string redacted.
// Texts read from a package (names, descriptions, commands, its trust
// block) are printed as visible text only, so that a cloned package cannot
// drive the terminal. Results on standard output, errors on standard error.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::cli {

// The install tool's result with credential-like members replaced by
// "[REDACTED]", credential-looking text in strings scrubbed, the top-level
// planId kept verbatim, keys sorted, "<", ">" and "&" escaped.
Result<std::string> redactInstallSourceJSON(std::string_view text);

// Whether a JSON member name names a credential (apikey, api_key, api-key,
// access key, private key, secret, token, password, passwd bounded by the
// ends, "_" or "-"; "pwd" after "_" or "-"), ignoring case.
bool sensitiveMemberName(std::string_view key);

// The words after "plugin"; the exit code (0 done, 1 failed, 2 wrong usage).
int pluginCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace tw::cli

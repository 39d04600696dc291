#pragma once

// The agent runtime services that assembly builds from the configuration:
// the language-server spec table with its project approval checks, and the
// environment section of the session context.

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "lsp/manager.h"

namespace tw::config {
struct Config;
struct LSPConfig;
}  // namespace tw::config

namespace tw::boot {

// DefaultSpecs overlaid with the configured servers, entry by entry: a
// configured language starts from its default entry (or an empty one); a
// non-empty command replaces Command and clears Fallbacks; non-empty args,
// env and extensions replace theirs; a non-empty language_id and
// install_hint replace theirs; an empty LanguageID becomes the language
// name. Languages not configured keep their defaults.
lsp::SpecTable LSPSpecs(const config::LSPConfig& lsp);

// LSPSpecs with Verify set, for each language, to the check of the approved
// project program of kind "lsp" and that name when it names files (so a
// server file changed since its approval is not started).
lsp::SpecTable verifiedLSPSpecs(const config::Config& cfg);

// The environment section of the session context (the "## Environment"
// block with the platform, the shell label and the probed tools), or ""
// when environment.enabled is false. The probes' overrides and the listed
// tools are environment.tools, the workspace root is never run from, and
// the snapshot lives under the cache directory.
std::string EnvironmentSection(const Context& ctx, const config::Config& cfg, std::string_view workspace_root);

}  // namespace tw::boot

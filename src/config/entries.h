#pragma once

// How one [[providers]] and one [[plugins]] entry are written: the
// commented form of a whole configuration file and the plain form of a
// project delta. Both write the same key lines in the same order; the plain
// form leaves out the trailing comments and the commented examples.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tw::config {

// "api_key_env = %q" (always) and "display_name = %q" (when set).
void renderProviderIdentity(std::string& out, std::string_view api_key_env, std::string_view display_name);
// "concurrency = %q" (trimmed, when not blank) and "auto_start = %v" (when set).
void renderPluginPolicy(std::string& out, const PluginEntry& p);

// One provider entry as it is stored (run-time state and filled-in
// reasoning defaults removed; never the key), followed by a blank line.
void renderProviderEntry(std::string& out, const ProviderEntry& entry, bool commented);
// Every entry in order.
void renderProviderEntries(std::string& out, const std::vector<ProviderEntry>& entries, bool commented);

// One plug-in entry: commented form "\n[[plugins]]\n..." without a final
// blank line; plain form "[[plugins]]\n...\n" with one.
void renderPluginEntry(std::string& out, const PluginEntry& p, bool commented);
// Whether a rendering writes the entry: scope "full" every entry, "user"
// those of the user file, "project" (and the delta) those of the project
// file; entries without a source in every scope.
bool pluginEntryInScope(const PluginEntry& p, std::string_view scope);
// The selected entries; the commented form writes commented examples when
// none is selected.
void renderPluginEntries(std::string& out, const std::vector<PluginEntry>& plugins, std::string_view scope,
                         bool commented);

}  // namespace tw::config

#pragma once

// The add grammar of MCP servers, shared by the chat's "/mcp add" and the
// shell's "tarnwick mcp add": the words after "add" become one server entry
// (nothing is read or written), with a default name derived from the URL or
// the command line when none is given.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace tw::cli::chat {

// The entry the words describe, or the grammar's error ("mcp add: ...").
Result<config::PluginEntry> parseMCPAdd(const std::vector<std::string>& words);
// After trimming, the word begins with "http://" or "https://".
bool looksLikeRemoteMCPURL(std::string_view word);
// The host's first label without "www.", sanitised; else "remote-mcp".
std::string defaultMCPNameFromURL(std::string_view raw);
// The launched package, module or script, sanitised; "mcp-server" for a
// bare launcher or nothing usable.
std::string defaultMCPNameFromArgv(std::string_view command, const std::vector<std::string>& args);
// The first word that is not an option of the launcher (options that take a
// value skip it); "" without one.
std::string firstMCPCommandOperand(const std::vector<std::string>& args);
// Lower-case letters and digits, "-" for "-", "." and "_", no other
// characters, no "-" at the ends and no "--".
std::string sanitizeMCPName(std::string_view text);

}  // namespace tw::cli::chat

#pragma once

// Normalising the command line of an MCP server entry: the command is
// trimmed and, when that is safe, a whole command line written into
// `command` of a local (stdio) server is split into program and arguments.

#include "config/config.h"

namespace tw::config {

struct NormalizedPlugin {
  PluginEntry entry;
  bool split = false;
};

// Never splits an entry that has args, a non-stdio entry, a line with
// expansions or shell control syntax, or an unquoted path to a program that
// is not a known command runner (a path with blanks is likelier than
// arguments).
NormalizedPlugin NormalizePluginCommandLine(const PluginEntry& entry);

}  // namespace tw::config

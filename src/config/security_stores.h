#pragma once

// The files of the data home and the state root that hold trust, grants,
// approvals, credentials, configuration snapshots or sessions, and those
// that later sessions load as code or instructions: only the program
// writes them, and what a later run finds there decides what it may do.
// The file tools refuse to write any of them whatever the workspace (a
// workspace may hold the data home), and refuse to read the session and
// credential stores. Paths are absolute and cleaned, as the home and state
// lookups give them; nothing is listed for a root that is not available.

#include <string>
#include <vector>

namespace tw::config {

struct SecurityStorePath {
  std::string path;
  bool tree = false;    // a directory: everything below it too
  bool loaded = false;  // code or instructions that later sessions load
};

// The stores a file tool may never write: the credential stores
// (CredentialStorePaths) and the transaction journals, project grants and
// program approvals with their locks, the MCP activation store, the global
// hook settings, the configuration snapshots of repairs, the machine key,
// the session stores beside the "sessions" folders (the store root
// "sessions-v4", archived and desktop sessions), and, marked `loaded`, what
// later sessions load: the installed plug-in package list with its lock,
// the plug-in, skill, command, preset and output-style folders and the
// user's instruction files (TARNWICK.md, AGENTS.md, CLAUDE.md) of the data
// home, and the command folder of the state root. The "sessions" folders
// are the file tools' session-data guard's own. The user configuration
// file is not one of them: a tool writes it only after the user approves
// that write.
std::vector<SecurityStorePath> SecurityStoreWritePaths();

// The credential stores of the data home: the credential store (.env), the
// MCP servers' private state ("mcp-state": every OAuth sign-in with its
// tokens and client registration), the team secret slots and the chat-bot
// connections ("bot-channels": every bot token and app secret). No file tool
// reads or writes them, and confined commands do not see them.
std::vector<SecurityStorePath> CredentialStorePaths();

// The session stores of every workspace and of the global, archived and
// desktop stores, as read roots for the file tools. An entry may hold "*"
// as one whole path element, matching any one element
// ("<state>/projects/*/sessions-v4").
std::vector<std::string> SessionStoreReadRoots();

}  // namespace tw::config

#pragma once

// Host secret paths: files and directories of the host that hold the
// program's own secrets (chat-bot channel credentials, team secret slots).
// The file readers refuse them, the search tool does not walk into them, and
// the sandbox forbids commands to read the existing ones. Paths are kept in
// their physical form (absolute, cleaned, symbolic links resolved), in
// registration order, without duplicates, for the life of the process.
//
// Also here: the process-wide switch that asks the file tools to refuse
// other well-known sensitive files. Every function is thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace tw::secrets {

// Registers a host secret file or directory. An empty path, a relative path
// or one that cannot be resolved is ignored without a report.
void RegisterHostSecretPath(std::string_view path);

// A copy of the registered physical paths, in registration order.
std::vector<std::string> HostSecretPaths();

// True when the path, resolved like a registered one, is a registered path
// or lies beneath one. A path that cannot be resolved is not one.
bool HostSecretPath(std::string_view path);

// True when the resolved path is a registered path, lies beneath one, or
// contains one, so that handing the whole tree to an outside program could
// expose a secret. Also true when the path cannot be resolved.
bool HostSecretTree(std::string_view path);

// The sensitive-file switch; off at process start.
void SetProtectSensitiveFiles(bool on);
bool ProtectSensitiveFiles();

namespace internal {
// Forgets every registered path (tests only: in the product entries are never removed).
void ResetHostSecretPathsForTest();
}  // namespace internal

}  // namespace tw::secrets

#pragma once

// Loading the configuration of a workspace. Every call reads the files
// afresh and returns a new record that belongs to the caller; nothing is
// cached and nothing is written. A broken file becomes a load warning in
// the returned record (Config::LoadWarnings) and the load goes on with what
// is sound; only a refused file path or a merged result that fails its
// checks aborts a load.
//
// Layers, in order: the built-in defaults, the user's config.toml in the
// data home (or, when it is invalid, the last-known-good copy in the state
// directory), the project's tarnwick.toml, the project's .mcp.json and the
// installed plug-in packages. A project can add but never widen: the
// user's provider entries win over the project's of the same name, and the
// trust-relevant settings are narrowed back to the user's.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace tw::config {

// The layered configuration of the root ("" or "." for the current
// directory). The credential store is loaded into the process environment
// first and every provider's key is resolved afterwards.
Result<std::unique_ptr<Config>> Load();
Result<std::unique_ptr<Config>> LoadForRoot(std::string_view root);
Result<std::unique_ptr<Config>> LoadForRootReadOnly(std::string_view root);
// The same without touching credentials.
Result<std::unique_ptr<Config>> LoadForRootWithoutCredentialsReadOnly(std::string_view root);

// The defaults and the user's file only (its error is returned).
Result<std::unique_ptr<Config>> LoadUserConfigReadOnly();

// One file over the defaults, for editing it. The non-strict forms never
// fail: on error they return the defaults with edit_load_err set, which
// refuses to be saved. "WithoutCredentials" skips the `.env` files.
std::unique_ptr<Config> LoadForEdit(std::string_view path);
std::unique_ptr<Config> LoadForEditWithoutCredentials(std::string_view path);
Result<std::unique_ptr<Config>> LoadForEditReadOnlyStrict(std::string_view path);
Result<std::unique_ptr<Config>> LoadForEditWithoutCredentialsReadOnlyStrict(std::string_view path);

// Whether the bytes form a valid configuration file: "config: <reason>".
Error ValidateBytes(std::string_view bytes);

// <state dir>/repair/config.toml.last-known-good, or "".
std::string LastKnownGoodConfigPath();

// `history_search.max_mb` of the user's file; 0 when unknown.
int64_t HistorySearchMaxMB();

// Whether the file decodes and defines the nested key path.
bool tomlFileDefinesKey(std::string_view path, const std::vector<std::string>& keys);

// Decodes the one file alone onto cfg (no defaults, no other layer) and
// tells whether it defines the nested key path; the decode error otherwise.
Error decodeConfigFileAlone(std::string_view path, Config& cfg, const std::vector<std::string>& keys, bool* defined);

// Decodes one file onto the configuration, ignoring every failure.
void mergeFile(Config& cfg, std::string_view path);

// Lock, load strictly for editing, change, save, release: the callback's
// error is returned and nothing is written then.
Error EditConfigFile(std::string_view path, bool load_env, const std::function<Error(Config&)>& edit);

}  // namespace tw::config

#pragma once

// The installed-package list: "plugin-packages.json" in the data home names
// every installed plug-in package, and "plugins" beside it holds the copied
// ones. Every operation takes the data home as its first argument.
//
// The list is shared by every program that uses the data home (the
// command-line program and the desktop back-end), so each read-modify-write
// (Upsert, Remove, SetEnabled, the status save of LoadInstalled) holds an
// advisory lock file, ".plugin-packages.lock" beside the list, for the whole
// step; readers in any process see the old or the new file, never a mix.
// Thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "pluginpkg/package.h"

namespace tw::pluginpkg {

inline constexpr std::string_view kStatusDisabledIncompatible = "disabled_incompatible";

// One row of the list.
struct InstalledPlugin {
  std::string name;  // the row's identity, matched exactly
  std::string source;
  // Relative to the data home when inside it ("plugins/<name>"), else absolute.
  std::string root;
  std::string version;
  std::string description;
  std::string manifest_kind;
  bool enabled = false;
  std::string commit;
  std::string status;  // "" or kStatusDisabledIncompatible
  std::string status_reason;
};
TW_JSON_RECORD(InstalledPlugin, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(source, "source", json::OmitEmpty),
               TW_JSON_FIELD(root, "root"), TW_JSON_FIELD(version, "version", json::OmitEmpty),
               TW_JSON_FIELD(description, "description", json::OmitEmpty),
               TW_JSON_FIELD(manifest_kind, "manifestKind", json::OmitEmpty), TW_JSON_FIELD(enabled, "enabled"),
               TW_JSON_FIELD(commit, "commit", json::OmitEmpty), TW_JSON_FIELD(status, "status", json::OmitEmpty),
               TW_JSON_FIELD(status_reason, "statusReason", json::OmitEmpty));

// The whole file.
struct State {
  int64_t version = 1;
  std::vector<InstalledPlugin> plugins;  // by name, ascending
};
TW_JSON_RECORD(State, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(plugins, "plugins", json::AlwaysList));

std::string StatePath(std::string_view home);
std::string PluginsDir(std::string_view home);
std::string InstallRoot(std::string_view home, std::string_view name);

// The list; a missing file is an empty list of version 1. Read and decode
// failures are returned unchanged.
Result<State> LoadState(std::string_view home);
// The list's text as LoadState reads it (for the fuzz target).
Result<State> DecodeState(std::string_view text);
// The text SaveState writes: two-space indentation and a final line feed.
Result<std::string> EncodeState(State state);
// Replaces the file atomically (mode 0644), creating the home when missing.
Error SaveState(std::string_view home, State state);

// Adds the row, or replaces the row of the same name as a whole; "invalid
// plugin name %q" for a name that breaks the name rule.
Error Upsert(std::string_view home, const InstalledPlugin& row);
struct Removed {
  InstalledPlugin row;
  bool removed = false;
};
// Takes out the row of that name; without one the file is not touched.
Result<Removed> Remove(std::string_view home, std::string_view name);
// "plugin %q is not installed" without such a row.
Error SetEnabled(std::string_view home, std::string_view name, bool enabled);

// A stored root as a folder: absolute roots cleaned, others below the home.
std::string ResolveRoot(std::string_view home, std::string_view root);
// A folder as it is to be stored: relative when inside the home (not the
// home itself), else cleaned.
std::string RelativeRoot(std::string_view home, std::string_view dir);

struct InstalledPackage {
  InstalledPlugin installed;
  Package package;
  std::vector<std::string> warnings;
};

struct LoadResult {
  std::vector<InstalledPackage> packages;  // by name
  std::vector<std::string> warnings;
};

// Parses every enabled row's package. A row whose package no longer parses
// is left out, marked disabled_incompatible with the failure (saved once),
// and warned about; one that parses again has its status cleared.
LoadResult LoadInstalled(std::string_view home);

using LoadInstalledFunc = std::function<LoadResult(std::string_view home)>;
// Replaces the loader and returns the previous one (tests only); an empty
// function restores the built-in loader.
LoadInstalledFunc SetLoadInstalledForTest(LoadInstalledFunc fn);

}  // namespace tw::pluginpkg

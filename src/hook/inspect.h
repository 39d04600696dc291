#pragma once

// Hook inspection: every place hooks could come from (the project's
// settings file, each enabled plug-in package, the data home's settings
// file) and every entry they declare, without running anything. Unlike
// Load it also shows what Load leaves out: missing or broken files, blank
// commands, unknown event names and project hooks awaiting approval.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hook/settings.h"

namespace tw::hook {

inline constexpr std::string_view kIssueAwaitingApproval = "awaiting_approval";

struct SourceStatus {
  Scope scope;
  std::string path;    // the settings file, or a package's manifest file
  std::string status;  // "missing", "unreadable", "malformed", "ok" or "empty"
  int64_t hook_count = 0;
  std::string parse_error;  // for "unreadable" and "malformed"
};

struct Entry {
  Event event;  // as written, known or not
  std::string match;
  std::string command;  // plug-in hooks: the platform's resolved command
  std::string context_file;
  std::string description;
  int64_t timeout = 0;
  Scope scope;
  std::string source;
  std::vector<std::string> issues;
  HookConfig runtime_config;  // the entry as it would run
};

struct HookInspection {
  std::vector<SourceStatus> sources;
  std::vector<Entry> entries;
  bool project_defines = false;
};

// Never fails: problems become source statuses.
HookInspection Inspect(const LoadOptions& options);
SourceStatus inspectSettingsFile(std::string_view path, std::string_view scope);
void appendInspectEntries(HookInspection& result, const Settings& settings, std::string_view scope,
                          std::string_view source);
void appendPluginInspect(HookInspection& result, std::string_view data_home);

}  // namespace tw::hook

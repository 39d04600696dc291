#pragma once

// What a tool call may do to the world, from its name, its JSON arguments and
// what the tool declares about itself. Pure functions: nothing is run and the
// file system is not touched.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::evidence {

enum class TargetKind : uint8_t {
  kFile = 1,
  kDir = 2,
  kRepo = 3,
  kHost = 4,
  kExternal = 5,
};

struct Target {
  std::string path;  // empty for targets that are not files
  TargetKind kind = TargetKind::kFile;

  // "file:src/app.go", "external", ...
  std::string Key() const;
  friend bool operator==(const Target&, const Target&) = default;
};

struct EffectProfile {
  bool known = false;
  bool read_only = false;
  bool workspace_write = false;
  bool repo_metadata = false;
  bool host_state = false;
  bool external_state = false;
  bool destructive = false;
  bool irreversible = false;
  bool privileged = false;
  bool executes_code = false;
  bool uses_network = false;
  std::vector<Target> targets;
  std::string reason;

  bool MutatesState() const;
  bool OpaqueWriter() const { return !known && !read_only; }
  std::vector<std::string> TargetKeys() const;
  EffectProfile Clone() const { return *this; }
};

// The coarse effects the tool-call pipeline keeps per call.
struct ToolEffects {
  bool state_mutation = false;
  bool workspace_mutation = false;
  bool content_mutation = false;
  bool repository_mutation = false;
  bool known = false;
  std::string reason;  // display label
  friend bool operator==(const ToolEffects&, const ToolEffects&) = default;
};

// What a tool object declares about one call (all zero without a tool).
struct CallHint {
  bool present = false;
  bool known = false;
  bool read_only = false;
  bool destructive = false;
  bool privileged = false;
  bool uses_network = false;
  bool executes_code = false;
  std::vector<std::string> targets;
};

struct EffectInput {
  std::string tool_name;
  std::string args;  // raw JSON
  bool read_only = false;
  CallHint hint;
  std::vector<std::string> paths;  // taken from args when empty
};

EffectProfile ClassifyEffect(const EffectInput& in);
ToolEffects ToToolEffects(const EffectProfile& p);
ToolEffects ClassifyToolCall(std::string_view tool_name, std::string_view args, bool read_only);
// The same with paths, the distinct trimmed paths the arguments name
// (ToolCallPaths(args)), when the caller has read them already; empty: read
// from args.
ToolEffects ClassifyToolCall(std::string_view tool_name, std::string_view args, bool read_only,
                             std::vector<std::string> paths);
// The effects of a shell call and whether its command is a proven reader.
struct BashCallEffects {
  ToolEffects effects;
  bool read_only = false;
};
BashCallEffects ClassifyBashToolCall(std::string_view args);

// The ten team and agent tools (exact names).
bool IsTeamStateTool(std::string_view name);
// "bash", "shell", "pwsh" or "powershell", trimmed and lower-cased.
bool IsShellToolName(std::string_view name);

}  // namespace tw::evidence

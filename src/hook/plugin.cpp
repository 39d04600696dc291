/*
 * Turns the hooks of installed packages into hooks ready to run. appendPluginHooks loads the
 * packages, builds each hook's command, shell and arguments through pluginHookExecutionConfig,
 * then fills in paths, environment and origin. Root placeholders are replaced on the way, in
 * commands, arguments, paths and environment values. The platform is a parameter of the inner
 * functions, so the Windows rules can be applied on another host. CheckPackageRuntime builds the
 * same command but only tries to prepare it as a process.
 */
#include "hook/plugin.h"

#include "base/path.h"
#include "base/strings.h"
#include "hook/command.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"

namespace tw::hook {

namespace {

#if defined(_WIN32)
constexpr std::string_view kPlatform = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kPlatform = "darwin";
#else
constexpr std::string_view kPlatform = "linux";
#endif

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// needs_boundary marks the bare $NAME forms, which have no closing character to show where the
// name ends.
struct RootToken {
  std::string_view text;
  bool needs_boundary;
};
constexpr RootToken kRootTokens[] = {
    {"${CLAUDE_PLUGIN_ROOT}", false},   {"$CLAUDE_PLUGIN_ROOT", true},   {"%CLAUDE_PLUGIN_ROOT%", false},
    {"${TARNWICK_PLUGIN_ROOT}", false}, {"$TARNWICK_PLUGIN_ROOT", true}, {"%TARNWICK_PLUGIN_ROOT%", false},
};

// A manifest path with placeholders replaced: cleaned when absolute, joined
// to the root when relative.
std::string resolveUnderRoot(std::string_view value, std::string_view root) {
  std::string v = expandPluginRoot(value, root);
  if (v.empty()) return v;
  return IsAbs(v) ? CleanPath(v) : JoinPath(root, v);
}

// A kind other than Codex or Claude is taken as native.
std::string manifestSource(std::string_view root, std::string_view kind) {
  if (kind == pluginpkg::kKindCodex) return JoinPath(root, pluginpkg::kCodexManifestFile);
  if (kind == pluginpkg::kKindClaude) return JoinPath(root, pluginpkg::kClaudeManifestFile);
  return JoinPath(root, pluginpkg::kNativeManifestFile);
}

}  // namespace

size_t pluginRootTokenLen(std::string_view text) {
  for (const RootToken& t : kRootTokens) {
    if (!HasPrefix(text, t.text)) continue;
    // The end of the text counts as a boundary, so a trailing $CLAUDE_PLUGIN_ROOT gives 19 while
    // $CLAUDE_PLUGIN_ROOT9 gives 0.
    if (t.needs_boundary && text.size() > t.text.size() && isIdentChar(text[t.text.size()])) continue;
    return t.text.size();
  }
  return 0;
}

// One pass over the input: the inserted root is not scanned again, so a root that itself contains
// a placeholder does not expand further. A $ or % that starts no token is copied as a plain
// character.
std::string expandPluginRoot(std::string_view text, std::string_view root) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' || text[i] == '%') {
      if (size_t n = pluginRootTokenLen(text.substr(i)); n > 0) {
        out.append(root);
        i += n;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::map<std::string, std::string> cloneEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env) {
    if (!TrimSpace(k).empty()) out.emplace(k, v);
  }
  return out;
}

// Shell mode hands over a command line, so a relative command stays as written unless it is a
// script on Windows; exec mode names a program, which is resolved against the root.
HookConfig completePluginHookExecutionConfig(std::string_view root, std::string_view platform, std::string_view mode,
                                             const pluginpkg::Hook& hook) {
  HookConfig c;
  c.execution_mode = std::string(mode);
  c.shell = hook.shell;
  const bool windows = platform == "windows";
  const bool shell_mode = mode != kModeExec;
  // On Windows, a shell command naming a POSIX script runs through bash.
  bool script = false;
  if (windows && shell_mode && !hook.args_set) {
    std::string candidate = expandPluginRoot(hook.command, root);
    if (!candidate.empty() && !IsAbs(candidate)) candidate = JoinPath(root, candidate);
    if (isPOSIXShellScriptFile(candidate)) {
      script = true;
      c.shell = "bash";
    }
  }
  std::string root_text(root);
  // Bash reads a backslash as an escape, so a root C:\p is inserted as C:/p. Only the root is
  // changed, not the rest of the command.
  if (windows && shell_mode && EqualFoldASCII(c.shell, "bash")) root_text = ReplaceAll(root_text, "\\", "/");
  c.command = expandPluginRoot(hook.command, root_text);
  if (!shell_mode) {
    // Claude-format commands are left unjoined, to be looked up on the search path.
    if (!c.command.empty() && !IsAbs(c.command) && hook.payload_format != kPayloadClaude) {
      c.command = JoinPath(root, c.command);
    }
  } else if (script && !IsAbs(c.command)) {
    // The script was found by joining to the root, so the command has to point there too.
    c.command = JoinPath(root_text, c.command);
  }
  // argv is set even for an empty list, which keeps "no arguments" distinct from "no list given".
  if (hook.args_set) {
    std::vector<std::string> argv;
    argv.reserve(hook.args.size());
    for (const std::string& a : hook.args) argv.push_back(expandPluginRoot(a, root));
    c.argv = std::move(argv);
  }
  // Works on the finished command, after expansion. The quotes keep a path with spaces one word:
  // the script hooks/check.sh under /my pkg becomes '/my pkg/hooks/check.sh'.
  if (windows && shell_mode && windowsShellMayUsePOSIXPath(c.shell)) {
    if (std::optional<std::string> path = windowsPOSIXScriptPath(c.command, root)) {
      c.shell = "bash";
      c.command = singleQuoteShellPath(*path);
    }
  }
  return c;
}

HookConfig pluginHookExecutionConfigForPlatform(std::string_view root, std::string_view platform,
                                                const pluginpkg::Hook& hook) {
  return completePluginHookExecutionConfig(root, platform, hook.args_set ? kModeExec : kModeShell, hook);
}

HookConfig pluginHookExecutionConfig(std::string_view root, const pluginpkg::Hook& hook) {
  return pluginHookExecutionConfigForPlatform(root, kPlatform, hook);
}

void appendPluginHooks(std::vector<ResolvedHook>& list, std::string_view data_home, std::string_view workspace_root) {
  if (TrimSpace(data_home).empty()) return;
  pluginpkg::LoadResult loaded = pluginpkg::LoadInstalled(data_home);
  for (const pluginpkg::InstalledPackage& ip : loaded.packages) {
    const pluginpkg::Package& pkg = ip.package;
    const std::string& root = pkg.root;
    std::string source = manifestSource(root, pkg.manifest_kind);
    // The manifest's table is ordered by name already (std::map).
    for (const auto& [event, hooks] : pkg.manifest.hooks) {
      if (!IsKnownEvent(event)) continue;
      for (const pluginpkg::Hook& ph : hooks) {
        ResolvedHook h;
        // Assigns the whole HookConfig part, so it has to come before the fields set below.
        static_cast<HookConfig&>(h) = pluginHookExecutionConfig(root, ph);
        h.context_file = resolveUnderRoot(ph.context_file, root);
        h.cwd = resolveUnderRoot(ph.cwd, root);
        if (h.cwd.empty()) h.cwd = root;
        // The package's own variables go in first and the fixed ones overwrite them: a manifest
        // that sets TARNWICK_PLUGIN_ROOT to "mine" still ends up with the real root.
        // TARNWICK_PLUGIN_VERSION is replaced only when the installed row has a version.
        for (auto& [k, v] : cloneEnv(ph.env)) h.env[k] = expandPluginRoot(v, root);
        h.env["TARNWICK_PLUGIN_ROOT"] = root;
        h.env["TARNWICK_PLUGIN_NAME"] = ip.installed.name;
        h.env["TARNWICK_HOME"] = std::string(data_home);
        h.env["TARNWICK_WORKSPACE_ROOT"] = std::string(workspace_root);
        h.env["CLAUDE_PROJECT_DIR"] = std::string(workspace_root);
        h.env["CLAUDE_PLUGIN_ROOT"] = root;
        if (!ip.installed.version.empty()) h.env["TARNWICK_PLUGIN_VERSION"] = ip.installed.version;
        h.match = ph.match;
        h.description = ph.description;
        h.timeout = ph.timeout;
        h.async = ph.async;
        h.payload_format = ph.payload_format;
        h.event = event;
        h.scope = std::string(kScopePlugin);
        h.source = source;
        list.push_back(std::move(h));
      }
    }
  }
}

std::vector<PackageRuntimeIssue> CheckPackageRuntime(const pluginpkg::Package& pkg, const RuntimeOptions& options) {
  std::vector<PackageRuntimeIssue> out;
  for (const auto& [event, hooks] : pkg.manifest.hooks) {
    for (const pluginpkg::Hook& ph : hooks) {
      const HookConfig exec = pluginHookExecutionConfig(pkg.root, ph);
      // A hook with a blank command and no arguments has nothing to spawn.
      if (TrimSpace(exec.command).empty() && (!exec.argv || exec.argv->empty())) continue;
      Result<HookProcess> process = spawnCommand(exec.command, exec.execution_mode, exec.shell, exec.argv, options);
      if (!process.ok()) out.push_back({event, process.error()});
    }
  }
  return out;
}

}  // namespace tw::hook

/*
 * Fills in settings for two recognised servers and counts running code-graph instances.
 * ApplyKnownOverrides works on its own copy of the spec and lets the name and id checks decide
 * which treatment applies. acquireCodeGraphSlot stands apart: it raises one atomic counter shared
 * by the process and returns a closure that lowers it, so the caller must keep that closure and
 * run it once its server has ended.
 */
#include "plugin/overrides.h"

#include <atomic>
#include <memory>
#include <string>

#include "base/strings.h"

namespace tw::plugin {

namespace {

std::atomic<int32_t> code_graph_running{0};

bool isStdioSpecType(std::string_view type) {
  std::string t = ToLowerASCII(TrimSpace(type));
  return t.empty() || t == "stdio";
}

bool isCodebaseMemoryCommand(std::string_view command) {
  std::string c = ReplaceAll(TrimSpace(command), "\\", "/");
  if (c.empty()) return false;
  size_t slash = c.rfind('/');
  return isCodebaseMemoryID(slash == std::string::npos ? c : c.substr(slash + 1));
}

}  // namespace

bool isCodeGraphSpecName(std::string_view name) {
  return EqualFoldASCII(TrimSpace(name), "codegraph");
}

bool isCodebaseMemoryID(std::string_view text) {
  std::string id = ToLowerASCII(TrimSpace(text));
  if (HasSuffix(id, ".exe")) id.resize(id.size() - 4);
  // The publisher lists the server in the MCP registry under its
  // reverse-domain namespace ("io.github.<owner>/codebase-memory-mcp").
  if (size_t slash = id.find('/'); slash != std::string::npos) {
    std::string_view ns = std::string_view(id).substr(0, slash);
    // The dot tells a registry namespace from a plain directory: "io.github.x/codebase-memory-mcp"
    // loses its prefix, while "tools/codebase-memory-mcp" keeps it and fails the comparison below.
    if (!ns.empty() && Contains(ns, ".")) id = id.substr(slash + 1);
  }
  return id == "codebase-memory" || id == "codebase-memory-mcp" || HasPrefix(id, "codebase-memory-mcp@");
}

bool isCodebaseMemorySpec(const Spec& spec) {
  if (isCodebaseMemoryID(spec.Name) || isCodebaseMemoryCommand(spec.Command)) return true;
  for (const std::string& a : spec.Args) {
    if (isCodebaseMemoryID(a)) return true;
  }
  return false;
}

Spec ApplyKnownOverrides(std::string_view workspace_root, Spec spec) {
  const std::string root(TrimSpace(workspace_root));
  if (isCodeGraphSpecName(spec.Name)) {
    if (isStdioSpecType(spec.Type)) {
      if (spec.Dir.empty()) spec.Dir = root;
      // try_emplace leaves a value that is already configured in place.
      spec.Env.try_emplace("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", "5000");
    }
    spec.LowPriority = true;
  }
  if (isCodebaseMemorySpec(spec)) {
    if (isStdioSpecType(spec.Type) && spec.Dir.empty()) spec.Dir = root;
    spec.LowPriority = true;
  }
  return spec;
}

Result<std::function<void()>> acquireCodeGraphSlot() {
  // Adding first and checking afterwards makes the claim atomic: with three running, two racing
  // callers see 3 and 4, and the second takes its increment back.
  int32_t before = code_graph_running.fetch_add(1);
  if (before + 1 > kCodeGraphCap) {
    code_graph_running.fetch_sub(1);
    return Errorf(
        "codegraph: %d instances already running (cap %d); not starting another to avoid file-descriptor "
        "exhaustion — close some tabs/sessions or set codegraph off for this one",
        {before, kCodeGraphCap});
  }
  // Copies of the std::function share this flag, so the slot goes back once, whichever copy runs
  // first.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([released] {
    if (!released->exchange(true)) code_graph_running.fetch_sub(1);
  });
}

}  // namespace tw::plugin

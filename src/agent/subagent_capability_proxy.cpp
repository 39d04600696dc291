/*
 * Decides whether a child registry gets a use_capability tool and how far that tool reaches.
 * attachSubagentCapabilityProxy drops whatever the child had, obtains a front end made for the
 * child, and wraps it in a proxy that knows the child registry. The allowed-tools list selects the
 * form: no key set for an unrestricted proxy, or the keys and servers derived from the list for a
 * restricted one. Every return before the proxy is added leaves the child without the tool.
 */
#include "agent/subagent_capability_proxy.h"

#include "agent/subagent_profiles.h"
#include "agent/tool_call.h"
#include "base/strings.h"
#include "capability/mcp_runtime.h"
#include "capability/subagent_proxy.h"
#include "tool/registry.h"

namespace tw::agent {

tool::ToolPtr newSubagentCapabilityFrontend(const tool::Registry* parent,
                                            const std::shared_ptr<capability::MCPCapabilityRuntime>& runtime) {
  // A child reaches no more than its parent: without the parent's front end
  // (a preset or tools.enabled left it out) it gets none.
  if (!parent || !parent->Get("use_capability")) return nullptr;
  if (runtime) {
    // Arguments are checked against the target's schema before dispatch,
    // as the parent's front end does.
    return runtime->NewFrontend(nullptr, nullptr,
                                [](const tool::ToolPtr& target, std::string_view args,
                                   std::string_view capability_id) -> std::optional<std::string> {
                                  auto [invalid, message] = hostValidateBeforeDispatch(target, args, capability_id);
                                  if (!invalid) return std::nullopt;
                                  return message;
                                });
  }
  tool::ToolPtr real = parent->Get("use_capability");
  if (!real) return nullptr;
  return capability::cloneCapabilityFrontend(real);
}

// A list that is not empty but names nothing from MCP gives a present, empty set. That differs
// from the absent value of an empty list, which sets no limit.
std::optional<std::set<std::string, std::less<>>> mcpCapabilityAllowlist(const tool::Registry* parent,
                                                                         const std::vector<std::string>& allowed) {
  if (allowed.empty()) return std::nullopt;
  // Patterns are expanded against the parent's tools, so "mcp__docs__*" becomes the concrete names
  // that can be looked up below. Without a parent the entries are taken literally.
  std::vector<std::string> items = parent ? expandToolPatterns(parent, allowed) : allowed;
  std::set<std::string, std::less<>> out;
  for (const std::string& raw : items) {
    std::string item(TrimSpace(raw));
    if (item == "use_capability") continue;
    if (HasPrefix(item, "mcp-server:")) {
      // The prefix is 11 characters long, so something must follow it. "mcp-server: " is trimmed
      // to exactly 11 and adds no key.
      if (auto [server, ok] = tool::ParseMCPServerReference(item); item.size() > 11 && ok) {
        out.insert("mcp-server:" + server);
      }
      continue;
    }
    if (HasPrefix(item, "mcp-tool:")) {
      if (tool::MCPToolReference ref = tool::ParseMCPToolReference(item); ref.ok) {
        out.insert("mcp-tool:" + ref.server + "/" + ref.tool);
      }
      continue;
    }
    // The tool's own metadata goes before its name, since the name may spell the server
    // differently: mcp__my_server__q with server "My Server" gives "mcp-tool:My Server/q".
    if (tool::ToolPtr t = parent ? parent->Get(item) : nullptr) {
      if (auto* meta = tool::Ability<tool::MCPMetadata>(t)) {
        std::string server(TrimSpace(meta->MCPServerName()));
        std::string name(TrimSpace(meta->MCPRawToolName()));
        if (!server.empty() && !name.empty()) {
          out.insert("mcp-tool:" + server + "/" + name);
          continue;
        }
      }
    }
    // Reached by names the parent lacks or that carry no usable metadata: "mcp__plain__x" gives
    // "mcp-tool:plain/x", while a name that does not split, such as "read_file", adds nothing.
    if (tool::MCPNameParts parts = tool::SplitMCPName(item); parts.ok) {
      out.insert("mcp-tool:" + parts.server + "/" + parts.tool);
    }
  }
  return out;
}

void attachSubagentCapabilityProxy(const tool::Registry* parent, const std::shared_ptr<tool::Registry>& child,
                                   const std::vector<std::string>& allowed,
                                   const std::shared_ptr<capability::MCPCapabilityRuntime>& runtime) {
  if (!child) return;
  if (child->Get("use_capability")) child->RemovePrefix("use_capability");
  tool::ToolPtr frontend = newSubagentCapabilityFrontend(parent, runtime);
  if (!frontend || !tool::Ability<tool::CallResolver>(frontend)) return;
  // One entry that trims to "use_capability" lifts the restriction, however narrow the other
  // entries are.
  bool unrestricted = allowed.empty();
  for (const std::string& item : allowed) unrestricted = unrestricted || TrimSpace(item) == "use_capability";
  // Even unrestricted, the child's proxy resolves registered tools in the
  // child's registry: the front end alone would reach the parent's tools.
  if (unrestricted) {
    child->Add(std::make_shared<capability::restrictedCapabilityProxy>(std::move(frontend), std::nullopt,
                                                                       capability::CapabilitySet{}, child));
    return;
  }
  std::optional<capability::CapabilitySet> keys = mcpCapabilityAllowlist(parent, allowed);
  if (!keys || keys->empty()) return;
  // Must be computed before keys is moved into the proxy below.
  capability::CapabilitySet servers = capability::serversFromCapabilityAllowlist(*keys);
  if (servers.empty()) return;
  child->Add(std::make_shared<capability::restrictedCapabilityProxy>(std::move(frontend), std::move(keys),
                                                                     std::move(servers), child));
}

}  // namespace tw::agent

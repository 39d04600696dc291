#pragma once

// A remote tool: the agent's handle on one tool of one connected MCP server
// as that tool stood in one published catalog. Made only by catalog
// publication; no field changes afterwards. Before "tools/call" leaves, a
// call waits (within its time-out) for the refresh of a catalog a change
// notice made stale, then checks, in order: the client is open, its catalog
// is not stale, the tool is of the current generation or listed there the
// same for a call (schemas, safety marks, visibility, App resource), the
// arguments are one JSON object, and the reader and non-destructive intents
// of the call still hold.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/spec.h"
#include "tool/canonical_schema.h"
#include "tool/tool.h"

namespace tw::plugin {

class Client;

struct remoteToolFields {
  std::string name;  // "mcp__<server>__<tool>"
  std::string rawName;
  std::string visibleName;
  std::string desc;
  std::string schema;  // canonical (provider::CanonicalizeSchema); empty for none
  std::string outputSchema;
  bool declaredReadOnly = false;
  bool readOnly = false;
  bool destructive = false;
  uint64_t generation = 0;
  std::vector<std::string> visibility;
  bool appCallable = false;
  std::string uiResourceURI;
  std::map<std::string, std::vector<std::string>> uiCSP;
  // What decides what a call may do, as one text: the catalog entry less
  // the description. Equal texts in two catalogs are one tool to a call.
  std::string callIdentity;
};

struct appToolResult {
  std::string raw;
  std::string text;
  bool isError = false;
};

class remoteTool : public tool::Tool,
                   public tool::ImageTool,
                   public tool::MCPMetadata,
                   public tool::MCPVisibleMetadata,
                   public tool::MCPPackageMetadata,
                   public tool::MCPAnnotations,
                   public tool::MCPServerAuthorization,
                   public tool::CanonicalSchemaSource,
                   public SpecBoundTool {
 public:
  // The schema arrives canonical from the catalog and serves both Schema()
  // and the registry (CanonicalSchema), which would otherwise canonicalise
  // it again at every registration of the server's tools.
  remoteTool(std::weak_ptr<Client> client, remoteToolFields f);

  std::string Name() const override { return f_.name; }
  std::string Description() const override { return f_.desc; }
  std::string MCPServerName() const override;
  std::string MCPRawToolName() const override { return f_.rawName; }
  std::string MCPVisibleToolName() const override { return f_.visibleName; }
  std::string MCPPackageName() const override;
  bool AppCallable() const { return f_.appCallable; }
  const std::string& UIResourceURI() const { return f_.uiResourceURI; }
  const std::string& OutputSchema() const { return f_.outputSchema; }
  const std::vector<std::string>& Visibility() const { return f_.visibility; }
  const std::map<std::string, std::vector<std::string>>& UICSP() const { return f_.uiCSP; }
  bool MCPServerAuthorized() const override;
  std::optional<Spec> BoundSpec() const override;
  struct security {
    bool declaredReadOnly, readOnly, destructive;
  };
  security securitySnapshot() const;
  bool ReadOnly() const override { return securitySnapshot().readOnly; }
  bool MCPDestructiveHint() const override { return securitySnapshot().destructive; }
  std::string Schema() const override { return schema_; }
  std::string CanonicalSchema() const override { return canonical_; }
  uint64_t generation() const { return f_.generation; }

  Result<std::string> callRaw(const Context& ctx, std::string_view arguments) const;
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;
  Result<tool::ImageResult> ExecuteWithImages(const Context& ctx, std::string_view arguments) const override;
  Result<appToolResult> ExecuteForApp(const Context& ctx, std::string_view arguments) const;

 private:
  friend class Client;
  void reportAppResult(const Context& ctx, std::string_view raw) const;
  std::weak_ptr<Client> client_;
  remoteToolFields f_;
  std::string schema_;
  std::string canonical_;
};

}  // namespace tw::plugin

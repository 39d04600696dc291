#pragma once

// An ability of a tool that keeps its parameter schema already in canonical
// form (provider::CanonicalizeSchema), such as a cached MCP tool: the
// registry takes that text as it is instead of canonicalising Schema() once
// more, which matters when a server registers hundreds of tools at once.

#include <string>

namespace tw::tool {

class CanonicalSchemaSource {
 public:
  virtual ~CanonicalSchemaSource() = default;
  // Exactly provider::CanonicalizeSchema(Schema()).
  virtual std::string CanonicalSchema() const = 0;
};

}  // namespace tw::tool

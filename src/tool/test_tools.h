#pragma once

// Small tools for the tests of this package.

#include <string>
#include <utility>
#include <vector>

#include "tool/tool.h"
#include "tool/validate.h"

namespace tw::tool::testing {

class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::string schema = "", std::string description = "a fake tool", bool read_only = true)
      : name_(std::move(name)),
        schema_(std::move(schema)),
        description_(std::move(description)),
        read_only_(read_only) {}
  std::string Description() const override { return description_; }
  Result<std::string> Execute(const Context&, std::string_view arguments) const override {
    return name_ + ":" + std::string(arguments);
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return schema_; }

 private:
  std::string name_, schema_, description_;
  bool read_only_;
};

class FakeMCPTool : public FakeTool, public MCPMetadata, public MCPVisibleMetadata, public MCPPackageMetadata {
 public:
  FakeMCPTool(std::string registered, std::string server, std::string raw, std::string visible = "",
              std::string package = "", std::string schema = "")
      : FakeTool(std::move(registered), std::move(schema)),
        server_(std::move(server)),
        raw_(std::move(raw)),
        visible_(std::move(visible)),
        package_(std::move(package)) {}
  std::string MCPRawToolName() const override { return raw_; }
  std::string MCPServerName() const override { return server_; }
  std::string MCPVisibleToolName() const override { return visible_; }
  std::string MCPPackageName() const override { return package_; }

 private:
  std::string server_, raw_, visible_, package_;
};

}  // namespace tw::tool::testing

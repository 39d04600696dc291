/*
 * Wraps Manager calls as tools that the model invokes with JSON arguments. A call decodes its
 * arguments into a small struct, rejects missing or out-of-range values, and only then reaches the
 * manager, whose result or error is passed back unchanged. The three symbol lookups share one
 * class and differ in a stored member pointer; diagnostics has its own class because it takes just
 * a file. All the tools share ownership of one manager.
 */
#include "lsp/tools.h"

#include <functional>

#include "base/json.h"
#include "lsp/manager.h"

namespace tw::lsp {

namespace {

struct posArgs {
  std::string file;
  int64_t line = 0;
  std::string symbol;
};
// These keys must match the property names in kPositionSchema, which tells the model what to send.
TW_JSON_FIELDS(posArgs, TW_JSON_FIELD(file, "file"), TW_JSON_FIELD(line, "line"), TW_JSON_FIELD(symbol, "symbol"));

struct diagArgs {
  std::string file;
};
TW_JSON_FIELDS(diagArgs, TW_JSON_FIELD(file, "file"));

// The schema gives line no minimum; Execute enforces that it is at least 1.
constexpr std::string_view kPositionSchema = R"({
  "type": "object",
  "properties": {
    "file": {
      "type": "string",
      "description": "Path to the source file, relative to the workspace root or absolute."
    },
    "line": {
      "type": "integer",
      "description": "1-based line number the symbol appears on."
    },
    "symbol": {
      "type": "string",
      "description": "The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column."
    }
  },
  "required": ["file", "line", "symbol"]
})";

constexpr std::string_view kDiagnosticsSchema =
    R"({"type":"object","properties":{"file":{"type":"string","description":"Path to the source file, relative to the workspace root or absolute."}},"required":["file"]})";

using posFn = Result<std::string> (Manager::*)(const Context&, const std::string&, int64_t, const std::string&);

class posTool : public tool::Tool {
 public:
  // fn must have exactly the posFn signature, and m must not be null, since Execute dereferences
  // it.
  posTool(std::shared_ptr<Manager> m, std::string name, std::string desc, posFn fn)
      : m_(std::move(m)), name_(std::move(name)), desc_(std::move(desc)), fn_(fn) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return desc_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kPositionSchema); }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    posArgs a;
    // An Error tests true when it holds a failure, so malformed arguments end here with their
    // cause wrapped.
    if (Error err = json::UnmarshalInto(arguments, a)) return Errorf("invalid args: %w", err);
    if (a.file.empty() || a.symbol.empty() || a.line < 1) {
      return Error::New("file, line (>=1) and symbol are required");
    }
    // shared_ptr has no ->* operator, so the manager is dereferenced first and the member pointer
    // applied to the result. The line is handed on still 1-based.
    return ((*m_).*fn_)(ctx, a.file, a.line, a.symbol);
  }

 private:
  // Shared ownership keeps the manager alive as long as a tool exists. Execute is const yet can
  // call non-const members of Manager, because constness stops at the pointer.
  std::shared_ptr<Manager> m_;
  std::string name_;
  std::string desc_;
  posFn fn_;
};

class diagTool : public tool::Tool {
 public:
  explicit diagTool(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  std::string Name() const override { return "lsp_diagnostics"; }
  std::string Description() const override {
    return "Report compiler/linter diagnostics (errors, warnings) for a file from its language server. Use after "
           "editing to check the change compiles.";
  }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kDiagnosticsSchema); }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    diagArgs a;
    if (Error err = json::UnmarshalInto(arguments, a)) return Errorf("invalid args: %w", err);
    // Only an empty path is refused here; any other goes to the manager as the model wrote it.
    if (a.file.empty()) return Error::New("file is required");
    return m_->Diagnostics(ctx, a.file);
  }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

std::vector<tool::ToolPtr> Tools(std::shared_ptr<Manager> manager) {
  // Each tool takes its own copy of the shared_ptr, and the order is the one promised in the
  // header.
  return {
      std::make_shared<posTool>(manager, "lsp_definition",
                                "Jump to where a symbol is defined. Give the file, the 1-based line the symbol "
                                "appears on, and the symbol text itself.",
                                &Manager::Definition),
      std::make_shared<posTool>(manager, "lsp_references",
                                "List every reference to a symbol across the workspace. Give the file, the 1-based "
                                "line, and the symbol text.",
                                &Manager::References),
      std::make_shared<posTool>(manager, "lsp_hover",
                                "Show the type signature and documentation for a symbol. Give the file, the 1-based "
                                "line, and the symbol text.",
                                &Manager::Hover),
      std::make_shared<diagTool>(manager),
  };
}

}  // namespace tw::lsp

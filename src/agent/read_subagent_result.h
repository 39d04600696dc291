#pragma once

// read_subagent_result: the parent agent pages through the retained answer
// of one subagent run by its reference, in pieces of at most 24576 bytes cut
// at UTF-8 character boundaries. Reads go through the store, which admits
// only the owning conversation's lineage in the same workspace, once the run
// has stopped. Stateless; safe for concurrent calls.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tool/tool.h"

namespace tw::agent {

class SubagentStore;

inline constexpr int64_t kSubagentResultDefaultLimit = 12288;
inline constexpr int64_t kSubagentResultMaxLimit = 24576;

class SubagentResultTool : public tool::Tool, public tool::PlanModeClassifier {
 public:
  SubagentResultTool(std::shared_ptr<SubagentStore> store, std::string workspace_root);
  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;

 private:
  std::shared_ptr<SubagentStore> store_;
  std::string workspace_root_;
};

std::shared_ptr<SubagentResultTool> NewSubagentResultTool(std::shared_ptr<SubagentStore> store,
                                                          std::string workspace_root);

// The text on one line, at most limit bytes (an ellipsis when cut and the
// limit allows one), never cut inside a UTF-8 character.
std::string boundedInline(std::string_view text, int limit);
// The reference named on the first line "Subagent reference: <ref>", or empty.
std::string extractSubagentRef(std::string_view text);
// The answer part of a run result and its reference (empty when none).
std::pair<std::string, std::string> splitSubagentRunResult(std::string_view text);

}  // namespace tw::agent

#include <optional>

#include "agent/subagent_lifecycle.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "tool/sessiontool/sessiontool.h"

namespace tw::sessiontool {

namespace {

constexpr size_t kMaxTitleRunes = 120;

constexpr const char* kTitleDescription =
    "Set or clear the current conversation's saved title. An empty title falls back to the topic title or the "
    "first-message preview. The host binds the current session, so this tool cannot rename other sessions.";

constexpr const char* kTitleSchema =
    R"({"type":"object","properties":{)"
    R"("title":{"type":"string","maxLength":120,"description":"Short title for the current conversation. Empty clears the explicit session title."})"
    R"(},"required":["title"]})";

struct titleArgs {
  std::optional<std::string> title;
};
TW_JSON_FIELDS(titleArgs, TW_JSON_FIELD(title, "title"));

class setSessionTitleTool final : public tool::Tool {
 public:
  setSessionTitleTool(CurrentSessionIDFunc current, TitleWriterFunc write)
      : current_session_id_(std::move(current)), write_event_title_(std::move(write)) {}

  std::string Name() const override { return "set_session_title"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override { return kTitleDescription; }
  std::string Schema() const override { return kTitleSchema; }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    if (agent::SubagentDepth(ctx) > 0) {
      return Error::New("set_session_title: only the parent conversation can rename itself");
    }
    titleArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("set_session_title: invalid args: %w", err);
    if (!args.title) return Error::New("set_session_title: 'title' argument is required");
    const std::string title(TrimSpace(*args.title));
    // Code points, not what a reader sees as characters.
    if (RuneCount(title) > kMaxTitleRunes) {
      return Errorf("set_session_title: title exceeds %d characters", static_cast<int64_t>(kMaxTitleRunes));
    }
    if (!current_session_id_ || !write_event_title_ || TrimSpace(current_session_id_()).empty()) {
      return Error::New("set_session_title: current session is unavailable");
    }
    if (Error err = write_event_title_(ctx, title)) return Errorf("set_session_title: %w", err);
    if (title.empty()) return std::string("Cleared the current conversation title.");
    return "Set the current conversation title to " + Quote(title) + ".";
  }

 private:
  CurrentSessionIDFunc current_session_id_;
  TitleWriterFunc write_event_title_;
};

}  // namespace

tool::ToolPtr NewSetSessionTitleEventTool(CurrentSessionIDFunc current_session_id, TitleWriterFunc write_event_title) {
  return std::make_shared<setSessionTitleTool>(std::move(current_session_id), std::move(write_event_title));
}

}  // namespace tw::sessiontool

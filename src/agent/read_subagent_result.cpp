/*
 * Serves a subagent's stored answer page by page and takes apart the text that a subagent run
 * returns. Execute checks its arguments, takes the calling session from the context, has the store
 * look up the answer for that session and workspace, then cuts one page and closes it with the
 * next offset or an end line. No position is kept between calls, so the caller carries the offset
 * forward. Of the text helpers, splitSubagentRunResult builds on extractSubagentRef, and
 * boundedInline shares the UTF-8 byte test with Execute.
 */
#include "agent/read_subagent_result.h"

#include "agent/agent.h"
#include "agent/subagent_store.h"
#include "base/json.h"
#include "base/strings.h"

namespace tw::agent {
namespace {

struct subagentResultArgs {
  std::string ref;
  int64_t offset_bytes = 0;
  int64_t limit_bytes = 0;
};
TW_JSON_RECORD(subagentResultArgs, TW_JSON_FIELD(ref, "ref"), TW_JSON_FIELD(offset_bytes, "offset_bytes"),
               TW_JSON_FIELD(limit_bytes, "limit_bytes"));
TW_JSON_DEFINE(subagentResultArgs);

// UTF-8 continuation bytes have the bits 10xxxxxx, so the mask leaves 0x80. Of the bytes E2 82 AC,
// the first gives 0xC0 and the other two 0x80.
bool continuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

SubagentResultTool::SubagentResultTool(std::shared_ptr<SubagentStore> store, std::string workspace_root)
    : store_(std::move(store)), workspace_root_(std::move(workspace_root)) {}

std::shared_ptr<SubagentResultTool> NewSubagentResultTool(std::shared_ptr<SubagentStore> store,
                                                          std::string workspace_root) {
  return std::make_shared<SubagentResultTool>(std::move(store), std::move(workspace_root));
}

std::string SubagentResultTool::Name() const {
  return "read_subagent_result";
}

std::string SubagentResultTool::Description() const {
  return "Read a completed or partial sub-agent's retained answer by the Subagent reference returned from "
         "spawn_agents. Failed runs may expose their last useful output and an explicit retryability status. "
         "Results are scoped to the current conversation lineage and paged by UTF-8 byte offset so large answers "
         "remain lossless without overflowing one tool result.";
}

std::string SubagentResultTool::Schema() const {
  return R"({"type":"object","properties":{"ref":{"type":"string","description":"The sa_... value from a Subagent reference line."},"offset_bytes":{"type":"integer","description":"UTF-8 byte offset to start reading from. Omit for the beginning; use next_offset_bytes from the previous page.","minimum":0},"limit_bytes":{"type":"integer","description":"Maximum UTF-8 bytes to return. Defaults to 12288 and is capped at 24576.","minimum":1,"maximum":24576}},"required":["ref"]})";
}

Result<std::string> SubagentResultTool::Execute(const Context& ctx, std::string_view arguments) const {
  subagentResultArgs args;
  json::DecodeOptions options;
  options.refuse_unknown = true;
  if (auto end = json::UnmarshalFirst(arguments, args, options); !end.ok()) {
    return end.error().Wrap("invalid args");
  }
  const std::string ref(TrimSpace(args.ref));
  if (ref.empty()) return Error::New("ref is required");
  if (args.offset_bytes < 0) return Error::New("offset_bytes must be non-negative");
  // An explicit 0 counts as an omitted limit and selects the default; only other values can fail
  // the range check.
  int64_t limit = args.limit_bytes == 0 ? kSubagentResultDefaultLimit : args.limit_bytes;
  if (limit < 1 || limit > kSubagentResultMaxLimit) {
    return Errorf("limit_bytes must be between 1 and %d", kSubagentResultMaxLimit);
  }
  if (!store_) return Error::New("subagent result storage is not available in this session");
  const std::string parent = ParentSession(ctx);
  if (TrimSpace(parent).empty()) return Error::New("subagent result retrieval requires a persisted parent session");
  TW_ASSIGN_OR_RETURN(SubagentStore::FinalAnswer found, store_->ReadFinalAnswer(ref, parent, workspace_root_));
  // Refers to the text through found, so found must stay alive until the page has been copied.
  const std::string& answer = *found.answer;
  const auto size = static_cast<int64_t>(answer.size());
  const int64_t start = args.offset_bytes;
  // An offset equal to the size passes and gives an empty last page. The check also keeps the
  // index below in range and start + limit from overflowing.
  if (start > size) return Errorf("offset_bytes %d exceeds result size %d", start, size);
  if (start < size && continuationByte(answer[static_cast<size_t>(start)])) {
    return Errorf("offset_bytes %d is not at a UTF-8 character boundary; use next_offset_bytes from the previous page",
                  start);
  }
  // Moves a cut that falls inside a character back to its first byte, where the next page begins.
  // With start 0, limit 10 and a three-byte character at 9, end goes from 10 to 9.
  int64_t end = std::min(size, start + limit);
  while (end > start && end < size && continuationByte(answer[static_cast<size_t>(end)])) --end;
  std::string out =
      Sprintf("Subagent result %s (status=%s, bytes %d-%d of %d):\n", ref, found.status, start, end, size);
  out.append(answer, static_cast<size_t>(start), static_cast<size_t>(end - start));
  if (end < size) {
    out += Sprintf("\n\nMore remains. Call read_subagent_result with ref=%q and offset_bytes=%d.", ref, end);
  } else {
    out += "\n\nEnd of subagent result.";
  }
  return out;
}

std::string boundedInline(std::string_view text, int limit) {
  const std::string line = Join(Fields(text), " ");
  if (static_cast<int64_t>(line.size()) <= limit) return line;
  if (limit < 1) return {};
  const bool ellipsis = limit > 3;
  // The ellipsis itself takes three bytes of the limit, so a limit of 4 leaves one byte of text.
  size_t cut = static_cast<size_t>(ellipsis ? limit - 3 : limit);
  while (cut > 0 && continuationByte(line[cut])) --cut;
  return line.substr(0, cut) + (ellipsis ? "\xe2\x80\xa6" : "");
}

std::string extractSubagentRef(std::string_view text) {
  constexpr std::string_view kPrefix = "Subagent reference: ";
  if (!HasPrefix(text, kPrefix)) return {};
  // Without a newline find gives npos, and substr then takes the whole text.
  std::string_view first = text.substr(0, text.find('\n'));
  const std::string ref(TrimSpace(first.substr(kPrefix.size())));
  return validSubagentRef(ref) ? ref : std::string();
}

// With a reference but no marker, the returned text still holds the reference line. The first
// marker is the one that counts, so a later one stays in the answer.
std::pair<std::string, std::string> splitSubagentRunResult(std::string_view text) {
  std::string ref = extractSubagentRef(text);
  if (ref.empty()) return {std::string(TrimSpace(text)), {}};
  constexpr std::string_view kMarker = "\n\nFinal answer:\n";
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return {std::string(TrimSpace(text)), ref};
  return {std::string(TrimSpace(text.substr(at + kMarker.size()))), ref};
}

}  // namespace tw::agent

#pragma once

// The session export document: one frozen view of a stored session (an
// export snapshot) turned into three files of a working directory that the
// caller provides and removes afterwards:
//   "markdown"  the whole transcript as Markdown;
//   "blocks"    its render blocks, one JSON object and a line feed each;
//   "json"      a JSON document listing every exported item.
// Beside them the build leaves its working files: the items spool
// ("items-" and a random suffix), the staged tool results (one file,
// "results-" and a random suffix, which the build indexes in memory by
// tool-call id together with the ids that tool calls carry) and the staged
// image attachments ("attachments/<digest>"). Directories are made 0700,
// files 0600.
//
// The session is read only through its query handle (the export message
// walk and the attachment reader), page by page, beside a live writer; the
// snapshot makes every file describe the same events. Items are spooled to
// a file and streamed into the JSON document, so memory stays bounded by
// one message (and one attachment, which is held once to form its data
// URL).
//
// Every error ends the build and is returned; the files written so far stay
// in the directory, only a partially staged attachment is removed. Errors
// the build makes itself begin "session export: ".
//
// Threads: a build runs on its caller's task and shares nothing with other
// builds; the progress callback is called on that task after each item.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "session/history_window.h"

namespace tw::session {
class Query;
}  // namespace tw::session

namespace tw::sessionexport {

// One render block: "markdown" (text rendered as Markdown) or "code" (text
// shown verbatim in a fenced block under its label).
struct Block {
  std::string kind;   // "kind"
  std::string text;   // "text"
  std::string label;  // "label", omitted when empty
};
TW_JSON_RECORD(Block, TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(text, "text"),
               TW_JSON_FIELD(label, "label", json::OmitEmpty));

// One exported entry (a user turn, an assistant turn, a tool call with its
// result, a server-side web search or a notice): a map whose keys are
// written in byte order. Every value is kept as its encoded JSON; values
// that came from decoded JSON have their objects' keys in byte order and
// their numbers as their literal text, typed records keep their own field
// order.
class Item {
 public:
  void SetString(std::string_view key, std::string_view value);
  void SetBool(std::string_view key, bool value);
  void SetInt(std::string_view key, int64_t value);
  // Already-encoded JSON, kept byte for byte.
  void SetJSON(std::string_view key, std::string json);
  void Erase(std::string_view key);

  bool Has(std::string_view key) const;
  // The text of a string member; empty when absent or not a string.
  std::string_view Text(std::string_view key) const;
  // The encoded JSON of a member; empty when absent.
  std::string_view JSON(std::string_view key) const;
  // The item as one JSON object.
  std::string Encode() const;

 private:
  struct member {
    std::string json;
    std::string text;  // the decoded text of a string
  };
  std::map<std::string, member, std::less<>> members_;
};

// The result of a build.
struct Document {
  session::ExportSnapshot snapshot;  // "snapshot": what was exported
  int64_t records = 0;               // "records": the number of items written
  std::string directory;             // the working directory; not serialised
};
TW_JSON_RECORD(Document, TW_JSON_FIELD(snapshot, "snapshot"), TW_JSON_FIELD(records, "records"));

// Called with the running item count after each item.
using Progress = std::function<void(int64_t records)>;
// Where WriteItemMarkdown writes; an error stops the writing.
using Sink = std::function<Error(std::string_view piece)>;

// Builds the three files of the session `host_id`/`session_id` at the
// snapshot into `dir` (made with its parents when missing). On success
// "markdown", "blocks" and "json" are complete, synced and closed. Reusing a
// directory truncates the three files, stages the results afresh and
// reuses staged attachments of matching size.
Result<Document> BuildForRef(const Context& ctx, session::Query& query, const session::SessionRef& ref,
                             std::string_view dir, const session::ExportSnapshot& snapshot,
                             const Progress& progress = nullptr);
// The same for the snapshot's own session.
Result<Document> Build(const Context& ctx, session::Query& query, std::string_view dir,
                       const session::ExportSnapshot& snapshot, const Progress& progress = nullptr);

// The render blocks of an item, by its "kind".
std::vector<Block> ItemBlocks(const Item& item);
// The item's Markdown: each markdown block followed by two line feeds, each
// code block as its label, a line feed and the fenced text. Returns the
// first write error.
Error WriteItemMarkdown(const Sink& out, const Item& item);
// A run of backticks one longer than the longest run in text, at least three.
std::string Fence(std::string_view text);
// A code block cut into pieces of at most 32,768 bytes, each cut just after
// the last line feed of its window (at the window's end when there is none,
// or only at its first byte), moved back off a UTF-8 continuation byte.
// Markdown blocks are never cut.
std::vector<Block> SplitBlock(Block block);

}  // namespace tw::sessionexport

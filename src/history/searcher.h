#pragma once

// The indexed history searcher: the engine of the agent's history tool. It
// finds past messages through the process's history catalog (indexed.h),
// re-reads every session a candidate comes from and returns a hit only while
// the session still holds exactly what was indexed (the content digest of
// historycatalog::ReadCurrent); a session that changed is queued again and
// the search counts as partial, unless it is the live session the search is
// made from. It also reads the messages around a hit.
//
// One searcher per agent runtime; it holds no catalog of its own but asks
// the manager at every call. Any number of calls may run at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "history/source.h"
#include "historycatalog/catalog.h"

namespace tw::provider {
struct Message;
}  // namespace tw::provider

namespace tw::history {

// "user_text", "assistant_text", "tool_input", "tool_output", "tool_error".
using Kind = std::string;

struct SearchRequest {
  std::string Query;
  std::string Scope;  // "project" (also when empty) or "global"
  std::vector<Kind> Kinds;
  std::string ToolName;
  int Limit = 0;  // 0 or less: 8; at most 20
};

struct Hit {
  double Score = 0;
  std::string CatalogID;  // SHA-256 of the store's root directory
  std::string SessionID;
  std::string ContentDigest;
  std::string Source;
  int MessageIndex = 0;
  std::string Role;
  std::string Kind;
  std::string ToolName;
  std::string Snippet;
};
TW_JSON_RECORD(Hit, TW_JSON_FIELD(Score, "score"), TW_JSON_FIELD(CatalogID, "catalog_id"),
               TW_JSON_FIELD(SessionID, "session_id"), TW_JSON_FIELD(ContentDigest, "content_digest"),
               TW_JSON_FIELD(Source, "source"), TW_JSON_FIELD(MessageIndex, "message_index"),
               TW_JSON_FIELD(Role, "role"), TW_JSON_FIELD(Kind, "kind"),
               TW_JSON_FIELD(ToolName, "tool_name", json::OmitEmpty), TW_JSON_FIELD(Snippet, "snippet"));

struct AroundRequest {
  std::string CatalogID;
  std::string SessionID;
  std::string ContentDigest;
  int MessageIndex = 0;
  int Before = 0;  // 0 or less: 3; at most 10
  int After = 0;
};

struct MessageContext {
  int Index = 0;
  std::string Text;
};

// What the history tool needs of a searcher.
class historySearcher {
 public:
  virtual ~historySearcher() = default;
  virtual Result<std::vector<Hit>> Search(const Context& ctx, const SearchRequest& req) const = 0;
  virtual Result<std::vector<MessageContext>> Around(const Context& ctx, const AroundRequest& req) const = 0;
};

// A searcher that also tells how complete its index is.
class indexStatusReporter {
 public:
  virtual ~indexStatusReporter() = default;
  virtual historycatalog::Status IndexStatus() const = 0;
};

// The identifier of the session the searches are made from, in the first
// source's store ("" when there is none): its content moves on while its
// turn runs, so an index behind it does not make a search incomplete.
using LiveSessionFunc = std::function<std::string()>;

class IndexedSearcher final : public historySearcher, public indexStatusReporter {
 public:
  // The sources in order, then a subagent source for each that has a query;
  // their store roots are announced to the shared catalog, which opens in
  // the background and indexes what changed. `live` may be empty. With
  // `open_at_first_search` the roots are announced only when the first
  // search comes, which waits for the catalog's open and its indexing of
  // what changed: a process that may never search (a one-shot run) leaves
  // the indexing to one that does.
  explicit IndexedSearcher(std::vector<Source> sources, LiveSessionFunc live = {}, bool open_at_first_search = false);

  Result<std::vector<Hit>> Search(const Context& ctx, const SearchRequest& req) const override;
  Result<std::vector<MessageContext>> Around(const Context& ctx, const AroundRequest& req) const override;
  // The open catalog's status ("building" after a partial search), or
  // "opening" with pending 1 before it is open.
  historycatalog::Status IndexStatus() const override;

  const std::vector<Source>& sources() const { return sources_; }

 private:
  struct entry;
  Result<std::vector<entry>> entries(const Context& ctx, const std::string& scope) const;

  // Announces the roots to the shared catalog, once.
  void announceRoots(const Context& ctx) const;

  std::vector<Source> sources_;
  LiveSessionFunc live_;
  Error initErr_;
  mutable std::once_flag announced_;
  mutable std::atomic<bool> partial_{false};
};

std::shared_ptr<IndexedSearcher> NewIndexedSearcher(std::vector<Source> sources, LiveSessionFunc live = {},
                                                    bool open_at_first_search = false);

// The positions of the messages to show around index: before and after
// (negative counts as 0) it, pinned-context revisions left out.
std::vector<int> ContextIndices(const std::vector<std::shared_ptr<const provider::Message>>& messages, int index,
                                int before, int after);

namespace internal {
// The user's own words: host blocks in front and a "[Plan mode ...]" note
// removed.
std::string stripComposePrefixes(std::string_view text);
// One message as plain text for the model.
std::string renderMessage(const provider::Message& m, int index);
std::string catalogID(const session::Query* query);
}  // namespace internal

}  // namespace tw::history

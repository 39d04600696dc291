/*
 * Searches past sessions through the shared catalog and shows the messages around a hit. The
 * catalog only proposes candidates: Search lists the sessions visible now, passes their paths to
 * the catalog, then reads each candidate's session again and cuts the snippet from that text,
 * dropping what no longer matches by digest. Around takes the identifiers of a hit through the
 * same listing and reading, so an outdated hit is refused. Search also records whether its answer
 * was partial, which IndexStatus reports later. Roots are announced once, at construction or on
 * the first search.
 */
#include "history/searcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "agent/pinned_revision.h"
#include "agent/subagent_artifacts.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "history/indexed.h"
#include "provider/message.h"
#include "retrieval/retrieval.h"
#include "session/errors.h"
#include "session/query.h"

namespace tw::history {

TW_JSON_DEFINE(Hit);

namespace {

constexpr int kListPage = 100;
constexpr int kSnippetWidth = 240;
constexpr double kRelativeScore = 0.15;

// A search that names no kinds leaves out tool_output, which knownKind accepts but the caller has
// to ask for.
const std::vector<std::string>& defaultKinds() {
  static const std::vector<std::string> kinds = {"user_text", "assistant_text", "tool_input", "tool_error"};
  return kinds;
}

bool knownKind(std::string_view k) {
  return k == "user_text" || k == "assistant_text" || k == "tool_input" || k == "tool_output" || k == "tool_error";
}

Result<std::string> normalizeScope(std::string_view scope) {
  std::string s(TrimSpace(scope));
  if (s.empty()) return std::string("project");
  if (s == "project" || s == "global") return s;
  return Errorf("scope must be %q or %q", {"project", "global"});
}

Result<std::vector<std::string>> normalizeKinds(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return defaultKinds();
  for (const std::string& k : kinds) {
    if (!knownKind(k)) return Errorf("unknown kind %q", {k});
  }
  return kinds;
}

// At most limit code points of the trimmed text, "..." after a cut.
std::string truncate(std::string_view text, size_t limit) {
  std::string_view t = TrimSpace(text);
  if (retrieval::CharCount(t) <= limit) return std::string(t);
  size_t pos = 0;
  size_t n = 0;
  while (pos < t.size() && n < limit) {
    const unsigned char c = static_cast<unsigned char>(t[pos]);
    // The lead byte gives the length of the UTF-8 sequence, so the cut falls between characters:
    // 0xC3 >> 5 is 6, two bytes; 0xE2 >> 4 is 0xe, three. A stray continuation byte counts as one.
    // With limit 2, "aéb" stops at pos 3 and gives "aé...".
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (pos + len > t.size()) len = 1;
    pos += len;
    ++n;
  }
  return std::string(t.substr(0, pos)) + "...";
}

// Subagent transcripts count as history of the sessions that started them.
Result<Source> childHistorySource(const Source& parent) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Query> child, parent.Query->Subagents());
  Source s;
  s.Query = child;
  s.Scope = parent.Scope;
  std::shared_ptr<session::Query> parent_query = parent.Query;
  sessiontool::Scope parent_members = parent.Membership;
  std::weak_ptr<session::Query> weak_child = child;
  s.Membership = [parent_query, parent_members, weak_child](const Context& ctx) -> Result<std::set<std::string>> {
    // Unset means the parent has no membership rule and its sessions all pass; an empty set means
    // that none does.
    std::optional<std::set<std::string>> members;
    if (parent_members) {
      TW_ASSIGN_OR_RETURN(std::set<std::string> m, parent_members(ctx));
      members = std::move(m);
    }
    std::shared_ptr<session::Query> child_query = weak_child.lock();
    const std::string dir = child_query ? child_query->StorageRoot() : "";
    TW_ASSIGN_OR_RETURN(std::vector<agent::SubagentArtifact> artifacts, agent::ListSubagentArtifacts(dir));
    std::map<std::string, bool> exists;
    std::set<std::string> out;
    for (const agent::SubagentArtifact& a : artifacts) {
      const std::string& p = a.Meta.parent_session;
      if (members && !members->count(p)) continue;
      auto it = exists.find(p);
      if (it == exists.end()) {
        bool found = true;
        Result<session::SessionRef> ref = parent_query->ResolveSessionID(ctx, p);
        if (ref.ok()) {
          Result<session::SessionInfo> info = parent_query->Stat(ctx, ref->host_id, ref->session_id);
          if (!info.ok()) {
            // Only a definite "not found" hides a parent's artifacts. Another error ends the call,
            // as a lookup that merely failed would otherwise look like a deleted parent.
            if (!Is(info.error(), session::ErrSessionNotFound)) return info.error();
            found = false;
          }
        } else {
          if (!Is(ref.error(), session::ErrSessionNotFound)) return ref.error();
          found = false;
        }
        it = exists.emplace(p, found).first;
      }
      if (it->second) out.insert(a.Ref);
    }
    return out;
  };
  return s;
}

historycatalog::Root catalogRoot(const Source& s) {
  historycatalog::Root r;
  r.Query = s.Query;
  r.Path = s.Query ? s.Query->StorageRoot() : "";
  // Roots are registered as global whatever the source's own scope; a project search is narrowed
  // by the paths that Search passes.
  r.Source = "global";
  r.Scope = "global";
  return r;
}

std::vector<historycatalog::Root> catalogRoots(const std::vector<Source>& sources) {
  std::vector<historycatalog::Root> roots;
  for (const Source& s : sources) {
    if (s.Query) roots.push_back(catalogRoot(s));
  }
  return roots;
}

// The text the catalog indexed for a candidate, when the current messages
// still allow it.
std::optional<std::string> candidateText(const historycatalog::Messages& messages, const historycatalog::Candidate& c) {
  if (c.MessageIndex < 0 || static_cast<size_t>(c.MessageIndex) >= messages.size()) return std::nullopt;
  const provider::Message& m = *messages[static_cast<size_t>(c.MessageIndex)];
  if (c.Kind == "user_text") {
    if (m.role != "user" || agent::IsPinnedContextRevision(m)) return std::nullopt;
    return internal::stripComposePrefixes(m.content.view());
  }
  if (c.Kind == "assistant_text") {
    if (m.role != "assistant") return std::nullopt;
    return std::string(m.content.view());
  }
  if (c.Kind == "tool_input") {
    // PartIndex picks the call within the message. Name and arguments are joined by a space:
    // "grep" with {"q":"x"} gives grep {"q":"x"}.
    if (c.PartIndex < 0 || static_cast<size_t>(c.PartIndex) >= m.tool_calls.size()) return std::nullopt;
    const provider::ToolCall& call = m.tool_calls[static_cast<size_t>(c.PartIndex)];
    return std::string(TrimSpace(call.name + " " + std::string(call.arguments.view())));
  }
  if (c.Kind == "tool_output" || c.Kind == "tool_error") {
    if (m.role != "tool") return std::nullopt;
    return std::string(TrimSpace(m.name + " " + std::string(m.content.view())));
  }
  return std::nullopt;
}

}  // namespace

// source points into sources_, so that vector must not grow while entries are in use; the
// constructor does its appending before a search can run.
struct IndexedSearcher::entry {
  const Source* source = nullptr;
  session::SessionInfo info;
};

// Derived from the storage root alone, so queries over one root share the ID, and Around can find
// the source of a hit again.
std::string internal::catalogID(const session::Query* query) {
  return Sha256Hex(query ? query->StorageRoot() : "");
}

std::string internal::stripComposePrefixes(std::string_view text) {
  // Compiled once and kept until the process ends. RE2 has no backreferences, so the closing tag
  // may be any of the listed names; a line break must follow it for the block to match.
  static const RE2* block = new RE2(
      R"((?s)^\s*<(?:memory-update|background-jobs|active-goal|hook-context|execution-policy)(?:\s+[^>]*)?>.*?</(?:memory-update|background-jobs|active-goal|hook-context|execution-policy)>\s*\n)");
  std::string s(text);
  // The pattern is anchored at the start, so a pass removes one leading block. With two stacked
  // blocks, passes one and two strip them, and pass three changes nothing and ends the loop.
  for (;;) {
    std::string before = s;
    RE2::Replace(&s, *block, "");
    if (s == before) break;
  }
  std::string rest(TrimSpace(s));
  // "[Plan mode] fix it" becomes "fix it"; without a closing bracket the text stays as it is.
  if (rest.starts_with("[Plan mode")) {
    if (size_t close = rest.find(']'); close != std::string::npos)
      rest = std::string(TrimSpace(rest.substr(close + 1)));
  }
  return rest;
}

std::string internal::renderMessage(const provider::Message& m, int index) {
  const std::string i = std::to_string(index);
  std::string out;
  if (m.role == "tool") {
    out = "[" + i + " tool " + m.name + " result]\n" + truncate(m.content.view(), 2000);
  } else if (m.role == "user") {
    out = "[" + i + " user]\n" + truncate(stripComposePrefixes(m.content.view()), 2000);
  } else if (m.role == "system") {
    out = "[" + i + " system]\n" + truncate(m.content.view(), 1200);
  } else if (m.role == "assistant") {
    out = "[" + i + " assistant]";
    if (!TrimSpace(m.content.view()).empty()) out += "\n" + truncate(m.content.view(), 2000);
    for (const provider::ToolCall& call : m.tool_calls) {
      out += "\n[tool call: " + call.name + "]\n" + truncate(call.arguments.view(), 1200);
    }
  } else {
    out = "[" + i + " " + m.role + "]\n" + truncate(m.content.view(), 2000);
  }
  return std::string(TrimSpace(out));
}

// The window is clipped to the session: with 10 messages, index 1 and 3 on either side, first is
// max(0, -2) = 0 and last is min(9, 4) = 4. Pinned context revisions are left out without
// replacement, so the result can be shorter and may lack index itself.
std::vector<int> ContextIndices(const std::vector<std::shared_ptr<const provider::Message>>& messages, int index,
                                int before, int after) {
  std::vector<int> out;
  const int n = static_cast<int>(messages.size());
  if (index < 0 || index >= n) return out;
  before = std::max(before, 0);
  after = std::max(after, 0);
  const int first = std::max(0, index - before);
  const int last = std::min(n - 1, index + after);
  for (int i = first; i <= last; ++i) {
    if (!agent::IsPinnedContextRevision(*messages[static_cast<size_t>(i)])) out.push_back(i);
  }
  return out;
}

IndexedSearcher::IndexedSearcher(std::vector<Source> sources, LiveSessionFunc live, bool open_at_first_search)
    : sources_(std::move(sources)), live_(std::move(live)) {
  // Fixed before the loop, which appends, so children are not expanded in turn. They go after the
  // given sources: sources_.front() stays the first given one, where Search looks for the live
  // session.
  const size_t given = sources_.size();
  for (size_t i = 0; i < given; ++i) {
    if (!sources_[i].Query) continue;
    Result<Source> child = childHistorySource(sources_[i]);
    if (!child.ok()) {
      initErr_ = child.error();
      break;
    }
    sources_.push_back(std::move(*child));
  }
  if (!open_at_first_search) std::call_once(announced_, [this] { RegisterCatalogRoots(catalogRoots(sources_)); });
}

// announced_ is shared with the constructor, so this does nothing if the roots were announced
// there. Concurrent first searches wait in call_once, and later ones do not try again, even when
// the open failed.
void IndexedSearcher::announceRoots(const Context& ctx) const {
  // Nothing indexed what changed since the last process: the first search
  // waits for it, as a search only finds what the index holds.
  std::call_once(announced_, [&] {
    if (!OpenSharedCatalog(ctx, catalogRoots(sources_))) (void)FlushSharedCatalog(ctx);
  });
}

std::shared_ptr<IndexedSearcher> NewIndexedSearcher(std::vector<Source> sources, LiveSessionFunc live,
                                                    bool open_at_first_search) {
  return std::make_shared<IndexedSearcher>(std::move(sources), std::move(live), open_at_first_search);
}

Result<std::vector<IndexedSearcher::entry>> IndexedSearcher::entries(const Context& ctx,
                                                                     const std::string& scope) const {
  if (initErr_) return initErr_;
  std::vector<entry> out;
  std::set<std::string> seen;
  for (const Source& s : sources_) {
    if (scope == "project" && s.Scope != "project") continue;
    // A source without a Query fails the whole listing, rather than quietly shrinking the result.
    if (!s.Query) return Error::New("history: current session catalog is unavailable");
    std::optional<std::set<std::string>> members;
    if (s.Membership) {
      TW_ASSIGN_OR_RETURN(std::set<std::string> m, s.Membership(ctx));
      members = std::move(m);
    }
    std::string cursor;
    for (;;) {
      TW_ASSIGN_OR_RETURN(session::SessionPage page, s.Query->List(ctx, cursor, kListPage));
      for (session::SessionInfo& info : page.sessions) {
        if (!info.error.empty() || info.path.empty()) continue;
        if (members && !members->count(info.session_id)) continue;
        // Two sources can lead to the same session file; the first in sources_ order keeps it,
        // which also decides the Source a hit reports.
        if (!seen.insert(CleanPath(info.path)).second) continue;
        out.push_back(entry{&s, std::move(info)});
      }
      if (page.next_cursor.empty()) break;
      // Cursors have to rise strictly in string order; one that repeated itself would keep this
      // loop running for ever.
      if (page.next_cursor <= cursor) return Error::New("history: catalog cursor did not advance");
      cursor = page.next_cursor;
    }
  }
  return out;
}

namespace {

// One session's content, read once per search however many candidates it has. read is set before
// the attempt, so a failure is remembered in err and not repeated.
struct body {
  bool read = false;
  historycatalog::Messages messages;
  std::string digest;
  Error err;
};

// Time has passed since the listing, so membership is asked again and the path compared: an ID
// that now leads to another file must not pass for the listed session.
Result<historycatalog::Current> readEntry(const Context& ctx, const Source& s, const session::SessionInfo& info) {
  if (s.Membership) {
    TW_ASSIGN_OR_RETURN(std::set<std::string> m, s.Membership(ctx));
    if (!m.count(info.session_id)) return Error::New("history: session is outside current membership");
  }
  TW_ASSIGN_OR_RETURN(historycatalog::Current cur,
                      historycatalog::ReadCurrent(ctx, *s.Query, {s.Query->HostID(), info.session_id}));
  if (cur.Info.path != info.path) return Error::New("history: catalog identity changed");
  return cur;
}

}  // namespace

Result<std::vector<Hit>> IndexedSearcher::Search(const Context& ctx, const SearchRequest& req) const {
  const std::string query(TrimSpace(req.Query));
  TW_ASSIGN_OR_RETURN(std::vector<std::string> terms, retrieval::QueryTerms(query));
  TW_ASSIGN_OR_RETURN(std::string scope, normalizeScope(req.Scope));
  TW_ASSIGN_OR_RETURN(std::vector<std::string> kinds, normalizeKinds(req.Kinds));
  TW_ASSIGN_OR_RETURN(std::vector<entry> current, entries(ctx, scope));
  announceRoots(ctx);
  historycatalog::CatalogPtr catalog = SharedCatalog();
  // Having no open catalog is not an error here: the result is empty, and IndexStatus says
  // "opening".
  if (!catalog) return std::vector<Hit>{};
  int limit = req.Limit <= 0 ? 8 : std::min(req.Limit, 20);

  const std::string live = live_ ? live_() : std::string();
  // Only the first source can hold the live session; the same ID in another source counts as an
  // ordinary session.
  auto isLive = [&](const entry& e) {
    return !live.empty() && !sources_.empty() && e.source == &sources_.front() && e.info.session_id == live;
  };
  std::map<std::string, const entry*> by_path;
  std::vector<std::string> paths;
  std::vector<session::SessionInfo> infos;
  for (const entry& e : current) {
    const std::string path = CleanPath(e.info.path);
    by_path[path] = &e;
    paths.push_back(path);
    // The live session is always a step ahead of its index: it is brought
    // up to date without making the search incomplete.
    if (isLive(e)) {
      (void)catalog->EnqueueExisting(ctx, path);
    } else {
      infos.push_back(e.info);
    }
  }
  std::sort(paths.begin(), paths.end());
  std::sort(kinds.begin(), kinds.end());
  historycatalog::SearchRequest creq;
  creq.Query = query;
  creq.Paths = paths;
  creq.Kinds = kinds;
  creq.ToolName = std::string(TrimSpace(req.ToolName));
  // Asks for more than is wanted, as stale candidates fall away below: limit 8 asks for 32, and
  // the largest limit, 20, for 80.
  creq.Limit = std::min(limit * 4, 200);
  TW_ASSIGN_OR_RETURN(historycatalog::SearchResult found, catalog->Search(ctx, creq));
  TW_ASSIGN_OR_RETURN(bool covered, catalog->CoversCurrent(ctx, infos));
  bool partial = !covered;

  std::map<std::string, body> bodies;
  std::vector<Hit> hits;
  for (const historycatalog::Candidate& c : found.Items) {
    auto it = by_path.find(c.SessionPath);
    if (it == by_path.end()) continue;
    const entry& e = *it->second;
    body& b = bodies[c.SessionPath];
    if (!b.read) {
      b.read = true;
      Result<historycatalog::Current> cur = readEntry(ctx, *e.source, e.info);
      if (cur.ok()) {
        b.messages = std::move(cur->Messages);
        b.digest = std::move(cur->Digest);
      } else {
        b.err = cur.error();
      }
    }
    std::optional<std::string> text;
    // MessageIndex and PartIndex refer to the content that was indexed; under another digest they
    // could point at a different message. Such a candidate is queued for indexing and dropped, and
    // the search counts as partial unless the session is live.
    if (!b.err && b.digest == c.ContentDigest) text = candidateText(b.messages, c);
    if (!text) {
      (void)catalog->EnqueueExisting(ctx, c.SessionPath);
      partial = partial || !isLive(e);
      continue;
    }
    Hit h;
    h.Score = c.Score;
    h.CatalogID = internal::catalogID(e.source->Query.get());
    h.SessionID = e.info.session_id;
    h.ContentDigest = b.digest;
    h.Source = e.source->Scope;
    h.MessageIndex = c.MessageIndex;
    h.Role = c.Role;
    h.Kind = c.Kind;
    h.ToolName = c.ToolName;
    h.Snippet = retrieval::MakeSnippet(*text, query, terms, kSnippetWidth);
    hits.push_back(std::move(h));
  }
  // Searches that returned earlier leave the previous value in place for IndexStatus.
  partial_.store(partial);
  for (const Source& s : sources_) {
    if (s.Query) catalog->RegisterRoot(catalogRoot(s));
  }
  hits = retrieval::KeepTopRelativeScore(std::move(hits), [](const Hit& h) { return h.Score; }, kRelativeScore);
  // The cut keeps the front, so the order that KeepTopRelativeScore returns decides which hits
  // stay.
  if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
  return hits;
}

Result<std::vector<MessageContext>> IndexedSearcher::Around(const Context& ctx, const AroundRequest& req) const {
  if (TrimSpace(req.CatalogID).empty() || TrimSpace(req.SessionID).empty() || TrimSpace(req.ContentDigest).empty()) {
    return Error::New("catalog_id, session_id and content_digest from a search hit are required");
  }
  if (req.MessageIndex < 0) return Error::New("message_index must be non-negative");
  TW_ASSIGN_OR_RETURN(std::vector<entry> current, entries(ctx, "global"));
  const entry* match = nullptr;
  for (const entry& e : current) {
    if (e.info.session_id != req.SessionID || internal::catalogID(e.source->Query.get()) != req.CatalogID) continue;
    // entries drops repeated paths, so a second match is a different file with the same ID and
    // storage root, and either could be meant.
    if (match) return Error::New("history: ambiguous session identity");
    match = &e;
  }
  if (!match) return Error::New("history: session is outside current membership");
  TW_ASSIGN_OR_RETURN(historycatalog::Current cur, readEntry(ctx, *match->source, match->info));
  // MessageIndex holds only for the exact content the hit came from.
  if (cur.Digest != req.ContentDigest) return Error::New("history: stale search hit; search again");
  if (static_cast<size_t>(req.MessageIndex) >= cur.Messages.size()) {
    return Error::New("message_index is outside session length");
  }
  // 0 counts as unset and gives 3, not an empty side; 50 becomes 10.
  const int before = req.Before <= 0 ? 3 : std::min(req.Before, 10);
  const int after = req.After <= 0 ? 3 : std::min(req.After, 10);
  std::vector<MessageContext> out;
  for (int i : ContextIndices(cur.Messages, req.MessageIndex, before, after)) {
    out.push_back(MessageContext{i, internal::renderMessage(*cur.Messages[static_cast<size_t>(i)], i)});
  }
  return out;
}

historycatalog::Status IndexedSearcher::IndexStatus() const {
  historycatalog::CatalogPtr c = SharedCatalog();
  // Also the answer after a failed open or a close, as neither leaves a published catalog.
  if (!c) {
    historycatalog::Status s;
    s.State = "opening";
    s.Pending = 1;
    return s;
  }
  historycatalog::Status s = c->Status();
  // Overrides the catalog's own state until a later search completes without gaps.
  if (partial_.load()) s.State = "building";
  return s;
}

}  // namespace tw::history

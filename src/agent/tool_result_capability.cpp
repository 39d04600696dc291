/*
 * Lets the model page through complete tool results kept in the session, by way of a read-only
 * tool. Execute checks the arguments, takes a snapshot, has findToolResultCandidate pick one
 * stored result by call id and optional reference, and returns a JSON header followed by a slice
 * cut at UTF-8 boundaries. References and hashes live in a process-wide memo keyed by message
 * record, which keepToolResultRef can fill ahead of time. The agent hands the tool to the
 * use_capability proxy through a weak pointer, so the session is looked up anew on each call.
 */
#include "agent/tool_result_capability.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/tool_output_truncation.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "capability/subagent_proxy.h"
#include "capability/use_capability.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// Detection and reference parsing both depend on this exact text. A shortened result marked in
// another way, with no raw_content, would be taken for a complete one.
constexpr std::string_view kMarkerStart = "…[truncated tool=";

// True for an empty string as well; the caller checks the length first.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Continuation bytes have the form 10xxxxxx. In "é", bytes C3 A9, the second matches and the first
// does not.
bool utf8Continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The digests of complete results are worked out once per stored message
// record (records are immutable and shared between snapshots), so paging
// through a large result does not hash it again for every page. A few of the
// most recently read records are remembered.
class resultDigestMemo {
 public:
  // The digests of the record's complete result (the reference filled in).
  std::shared_ptr<toolResultDigests> of(const MessageRef& record, std::string_view call_id, std::string_view complete) {
    // Held while the reference is computed too, so two readers of the same record do not both hash
    // it.
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Matches by record identity, not by content. An expired entry locks to null and so cannot
      // match a live record.
      if (it->record.lock() != record) continue;
      std::shared_ptr<toolResultDigests> d = it->digests;
      // Moves the hit to the front: with entries A, B, C, a hit on C gives C, A, B. The digests
      // are copied out first because the rotation changes what the iterator points at.
      std::rotate(entries_.begin(), it, it + 1);
      return d;
    }
    auto d = std::make_shared<toolResultDigests>();
    d->ref = toolResultRef(call_id, complete);
    insert(record, d);
    return d;
  }

  // Remembers the record's reference, worked out elsewhere.
  void keep(const MessageRef& record, std::string ref) {
    auto d = std::make_shared<toolResultDigests>();
    d->ref = std::move(ref);
    std::lock_guard lock(mu_);
    // Removes an earlier entry so that a record is never listed twice. Its cached hash goes with
    // it and is worked out again on the next read.
    std::erase_if(entries_, [&](const entry& e) { return e.record.lock() == record; });
    insert(record, std::move(d));
  }

 private:
  // With mu_ held.
  void insert(const MessageRef& record, std::shared_ptr<toolResultDigests> d) {
    // New entries go in front, so the seventeenth pushes out the one unused for longest. A reader
    // still holding the evicted digests keeps them through the shared pointer.
    entries_.insert(entries_.begin(), entry{record, std::move(d)});
    if (entries_.size() > kEntries) entries_.pop_back();
  }

  static constexpr size_t kEntries = 16;
  struct entry {
    // Weak, so that the memo does not keep messages of a dropped conversation in memory.
    std::weak_ptr<const provider::Message> record;
    std::shared_ptr<toolResultDigests> digests;
  };
  std::mutex mu_;
  std::vector<entry> entries_;  // most recent first
};

// One memo serves every session in the process. It is never destroyed, so it stays usable while
// other statics are torn down at exit.
resultDigestMemo& digestMemo() {
  static resultDigestMemo* memo = new resultDigestMemo();
  return *memo;
}

struct readParams {
  std::string tool_call_id;
  std::string result_ref;
  int64_t offset = 0;
  int64_t limit = 0;
};
TW_JSON_FIELDS(readParams, TW_JSON_FIELD(tool_call_id, "tool_call_id"), TW_JSON_FIELD(result_ref, "result_ref"),
               TW_JSON_FIELD(offset, "offset"), TW_JSON_FIELD(limit, "limit"));

constexpr std::string_view kSchema = R"({
	"type": "object",
	"properties": {
		"tool_call_id": {"type": "string"},
		"result_ref": {"type": "string"},
		"offset": {"type": "integer", "minimum": 0},
		"limit": {"type": "integer", "minimum": 1, "maximum": 24576}
	},
	"required": ["tool_call_id"]
})";

class sessionToolResultTool final : public tool::Tool {
 public:
  // Takes a function rather than a session, so each Execute reads whichever session is current at
  // that moment.
  explicit sessionToolResultTool(ToolResultSessionFn session) : session_(std::move(session)) {}

  std::string Name() const override { return "session_tool_result"; }
  std::string Description() const override {
    return "Read one bounded UTF-8 page from a complete tool result retained in the current agent session. This "
           "uses tr-... result references; for a sa_... subagent reference, use read_subagent_result instead.";
  }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  Result<std::string> Execute(const Context&, std::string_view arguments) const override {
    readParams p;
    if (Error err = json::UnmarshalInto(arguments, p)) {
      return Error::New("session tool result: invalid args: " + err.Message());
    }
    const std::string id(TrimSpace(p.tool_call_id));
    const std::string ref(TrimSpace(p.result_ref));
    // Tested before the missing-id check: a call with only an sa_ reference has no tool_call_id,
    // and should be pointed to the other tool instead of being asked for an id.
    if (HasPrefix(id, "sa_") || HasPrefix(ref, "sa_")) {
      return Errorf("session tool result: %q is a subagent reference; use read_subagent_result with ref",
                    ref.empty() ? id : ref);
    }
    if (id.empty()) return Error::New("session tool result: tool_call_id is required");
    if (p.offset < 0) return Error::New("session tool result: offset must be non-negative");
    // Zero stands for a limit that was not given, since that is the field's default.
    int64_t limit = p.limit == 0 ? kToolResultPageDefault : p.limit;
    if (limit < 1 || limit > kToolResultPageMax) {
      return Errorf("session tool result: limit must be between 1 and %d bytes", kToolResultPageMax);
    }
    SessionPtr conv = session_ ? session_() : nullptr;
    if (!conv) return Error::New("session tool result: current session is unavailable");
    // The text read below is only a view, so the snapshot and the candidate have to stay alive
    // until the page has been copied out.
    const Transcript snapshot = conv->Snapshot();
    TW_ASSIGN_OR_RETURN(toolResultCandidate c, findToolResultCandidate(snapshot, id, ref));
    if (!c.has_complete) {
      return Errorf(
          "session tool result: full result is unavailable for this legacy truncated record; re-run %s with narrower "
          "arguments",
          c.tool);
    }
    const std::string_view full = c.complete;
    // The record's digests are shared by every page: the first page works
    // them out.
    std::shared_ptr<toolResultDigests> digests = c.digests;
    std::string sha256;
    {
      // This lock belongs to one result, so hashing a large one does not hold up the memo. An
      // unset utf8 means not checked yet. Invalid text leaves sha256 empty, which is the signal
      // for the error below; an empty result still has a non-empty hash.
      std::lock_guard lock(digests->mu);
      if (!digests->utf8) digests->utf8 = ValidUTF8(full);
      if (*digests->utf8 && digests->sha256.empty()) digests->sha256 = Sha256Hex(full);
      sha256 = digests->sha256;
    }
    if (sha256.empty()) return Error::New("session tool result: retained result is not valid UTF-8");
    const int64_t total = static_cast<int64_t>(full.size());
    // An offset equal to the total is allowed and gives an empty page with complete set, so an
    // empty result can be read too.
    if (p.offset > total) return Errorf("session tool result: offset %d exceeds total_bytes %d", p.offset, total);
    if (p.offset < total && utf8Continuation(static_cast<unsigned char>(full[static_cast<size_t>(p.offset)]))) {
      return Errorf("session tool result: offset %d is not a UTF-8 character boundary", p.offset);
    }
    int64_t end = std::min(p.offset + limit, total);
    // Backs up to a character start. For "aé", bytes 61 C3 A9, with offset 0 and limit 2, end
    // falls on A9 and moves to 1: the page is "a" and next_offset is 1.
    while (end < total && end > p.offset &&
           utf8Continuation(static_cast<unsigned char>(full[static_cast<size_t>(end)]))) {
      --end;
    }
    // With "é" and limit 1, end backs up to the offset itself. An error is returned because an
    // empty page with an unchanged next_offset would make the caller loop.
    if (end == p.offset && p.offset != total) {
      return Errorf("session tool result: limit %d ends inside the next UTF-8 character; increase limit", limit);
    }
    json::Writer w;
    w.BeginObject();
    w.Key("result_ref").String(c.ref);
    w.Key("offset").Int(p.offset);
    w.Key("next_offset").Int(end);
    w.Key("total_bytes").Int(total);
    // Covers the complete result, not this page, so it is the same on every page and can verify
    // the joined text.
    w.Key("sha256").String(sha256);
    w.Key("complete").Bool(end == total);
    w.EndObject();
    std::string out = w.Take();
    out += '\n';
    out.append(full.substr(static_cast<size_t>(p.offset), static_cast<size_t>(end - p.offset)));
    return out;
  }

 private:
  ToolResultSessionFn session_;
};

}  // namespace

bool looksLikeTruncatedToolResult(std::string_view text) {
  return Contains(text, kMarkerStart) || Contains(text, "[... tool result middle pruned ...]");
}

std::optional<std::string> toolResultRefFromMarker(std::string_view text) {
  size_t at = text.find(kMarkerStart);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at);
  // Cuts at the closing mark so that output after the marker is not searched, and so that a
  // reference standing last is not glued to the bracket, which would fail the length check.
  if (size_t end = rest.find("]…"); end != std::string_view::npos) rest = rest.substr(0, end);
  for (const std::string& field : Fields(rest)) {
    std::string_view f = field;
    if (!HasPrefix(f, "result_ref=")) continue;
    // Skips the 11 characters of "result_ref=". A valid reference has 27: "tr-" and 24 hex digits.
    std::string_view ref = f.substr(11);
    if (ref.size() == 27 && HasPrefix(ref, "tr-") && isHex(ref.substr(3))) return std::string(ref);
  }
  return std::nullopt;
}

// Walks from newest to oldest. With a reference, the first match is returned at once; without one,
// exactly one unmarked result must exist for the call id, and otherwise the error names the
// references to retry with.
Result<toolResultCandidate> findToolResultCandidate(const Transcript& messages, std::string_view call_id,
                                                    std::string_view ref) {
  std::vector<toolResultCandidate> found;
  for (size_t i = messages.size(); i-- > 0;) {
    const provider::Message& m = messages[i];
    const MessageRef& record = messages.refs()[i];
    if (m.role != provider::kRoleTool || m.tool_call_id != call_id) continue;
    toolResultCandidate c;
    c.tool = m.name;
    // raw_content wins because content may be the shortened form. Content alone counts as complete
    // only if it shows no sign of truncation.
    if (!m.raw_content.empty()) {
      c.complete = m.raw_content;
      c.has_complete = true;
    } else if (!looksLikeTruncatedToolResult(m.content)) {
      c.complete = m.content;
      c.has_complete = true;
    }
    c.marked = Contains(m.content, kMarkerStart) && Contains(m.content, " result_ref=");
    if (c.has_complete) {
      c.digests = digestMemo().of(record, call_id, c.complete);
      c.ref = c.digests->ref;
    } else if (c.marked) {
      // Without the full text no reference can be computed, so the one written in the marker is
      // used. If none parses, it stays empty and cannot match a requested reference.
      if (std::optional<std::string> r = toolResultRefFromMarker(m.content)) c.ref = *r;
    }
    if (!ref.empty()) {
      if (c.ref == ref) return c;
      continue;
    }
    found.push_back(std::move(c));
  }
  if (!ref.empty()) {
    return Errorf("session tool result: result_ref %q was not found for tool_call_id %q", ref, call_id);
  }
  if (found.empty())
    return Errorf("session tool result: tool_call_id %q was not found in the current session", call_id);
  if (found.size() == 1) {
    if (!found[0].marked) return std::move(found[0]);
    return Errorf(
        "session tool result: result_ref is required for this truncated result; use result_ref=%s from its "
        "marker",
        found[0].ref);
  }
  std::vector<std::string> refs;
  for (const toolResultCandidate& c : found) refs.push_back(c.ref);
  return Errorf("session tool result: tool_call_id %q is ambiguous; retry with one of result_ref=%s", call_id,
                Join(refs, ","));
}

// Does nothing for an unknown message, an empty reference or a message without raw_content. The
// reference is stored unchecked, so it must be what toolResultRef gives for that call id and
// raw_content; otherwise lookups would use the wrong one.
void keepToolResultRef(const Session& conv, std::string_view message_id, std::string ref) {
  const int64_t at = conv.IndexOfID(message_id);
  if (at < 0 || ref.empty()) return;
  const Transcript one = conv.MessageRange(at, at + 1);
  if (one.empty() || one[0].raw_content.empty()) return;
  digestMemo().keep(one.refs()[0], std::move(ref));
}

tool::ToolPtr newSessionToolResultTool(ToolResultSessionFn session) {
  return std::make_shared<sessionToolResultTool>(std::move(session));
}

void Agent::bindToolResultSessionCapability() {
  const tool::Registry* registry = impl_->tools.get();
  if (!registry) return;
  tool::ToolPtr proxy = registry->Get("use_capability");
  if (!proxy) return;
  // The agent holds the registry and the registry holds the proxy, so a strong pointer here could
  // keep the agent alive through its own tools. The agent must already be owned by a shared_ptr,
  // or the weak pointer is empty.
  std::weak_ptr<Agent> self = weak_from_this();
  capability::BindToolResultSession(proxy, [self]() -> tool::ToolPtr {
    return newSessionToolResultTool([self]() -> SessionPtr {
      std::shared_ptr<Agent> a = self.lock();
      // Once the agent is gone this gives null, which Execute reports as an unavailable session.
      return a ? a->Session() : nullptr;
    });
  });
}

}  // namespace tw::agent

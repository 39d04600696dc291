// Pruning of tool results: the cheapest context maintenance. Every very long
// tool result of the model-visible input is cut to its head and its tail, and
// the shortened list is installed as a projection. No model request is made.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_manager.h"
#include "base/strings.h"

namespace tw::agent {

size_t byteOffsetBeforeLastRunes(std::string_view text, int64_t count) {
  size_t end = text.size();
  for (int64_t i = 0; i < count && end > 0; ++i) {
    DecodedRune r = DecodeLastRune(text.substr(0, end));
    end -= r.size > 0 ? r.size : 1;
  }
  return end;
}

std::pair<std::string, bool> pruneToolResultContent(std::string_view text) {
  // Count up to the threshold only: a long text stops the walk early.
  size_t head = 0;
  size_t pos = 0;
  int64_t runes = 0;
  while (pos < text.size() && runes <= kPruneThresholdRunes) {
    DecodedRune r = DecodeRune(text.substr(pos));
    pos += r.size > 0 ? r.size : 1;
    ++runes;
    if (runes == kPruneHeadRunes) head = pos;
  }
  if (runes <= kPruneThresholdRunes) return {std::string(text), false};
  size_t tail = byteOffsetBeforeLastRunes(text, kPruneTailRunes);
  std::string out;
  out.reserve(head + kPruneMarker.size() + (text.size() - tail));
  out.append(text.substr(0, head));
  out.append(kPruneMarker);
  out.append(text.substr(tail));
  return {std::move(out), true};
}

std::pair<bool, Error> Agent::pruneToolResultsToProjectionLocked(const Context& ctx, std::string_view trigger) {
  if (Error err = ctx.Err()) return {false, err};
  SessionPtr conv = Session();
  if (!conv) return {false, Error()};
  Session::Versioned snap = conv->snapshotWithVersion();
  CompactionState state = compactionState();
  Transcript visible = visibleInputForFold(snap.messages, snap.version, state).first;

  // Only the shortened messages are copied; the others keep sharing their
  // records until the list is handed over.
  std::vector<std::pair<size_t, provider::Message>> changed;
  int64_t count = 0;
  for (size_t i = 0; i < visible.size(); ++i) {
    if (Error err = ctx.Err()) return {false, err};
    const provider::Message& m = visible[i];
    if (m.role != "tool") continue;
    auto [content, cut] = pruneToolResultContent(m.content);
    if (!cut) continue;
    provider::Message copy = m;
    copy.content = std::move(content);
    copy.raw_content.clear();
    changed.emplace_back(i, std::move(copy));
    ++count;
  }
  if (count == 0) return {false, Error()};

  maintenanceProjectionRequest req;
  req.trigger = std::string(trigger);
  req.action = "prune";
  req.source = std::move(state);
  req.transcript = std::move(snap.messages);
  req.transcriptVersion = snap.version;
  req.visible = visible.ToVector();
  req.maintained.reserve(visible.size());
  size_t next = 0;
  for (size_t i = 0; i < req.visible.size(); ++i) {
    if (next < changed.size() && changed[next].first == i) {
      req.maintained.push_back(std::move(changed[next].second));
      ++next;
    } else {
      req.maintained.push_back(req.visible[i]);
    }
  }
  changed.clear();
  visible = Transcript();
  req.affectedToolResults = count;
  return installMaintenanceProjection(ctx, req);
}

}  // namespace tw::agent

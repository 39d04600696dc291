/*
 * Both public projections run one pass that differs only in its keep flag; a scan for the first
 * change comes before any rebuilding.
 */
#include "provider/projection.h"

#include "provider/repair.h"

namespace tw::provider {

namespace {

// Only the messages that change are copied; the rest stay shared.
MessageList Project(const MessageList& messages, bool keep) {
  size_t first = 0;
  while (first < messages.size() && !messageNeedsProjection(messages[first], keep, keep)) ++first;
  if (first == messages.size()) return messages;
  MessageListBuilder out;
  out.Reserve(messages.size());
  // This prefix skips the local_only test below, so messageNeedsProjection must report such
  // messages too.
  out.KeepRange(messages, 0, first);
  for (size_t i = first; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.local_only) continue;
    if (!messageNeedsProjection(m, keep, keep)) {
      out.Keep(messages.ref(i));
      continue;
    }
    out.Add(m);
    // Dropped messages let i run ahead of out, hence size() - 1; Add already made the copy, so
    // Mutable makes no second one.
    projectMessageInPlace(out.Mutable(out.size() - 1), keep, keep);
  }
  return out.Build();
}

}  // namespace

MessageList ModelMessages(const MessageList& messages) {
  return Project(messages, false);
}

MessageList ProjectionMessages(const MessageList& messages) {
  return Project(messages, true);
}

}  // namespace tw::provider

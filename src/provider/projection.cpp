#include "provider/projection.h"

#include "provider/repair.h"

namespace tw::provider {

namespace {

MessageList Project(const MessageList& messages, bool keep) {
  if (!messagesNeedProjection(messages.vector(), keep, keep)) return messages;
  return MessageList(projectMessages(messages.vector(), keep, keep));
}

}  // namespace

MessageList ModelMessages(const MessageList& messages) {
  return Project(messages, false);
}

MessageList ProjectionMessages(const MessageList& messages) {
  return Project(messages, true);
}

}  // namespace tw::provider

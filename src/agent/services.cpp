/*
 * Supplies the default for recording shared records: they are copied in order into plain messages
 * and passed to RecordSessionMessages, whose error is returned unchanged.
 */
#include "agent/services.h"

#include "provider/message.h"

namespace tw::agent {

Error SessionEventRecorder::RecordSessionRecords(const Context& ctx, std::string_view reason,
                                                 const std::vector<std::shared_ptr<const provider::Message>>& records) {
  std::vector<provider::Message> messages;
  messages.reserve(records.size());
  for (const std::shared_ptr<const provider::Message>& r : records) messages.push_back(*r);
  return RecordSessionMessages(ctx, reason, messages);
}

}  // namespace tw::agent

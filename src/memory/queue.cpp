/*
 * Stores and fetches the session's queue under one private context key, so other code reaches it
 * only through these functions. An absent entry and a stored null pointer both come back as null,
 * which makes a claim false.
 */
#include "memory/queue.h"

namespace tw::memory {

namespace {
const ContextKey<std::shared_ptr<Queue>> kQueueKey{"memory.Queue"};
}  // namespace

Context WithQueue(const Context& ctx, std::shared_ptr<Queue> queue) {
  return WithValue(ctx, kQueueKey, std::move(queue));
}

Context WithoutQueue(const Context& ctx) {
  return WithValue(ctx, kQueueKey, std::shared_ptr<Queue>());
}

std::shared_ptr<Queue> QueueFromContext(const Context& ctx) {
  // The outer pointer is null when no entry exists; the shared pointer behind it is null under the
  // WithoutQueue marker.
  const std::shared_ptr<Queue>* q = ctx.Value(kQueueKey);
  return q ? *q : nullptr;
}

}  // namespace tw::memory

namespace tw::memory {

bool ClaimAutoMemoryWriteFromContext(const Context& ctx, std::string_view raw_arguments) {
  std::shared_ptr<Queue> q = QueueFromContext(ctx);
  return q && q->ClaimAutoMemoryWrite(raw_arguments);
}

}  // namespace tw::memory

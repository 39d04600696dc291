#pragma once

// The agent's memory queue as it travels in a call context.

#include <memory>

#include "base/context.h"

namespace tw::memory {

// The queue of memory work of a session (filled by later work).
class Queue {
 public:
  virtual ~Queue() = default;
};

// A child of ctx carrying the queue; a null queue is WithoutQueue.
Context WithQueue(const Context& ctx, std::shared_ptr<Queue> queue);
// A child of ctx carrying the marker that there is no queue.
Context WithoutQueue(const Context& ctx);
// The carried queue; null without one or under the marker.
std::shared_ptr<Queue> QueueFromContext(const Context& ctx);

}  // namespace tw::memory

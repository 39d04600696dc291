#pragma once

// The session's memory queue as it travels in a call context: the memory
// tools hand it a note after every fact they save or forget, so that the
// running session takes the change into account at once, and the remember
// tool asks it whether a call was approved automatically.

#include <memory>
#include <string_view>

#include "base/context.h"

namespace tw::memory {

// The memory queue of a session (the session controller implements it).
// Both operations may be called from several tool-call threads at once.
class Queue {
 public:
  virtual ~Queue() = default;
  // Takes note of a saved or forgotten fact; never fails.
  virtual void QueueMemory(std::string_view note) = 0;
  // Consumes one automatic-write authorisation recorded for exactly these
  // argument bytes and answers whether there was one. A queue that does not
  // track authorisations keeps this default: never.
  virtual bool ClaimAutoMemoryWrite(std::string_view raw_arguments) {
    (void)raw_arguments;
    return false;
  }
};

// A child of ctx carrying the queue; a null queue is WithoutQueue.
Context WithQueue(const Context& ctx, std::shared_ptr<Queue> queue);
// A child of ctx carrying the marker that there is no queue (it hides the
// queue of an outer context: agents without a queue, subagents' tools).
Context WithoutQueue(const Context& ctx);
// The carried queue; null without one or under the marker.
std::shared_ptr<Queue> QueueFromContext(const Context& ctx);
// The carried queue's answer for the raw argument bytes; false without one.
bool ClaimAutoMemoryWriteFromContext(const Context& ctx, std::string_view raw_arguments);

}  // namespace tw::memory

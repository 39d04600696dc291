#pragma once

// The sink that holds a stream attempt's answer events back until the
// attempt's reasoning shows (used by the sampling loop).

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "event/event.h"
#include "event/sink.h"

namespace tw::agent {

// Holds an attempt's answer events (text, message, tool dispatch and
// result) back until its first non-blank reasoning arrives; the sampling
// loop flushes or discards what it still holds. Thread-safe.
class deferredStreamSink : public event::Sink {
 public:
  deferredStreamSink(event::SinkPtr inner, bool wait_for_reasoning, bool defer_all = false)
      : inner_(std::move(inner)), defer_all_(defer_all), waiting_(wait_for_reasoning) {}
  void Emit(event::Event e) override;
  void Flush();
  void Discard();
  size_t Held() const;

 private:
  event::SinkPtr inner_;
  const bool defer_all_;
  const bool waiting_;
  mutable std::mutex mu_;
  bool saw_reasoning_ = false;        // guarded by mu_
  std::vector<event::Event> events_;  // guarded by mu_
};
// A deferred sink waiting for reasoning around inner.
std::shared_ptr<deferredStreamSink> newReasoningAwareStreamSink(event::SinkPtr inner);

}  // namespace tw::agent

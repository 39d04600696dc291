#pragma once

// The controller's inbox dispatch state, shared by the inbox files of the
// controller (inbox_dispatch.cpp, inbox_ops.cpp, steering.cpp).
//
// Locks, in the order a thread takes them: prepareMu (one item prepared
// and claimed at a time), admissionMu (intake, steering, discarding
// cancels), then the controller's inbox scanMu and inbox mu. None of them
// is held while the controller's turn loop lock is taken, while an event is
// emitted or while a turn runs.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"
#include "base/sync.h"
#include "event/sink.h"
#include "sessioninbox/records.h"

namespace tw::sessioninbox {
class Store;
}  // namespace tw::sessioninbox

namespace tw::control {

class Controller;

struct inboxState {
  Mutex prepareMu{"controller inbox prepareMu", LockRank::kControllerInboxPrepare};
  Mutex admissionMu{"controller inbox admissionMu", LockRank::kControllerInboxAdmission};

  // Guarded by the controller's inbox mu.
  std::set<std::string, std::less<>> activeItemIDs;  // claimed by this controller
  bool dispatching = false;
  bool dispatchPending = false;
  int dispatchRetryAttempts = 0;
  bool dispatchRetryScheduled = false;
  std::function<Result<std::function<void()>>(Controller&)> beforeDispatch;
  // Items claimed for a turn that has not been acknowledged yet; a store
  // closed meanwhile stays open for their acknowledgement and closes after
  // the last one.
  int runningItems = 0;
  std::shared_ptr<sessioninbox::Store> closeDeferred;

  // The dispatch and retry tasks: counted so that tests and close can wait
  // for them; `wake` ends a retry's wait early when the inbox closes.
  std::mutex taskMu;  // a leaf
  std::condition_variable taskCv;
  int tasks = 0;         // guarded by taskMu
  bool closing = false;  // guarded by taskMu

  // A queue change waiting for delivery to the front end, and the store
  // that told it; one delivery task at a time. The store tells each change
  // on a task of its own, so its notices can arrive out of order: a notice
  // only says that the queue changed, and the delivery shows the store's
  // queue as it stands when it is handed on.
  std::mutex notifyMu;                              // a leaf
  bool changePending = false;                       // guarded by notifyMu
  std::weak_ptr<sessioninbox::Store> changedStore;  // guarded by notifyMu
  bool delivering = false;                          // guarded by notifyMu
};

// Notes that a turn started on this thread (the inbox sink calls it for
// "turn_started"): how a dispatch tells a turn that ran from one that was
// refused.
void noteInboxTurnStarted();
// Hands a snapshot to the first sink below `from` that shows the queue.
void forwardInboxChange(const event::SinkPtr& from, const sessioninbox::InboxSnapshot& snapshot);

}  // namespace tw::control

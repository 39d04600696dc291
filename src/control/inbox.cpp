// The session's durable inbox binding: the inbox store of the bound session
// is opened when a session is bound (its change notices forwarded to the
// front end, its recovered items reported, its queue dispatched), paused
// when a session with pending items is replaced, and closed with the
// controller. The dispatch itself is in inbox_dispatch.cpp.

#include <mutex>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/event.h"
#include "session/runtime.h"
#include "session/service.h"
#include "sessioninbox/store.h"

namespace tw::control {

void Controller::rebindInbox() {
  binding b = v3Binding();
  std::string route;
  std::string dir;
  if (b.service && b.runtime) {
    const session::SessionRef ref = b.runtime->Ref();
    route = "session-id:" + ref.session_id;
    Result<std::string> session_dir = b.service->SessionDir(Background(), ref.host_id, ref.session_id);
    if (!session_dir.ok()) {
      log::Warn("controller: resolve session inbox directory", {{"err", session_dir.error().Message()}});
      route.clear();
    } else {
      dir = JoinPath(*session_dir, "inbox");
    }
  }
  std::shared_ptr<sessioninbox::Store> previous;
  {
    std::lock_guard scan(inbox_scan_mu_);
    std::lock_guard lock(inbox_mu_);
    if (inbox_closed_) return;
    if (inbox_store_ && !route.empty() && inbox_store_->SessionRoute() == route) return;
    previous = std::exchange(inbox_store_, nullptr);
  }
  if (previous) {
    // Items left behind wait, paused, for the session to come back.
    if (Error err = previous->PauseIfPending()) log::Warn("controller: pause session inbox", {{"err", err.Message()}});
    previous->Close();
  }
  if (route.empty()) return;
  Result<std::shared_ptr<sessioninbox::Store>> opened = sessioninbox::Store::OpenAt(route, dir, 0, 0, 0);
  if (!opened.ok()) {
    log::Warn("controller: open session inbox", {{"err", opened.error().Message()}});
    return;
  }
  const sessioninbox::InboxSnapshot snap = (*opened)->Snapshot();
  bindInboxStoreNotifications(*opened);
  {
    std::lock_guard scan(inbox_scan_mu_);
    std::lock_guard lock(inbox_mu_);
    if (inbox_closed_) {
      (*opened)->Close();
      return;
    }
    inbox_store_ = *opened;
  }
  if (snap.recovered && snap.recovered_count > 0) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.text = Sprintf("Recovered %d pending instruction(s). Inbox is paused — review with /queue before resuming.",
                     snap.recovered_count);
    e.code = "inbox_recovered";
    e.level = event::kLevelWarning;
    if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
  }
  // Items left queued by an earlier run (a paused inbox runs none).
  maybeDispatchInbox();
}

void Controller::pauseInboxOnRotate() {
  std::shared_ptr<sessioninbox::Store> store;
  {
    std::lock_guard lock(inbox_mu_);
    store = inbox_store_;
  }
  if (!store) return;
  if (Error err = store->PauseIfPending()) log::Warn("controller: pause session inbox", {{"err", err.Message()}});
}

void Controller::closeInbox() {
  std::shared_ptr<sessioninbox::Store> store;
  {
    std::lock_guard scan(inbox_scan_mu_);
    std::lock_guard lock(inbox_mu_);
    inbox_closed_ = true;
    store = std::exchange(inbox_store_, nullptr);
    // An item whose turn is ending is acknowledged first.
    if (store && inbox_->runningItems > 0) inbox_->closeDeferred = std::exchange(store, nullptr);
  }
  {
    // Pending dispatch retries end now.
    std::lock_guard tasks(inbox_->taskMu);
    inbox_->closing = true;
    inbox_->taskCv.notify_all();
  }
  if (store) store->Close();
}

}  // namespace tw::control

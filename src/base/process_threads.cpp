#include "base/process_threads.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

namespace tw {

namespace {

// Never destroyed: a thread that finishes while globals are being destroyed
// still finds it.
struct processThreads {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;                 // guarded by mu
  std::list<std::thread> threads;  // guarded by mu; the running ones
};

processThreads& theProcessThreads() {
  static processThreads* p = new processThreads();
  return *p;
}

}  // namespace

void GoProcessThread(std::function<void()> fn) {
  processThreads& p = theProcessThreads();
  std::lock_guard<std::mutex> l(p.mu);
  ++p.running;
  auto it = p.threads.emplace(p.threads.end());
  try {
    *it = std::thread([&p, it, fn = std::move(fn)]() mutable {
      {
        // What the task holds (perhaps the last reference to its
        // component) goes before it counts as finished.
        std::function<void()> task = std::move(fn);
        task();
      }
      // Finished: nothing of ours runs on this thread any more, so it
      // leaves on its own instead of waiting to be joined (a thread that
      // ends unjoined would count as leaked).
      std::lock_guard<std::mutex> done(p.mu);
      it->detach();
      p.threads.erase(it);
      if (--p.running == 0) p.cv.notify_all();
    });
  } catch (const std::system_error&) {
    p.threads.erase(it);
    --p.running;
    throw;
  }
}

void AdoptProcessThread(std::thread thread) {
  if (!thread.joinable()) return;
  GoProcessThread([t = std::make_shared<std::thread>(std::move(thread))] { t->join(); });
}

void AdoptProcessThread(std::jthread thread) {
  if (!thread.joinable()) return;
  GoProcessThread([t = std::make_shared<std::jthread>(std::move(thread))] { t->join(); });
}

int JoinProcessThreads(Duration grace) {
  processThreads& p = theProcessThreads();
  std::unique_lock<std::mutex> l(p.mu);
  p.cv.wait_for(l, grace, [&] { return p.running == 0; });
  return p.running;
}

}  // namespace tw

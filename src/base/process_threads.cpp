#include "base/process_threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

namespace tw {

namespace {

// Never destroyed: a thread that finishes while globals are being destroyed
// still finds it.
struct processThreads {
  struct Worker {
    std::thread thread;
    bool finished = false;  // guarded by mu
  };
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;            // guarded by mu
  std::list<Worker> workers;  // guarded by mu; finished ones are joined by the next start

  // Moves the finished workers to `out`, to be joined without the lock.
  void takeFinishedLocked(std::list<Worker>& out) {
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if (it->finished) out.splice(out.end(), workers, it);
      it = next;
    }
  }
};

processThreads& theProcessThreads() {
  static processThreads* p = [] {
    auto* made = new processThreads();
    // A program that never waits for its threads (a test binary) still
    // joins those that have finished, and briefly the rest, before the
    // sanitizers' exit checks run: a finished thread never joined counts as
    // leaked, and one still exiting can stop the leak check.
    std::atexit([] { JoinProcessThreads(std::chrono::seconds(1)); });
    return made;
  }();
  return *p;
}

}  // namespace

void GoProcessThread(std::function<void()> fn) {
  processThreads& p = theProcessThreads();
  std::list<processThreads::Worker> finished;
  {
    std::lock_guard<std::mutex> l(p.mu);
    p.takeFinishedLocked(finished);
    ++p.running;
    processThreads::Worker& w = p.workers.emplace_back();
    try {
      w.thread = std::thread([&p, &w, fn = std::move(fn)]() mutable {
        {
          // What the task holds (perhaps the last reference to its
          // component) goes before it counts as finished.
          std::function<void()> task = std::move(fn);
          task();
        }
        std::lock_guard<std::mutex> done(p.mu);
        w.finished = true;
        if (--p.running == 0) p.cv.notify_all();
      });
    } catch (const std::system_error&) {
      p.workers.pop_back();
      --p.running;
      throw;
    }
  }
  for (auto& f : finished) f.thread.join();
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
  std::list<processThreads::Worker> finished;
  int left;
  {
    std::unique_lock<std::mutex> l(p.mu);
    p.cv.wait_for(l, grace, [&] { return p.running == 0; });
    p.takeFinishedLocked(finished);
    left = p.running;
  }
  for (auto& f : finished) f.thread.join();
  return left;
}

}  // namespace tw

#include "base/process_threads.h"

#include "base/crypto.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace tw {

namespace {

// How long a thread whose task ended waits for the next one before it ends:
// a turn hands out its short tasks (tool calls, flushes, publications) a few
// milliseconds apart, and a thread that takes the next one is not created
// again.
constexpr auto kIdleLinger = std::chrono::seconds(5);

// Never destroyed: a thread that finishes while globals are being destroyed
// still finds it.
struct processThreads {
  struct Worker {
    std::thread thread;
    std::function<void()> task;  // guarded by mu: the task handed to it while it waited
    bool has_task = false;       // guarded by mu
    bool retire = false;         // guarded by mu: JoinProcessThreads asks an idle one to end
    bool finished = false;       // guarded by mu
    std::condition_variable wake;
  };
  std::mutex mu;
  std::condition_variable cv;  // a task ended, or a retired worker finished
  int running = 0;             // guarded by mu: tasks not yet ended
  std::list<Worker> workers;   // guarded by mu; finished ones are joined by the next start
  std::vector<Worker*> idle;   // guarded by mu: workers waiting for a task, the latest last
  // Guarded by mu: FinishProcessThreadTasks was called, and the join at
  // exit leaves the idle workers to end with the process too.
  bool idle_end_with_process = false;

  // Moves the finished workers to `out`, to be joined without the lock.
  void takeFinishedLocked(std::list<Worker>& out) {
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if (it->finished) out.splice(out.end(), workers, it);
      it = next;
    }
  }

  void dropIdleLocked(Worker* w) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (*it == w) {
        idle.erase(it);
        return;
      }
    }
  }

  // A worker's life: its first task (none for one started idle, which its
  // starter listed as idle), then each task handed to it while it waited,
  // until none comes within the linger or it is retired.
  void loop(Worker& w, std::function<void()> first) {
    std::function<void()> fn = std::move(first);
    std::unique_lock<std::mutex> l(mu, std::defer_lock);
    if (!fn) l.lock();
    for (;;) {
      if (fn) {
        {
          // What the task holds (perhaps the last reference to its
          // component) goes before it counts as finished.
          std::function<void()> task = std::move(fn);
          task();
        }
        // A thread that waits for its next task keeps no libcrypto state
        // of the last one: it would outlive libcrypto's clean-up at exit.
        ReleaseThreadCryptoState();
        l.lock();
        // Counted as ended and listed as idle in one step: a join that sees
        // no task running finds this worker idle, never between the two.
        idle.push_back(&w);
        if (--running == 0) cv.notify_all();
      }
      w.wake.wait_for(l, kIdleLinger, [&] { return w.has_task || w.retire; });
      if (w.has_task) {
        // The starter took it off the idle list.
        w.has_task = false;
        fn = std::move(w.task);
        w.task = nullptr;
        l.unlock();
        continue;
      }
      dropIdleLocked(&w);
      w.finished = true;
      cv.notify_all();
      return;
    }
  }
};

int joinProcessThreads(Duration grace, bool retire_idle);

processThreads& theProcessThreads() {
  static processThreads* p = [] {
    auto* made = new processThreads();
    // A program that never waits for its threads (a test binary) still
    // joins those that have finished, and briefly the rest, before the
    // sanitizers' exit checks run: a finished thread never joined counts as
    // leaked, and one still exiting can stop the leak check.
    std::atexit([] {
      bool retire_idle;
      {
        std::lock_guard<std::mutex> l(theProcessThreads().mu);
        retire_idle = !theProcessThreads().idle_end_with_process;
      }
      (void)joinProcessThreads(std::chrono::seconds(1), retire_idle);
    });
    return made;
  }();
  return *p;
}

}  // namespace

void GoProcessThread(std::function<void()> fn) {
  // An empty task is a task that does nothing: a worker without one waits.
  if (!fn) fn = [] {};
  processThreads& p = theProcessThreads();
  std::list<processThreads::Worker> finished;
  {
    std::lock_guard<std::mutex> l(p.mu);
    p.takeFinishedLocked(finished);
    if (!p.idle.empty()) {
      processThreads::Worker* w = p.idle.back();
      p.idle.pop_back();
      w->task = std::move(fn);
      w->has_task = true;
      ++p.running;
      w->wake.notify_one();
    } else {
      ++p.running;
      processThreads::Worker& w = p.workers.emplace_back();
      try {
        w.thread = std::thread([&p, &w, fn = std::move(fn)]() mutable { p.loop(w, std::move(fn)); });
      } catch (const std::system_error&) {
        p.workers.pop_back();
        --p.running;
        throw;
      }
    }
  }
  for (auto& f : finished) f.thread.join();
}

void StartIdleProcessThreads(int n) {
  processThreads& p = theProcessThreads();
  for (int i = 0; i < n; ++i) {
    // Started outside the lock (a start may wait for a library load); the
    // thread takes the lock first, so it waits until it is listed.
    std::list<processThreads::Worker> one;
    processThreads::Worker& w = one.emplace_back();
    try {
      w.thread = std::thread([&p, &w] { p.loop(w, nullptr); });
    } catch (const std::system_error&) {
      return;
    }
    std::lock_guard<std::mutex> l(p.mu);
    p.workers.splice(p.workers.end(), one);
    p.idle.push_back(&w);
  }
}

struct ProcessThread::doneState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

ProcessThread::ProcessThread(std::function<void()> fn) : done_(std::make_shared<doneState>()) {
  GoProcessThread([done = done_, fn = std::move(fn)]() mutable {
    {
      std::function<void()> task = std::move(fn);
      task();
    }
    std::lock_guard<std::mutex> l(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
}

ProcessThread& ProcessThread::operator=(ProcessThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    done_ = std::move(other.done_);
  }
  return *this;
}

ProcessThread::~ProcessThread() {
  if (joinable()) join();
}

void ProcessThread::join() {
  std::shared_ptr<doneState> d = std::move(done_);
  if (!d) return;
  std::unique_lock<std::mutex> l(d->mu);
  d->cv.wait(l, [&] { return d->done; });
}

void AdoptProcessThread(std::thread thread) {
  if (!thread.joinable()) return;
  GoProcessThread([t = std::make_shared<std::thread>(std::move(thread))] { t->join(); });
}

void AdoptProcessThread(std::jthread thread) {
  if (!thread.joinable()) return;
  GoProcessThread([t = std::make_shared<std::jthread>(std::move(thread))] { t->join(); });
}

namespace {

int joinProcessThreads(Duration grace, bool retire_idle) {
  processThreads& p = theProcessThreads();
  std::list<processThreads::Worker> finished;
  int left;
  {
    std::unique_lock<std::mutex> l(p.mu);
    p.cv.wait_for(l, grace, [&] { return p.running == 0; });
    if (retire_idle) {
      // The idle workers end now instead of after their linger.
      std::vector<processThreads::Worker*> retired = std::move(p.idle);
      p.idle.clear();
      for (processThreads::Worker* w : retired) {
        w->retire = true;
        w->wake.notify_one();
      }
      p.cv.wait(l, [&] {
        for (processThreads::Worker* w : retired) {
          if (!w->finished) return false;
        }
        return true;
      });
    } else {
      p.idle_end_with_process = true;
    }
    p.takeFinishedLocked(finished);
    left = p.running;
  }
  for (auto& f : finished) f.thread.join();
  return left;
}

}  // namespace

int JoinProcessThreads(Duration grace) {
  return joinProcessThreads(grace, true);
}

int FinishProcessThreadTasks(Duration grace) {
  return joinProcessThreads(grace, false);
}

int IdleProcessThreadsForTesting() {
  processThreads& p = theProcessThreads();
  std::lock_guard<std::mutex> l(p.mu);
  return static_cast<int>(p.idle.size());
}

}  // namespace tw

#pragma once

// Threads that may outlive whoever started them (a flush that its waiter
// stopped waiting for, a tool call past its grace, a child's waiter) belong
// to the process instead of to a component: the program joins them with
// FinishProcessThreadTasks before it returns from main, so that none still runs
// while globals are destroyed. A thread that holds the last reference to its
// component destroys it before it counts as finished.

#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"

namespace tw {

// Runs fn on a thread of the process: one whose last task ended in the
// last few seconds and that waits for another, else a new one (a thread
// left idle that long ends). Throws std::system_error, as std::thread
// does, when no thread can be started. A task sees the thread-local state
// that earlier tasks left on its thread.
void GoProcessThread(std::function<void()> fn);
// Starts n threads of the process that wait for a task (and end, as the
// others, when none comes within a few seconds). A thread start waits
// while another thread loads a library: a program starts the threads it
// will soon need before such a load.
void StartIdleProcessThreads(int n);
// A thread its owner joins, as a std::jthread, whose function runs on a
// thread of the process (GoProcessThread). join() returns once fn has
// returned and what it held is gone; the destructor joins. Throws
// std::system_error when no thread can be started.
class ProcessThread {
 public:
  ProcessThread() = default;
  explicit ProcessThread(std::function<void()> fn);
  ProcessThread(ProcessThread&&) noexcept = default;
  // Joins this one first.
  ProcessThread& operator=(ProcessThread&& other) noexcept;
  ~ProcessThread();

  bool joinable() const { return done_ != nullptr; }
  void join();

 private:
  struct doneState;
  std::shared_ptr<doneState> done_;
};
// Hands a running thread to the process, which joins it.
void AdoptProcessThread(std::thread thread);
void AdoptProcessThread(std::jthread thread);
// Joins the process's threads: those that have finished at once, the rest
// as they finish, waiting at most `grace` for them; idle ones end at once.
// Returns how many tasks are still running. Threads may be started again
// afterwards.
int JoinProcessThreads(Duration grace);
// The same for a program about to exit, except that the threads waiting for
// a task are left to end with the process (each would take its turn to be
// woken, to exit and to be joined); the join at exit leaves them too from
// then on. They hold nothing: a task's state is gone before its thread
// waits for the next.
int FinishProcessThreadTasks(Duration grace);
// For tests: how many threads wait for a task.
int IdleProcessThreadsForTesting();

}  // namespace tw

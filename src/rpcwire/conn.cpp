/*
 * Runs a two-way JSON-RPC connection over a pair of file descriptors. The read loop cuts the input
 * into lines and passes requests to tasks on their own threads, notifications to a queue or to
 * tasks, and responses to the box of the waiting request. Outgoing frames go through prepare and
 * enqueue to a single writer thread, which an optional watchdog observes for stalls. fail and
 * shutdown end the connection; the first call settles the cause and releases waiting senders and
 * requests. Handlers must be registered before Serve.
 */
#include "rpcwire/conn.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "base/sync.h"
#include "proc/context_wake.h"
#include "rpcwire/frame.h"
#include "secrets/redact.h"

namespace tw::rpcwire {

// A zero or negative write_stall_bound becomes 10 seconds, so the watchdog is on for these
// connections. The notification limit of 256 selects the queued mode of dispatchNotification,
// where a full queue ends the connection.
Options ExtensionOptions(std::string_view plugin_id, Duration write_stall_bound) {
  Options o;
  o.max_inbound_bytes = kExtensionFrameBytes;
  o.max_outbound_bytes = kExtensionFrameBytes;
  o.name = "extension:" + std::string(plugin_id);
  o.strict_jsonrpc = true;
  o.max_queued_notifications = 256;
  o.max_write_stall = write_stall_bound > Duration::zero() ? write_stall_bound : Duration(std::chrono::seconds(10));
  return o;
}

Options DesktopHostOptions() {
  Options o;
  o.max_inbound_bytes = kDesktopHostFrameBytes;
  o.max_outbound_bytes = kDesktopHostFrameBytes;
  o.name = "desktop-host";
  o.strict_jsonrpc = true;
  o.max_concurrent_handlers = 512;
  o.max_write_stall = std::chrono::seconds(30);
  return o;
}

namespace {

// One write call never carries more than this, so that a blocking output
// that drains steadily shows progress to the watchdog between calls.
constexpr size_t kWriteChunkBytes = 64 * 1024;
// How long the end waits for the writer to finish what it is writing.
constexpr auto kWriterGrace = std::chrono::milliseconds(100);

// Uses the steady clock, so that a change of the wall clock cannot look like a stalled write.
int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A one-place result box: the first value put in stays.
struct box {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;          // guarded by mu
  Error err;                  // guarded by mu
  json::RawMessage value;     // guarded by mu
  bool write_failed = false;  // guarded by mu: err is the failure of writing the request

  // Returns false and drops its arguments when the box is already filled. An answer, a failed
  // write and the connection's end can race for one box; the first decides what the waiter sees.
  bool Put(Error e, json::RawMessage v = {}, bool from_write = false) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (done) return false;
      done = true;
      err = std::move(e);
      value = std::move(v);
      write_failed = from_write;
    }
    cv.notify_all();
    return true;
  }

  // Waits until a value is in the box or ctx ends; false for the latter.
  bool Wait(const Context& ctx) {
    {
      std::unique_lock<std::mutex> l(mu);
      if (done) return true;
      if (ctx.Done()) return false;
    }
    // The wake is made without mu held: its callback takes mu.
    internal::ContextWake wake(ctx, mu, cv);
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done || wake.fired(); });
    // Returns done and not the state of the wake: if a value and the end of ctx arrive together,
    // the value wins.
    return done;
  }

  void WaitDone() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done; });
  }

  Error Err() {
    std::lock_guard<std::mutex> l(mu);
    return err;
  }
  bool WriteFailed() {
    std::lock_guard<std::mutex> l(mu);
    return write_failed;
  }
  json::RawMessage Value() {
    std::lock_guard<std::mutex> l(mu);
    return value;
  }
};

// A frame on its way to the writer.
struct writeJob {
  std::string frame;
  std::optional<Context> ctx;  // the sender's (requests only)
  box outcome;                 // the write's outcome, unless `answer` is set
  // A request's answer box: a failed write is put there, and a successful
  // one wakes nobody, so the sender waits once for both.
  std::shared_ptr<box> answer;
  std::atomic<bool> completed{false};
  std::function<void()> after;  // run once, by whoever delivers the outcome

  void Complete(Error err) {
    // The writer and shutdown may both complete the same job. The exchange lets the first one
    // through, so the outcome stays as it was and `after` cannot hand a slot back twice.
    if (completed.exchange(true, std::memory_order_acq_rel)) return;
    if (answer) {
      if (err) answer->Put(std::move(err), {}, /*from_write=*/true);
    } else {
      outcome.Put(std::move(err));
    }
    if (after) after();
  }
};

// A counting budget of slots that a sender may wait for; closing it wakes
// the waiters.
class slotBudget {
 public:
  explicit slotBudget(int64_t n) : free_(n) {}

  bool TryAcquire() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || free_ == 0) return false;
    --free_;
    return true;
  }
  // Empty when a slot was taken; kErrClosed once closed; ctx's error when
  // it ends first.
  Error Acquire(const Context* ctx) {
    {
      std::unique_lock<std::mutex> l(mu_);
      // Tested before the free count, so a closed budget gives out no slot even when some are
      // left.
      if (closed_) return kErrClosed;
      if (free_ > 0) {
        --free_;
        return {};
      }
      if (ctx == nullptr) {
        cv_.wait(l, [&] { return closed_ || free_ > 0; });
        if (closed_) return kErrClosed;
        --free_;
        return {};
      }
      if (ctx->Done()) return ctx->Err();
    }
    internal::ContextWake wake(*ctx, mu_, cv_);
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_ || free_ > 0 || wake.fired(); });
    if (closed_) return kErrClosed;
    // No free slot here means that ctx ended. If one is free, the sender takes it even when ctx
    // has ended too, so the single notify of Release is not wasted on a sender that leaves.
    if (free_ == 0) return ctx->Err();
    --free_;
    return {};
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;         // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Takes one of the slots of an atomic count without waiting.
bool tryTake(std::atomic<int>& free) {
  int n = free.load(std::memory_order_relaxed);
  // A failed exchange loads the current count into n, so the loop goes on with a fresh value and
  // stops at 0; the count cannot go negative.
  while (n > 0) {
    if (free.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Separates a sender that gave up from a broken stream; request fails the connection only for the
// latter.
bool isCancellation(const Error& err) {
  return Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded);
}

// The text of a fault thrown by a handler, with every secret masked.
std::string faultText(const char* what) {
  if (what == nullptr || *what == '\0') return "internal error";
  return secrets::RedactError(Error::New(what));
}

// handler points into notification_handlers. The pointer holds because that map is not changed
// while the connection is served.
struct queuedNotification {
  const NotificationHandler* handler = nullptr;
  std::string method;
  json::RawMessage params;
};

// Moves forward only. shutdown takes a writer that was not started straight to kFinished, so
// ensureWriter cannot start one afterwards.
enum class writerState { kNotStarted, kRunning, kFinished };

}  // namespace

// The writer, watchdog and task threads each hold a shared_ptr to this, so it outlives its Conn
// while one of them is still running.
struct Conn::State : std::enable_shared_from_this<Conn::State> {
  // Members are initialised in the order of their declaration: name reads opts and closed_err
  // reads name, so those three must stay declared in that order.
  State(fileutil::UniqueFd in_fd, fileutil::UniqueFd out_fd, Options o)
      : opts(std::move(o)),
        name(opts.name.empty() ? std::string("rpcwire") : opts.name),
        closed_err(Error::WithCauses(name + ": connection closed", {kErrConnectionClosed})),
        in(std::move(in_fd)),
        out(std::move(out_fd)),
        handler_slots(opts.max_concurrent_handlers > 0 ? opts.max_concurrent_handlers : 64) {
    std::tie(stop_ctx, stop_cancel) = WithCancel(Background());
    std::tie(abandon_ctx, abandon_cancel) = WithCancel(Background());
    if (opts.max_queued_notifications > 0) {
      notifications_queue =
          std::make_unique<Channel<queuedNotification>>(static_cast<size_t>(opts.max_queued_notifications));
    }
  }
  ~State() {
    stop_cancel();
    abandon_cancel();
  }

  // --- the end

  Error terminalError() {
    // Falls back to the plain closed error when no cause was recorded, so a sender that is turned
    // away gets a non-empty error.
    std::lock_guard<Mutex> l(close_mu);
    return close_err ? close_err : closed_err;
  }
  Error recordedCause() {
    // Empty when no cause was recorded, which lets serve tell a failure from an ordinary end.
    std::lock_guard<Mutex> l(close_mu);
    return close_err;
  }

  // Several threads may call this, and more than once. It can wait for the writer through
  // shutdown, so the writer must not call it on its own thread.
  void fail(const Error& cause) {
    if (!cause) return;
    shutdown(cause);
    // The read loop waits on this as on its input.
    stop_cancel();
  }

  // Ends the connection in a fixed order: record the cause, close the write side, give the writer
  // a moment, complete the jobs it left, raise the closed signals, then fill the boxes of
  // outstanding requests. A second caller returns at once, possibly before the first has finished.
  void shutdown(const Error& cause) {
    if (shutdown_started.exchange(true)) return;
    if (cause) {
      // Recorded before anyone is released, since terminalError hands this cause to the senders
      // and requests woken below.
      std::lock_guard<Mutex> l(close_mu);
      close_err = cause;
    }
    stop_cancel();
    bool wait_writer = false;
    {
      std::lock_guard<Mutex> l(write_mu);
      // enqueue tests this flag under the same lock. A job is therefore either in the queue by
      // now, and gets completed by the writer or below, or it is refused.
      write_closed = true;
      if (writer == writerState::kRunning) {
        wait_writer = true;
      } else {
        writer = writerState::kFinished;
      }
    }
    // The writer may be asleep over an empty queue and has to look at write_closed again.
    wakeWriter();
    write_slots.Close();
    if (wait_writer && !writer_finished.WaitFor(kWriterGrace)) {
      // A frame still in progress is given up; a write blocked in the
      // kernel ends when the peer reads or goes.
      abandon_cancel();
    }
    if (!wait_writer) writer_finished.Notify();
    // What the writer left (it failed, or is stuck) ends here.
    std::vector<std::shared_ptr<writeJob>> left;
    {
      std::lock_guard<Mutex> l(write_mu);
      left.assign(queue.begin(), queue.end());
      queue.clear();
      // The job being written is completed as well, so its sender is not held up by a write stuck
      // in the kernel.
      if (current) left.push_back(current);
    }
    const Error end = terminalError();
    for (auto& job : left) job->Complete(end);
    {
      std::lock_guard<std::mutex> l(closed_mu);
      closed_signal = true;
    }
    // Must be set before pending is emptied. request tests it under pending_mu before adding its
    // box, so a box is either there for the swap below or not added at all.
    closed.store(true, std::memory_order_release);
    closed_cv.notify_all();
    std::unordered_map<int64_t, std::shared_ptr<box>> outstanding;
    {
      std::lock_guard<Mutex> l(pending_mu);
      outstanding.swap(pending);
    }
    // Filled without pending_mu held, since a woken request takes that lock to unregister itself.
    for (auto& [id, b] : outstanding) b->Put(end);
  }

  // --- tasks

  bool startTask(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(tasks_mu);
      // Counted before the thread exists, so waitTasks cannot see zero while a task is just
      // starting.
      ++tasks;
    }
    try {
      GoProcessThread([self = shared_from_this(), fn = std::move(fn)] {
        fn();
        self->endTask();
      });
      return true;
    } catch (const std::system_error&) {
      // fn has not run, so the count is taken back here. The caller must likewise undo what it
      // reserved for the task, such as a handler slot.
      endTask();
      return false;
    }
  }
  void endTask() {
    {
      std::lock_guard<std::mutex> l(tasks_mu);
      --tasks;
    }
    tasks_cv.notify_all();
  }
  void waitTasks() {
    std::unique_lock<std::mutex> l(tasks_mu);
    tasks_cv.wait(l, [&] { return tasks == 0; });
  }

  // --- the writer

  void wakeWriter() {
    {
      std::lock_guard<std::mutex> l(wake_mu);
      // Stays set until the writer clears it, so a wake that falls between the writer's look at
      // the queue and its wait is not lost.
      wake_pending = true;
    }
    wake_cv.notify_one();
  }

  // Starts the writer (and the watchdog) unless it runs or the write side
  // has closed.
  void ensureWriter() {
    {
      std::lock_guard<Mutex> l(write_mu);
      if (writer != writerState::kNotStarted || write_closed) return;
      // Claimed under the lock before the thread starts, so two first senders cannot start two
      // writers.
      writer = writerState::kRunning;
    }
    try {
      GoProcessThread([self = shared_from_this()] { self->runWriter(); });
    } catch (const std::system_error& e) {
      {
        std::lock_guard<Mutex> l(write_mu);
        writer = writerState::kFinished;
      }
      writer_finished.Notify();
      fail(Errorf("%s: cannot start the writer: %s", name, e.what()));
      return;
    }
    if (opts.max_write_stall > Duration::zero()) {
      try {
        GoProcessThread([self = shared_from_this()] { self->runWatchdog(); });
      } catch (const std::system_error& e) {
        fail(Errorf("%s: cannot start the write watchdog: %s", name, e.what()));
      }
    }
  }

  void runWriter() {
    // Lets the poll in writeAll wait for room in the output and for the end of abandon_ctx at the
    // same time.
    proc::ContextWakeFd abandon(abandon_ctx);
    for (;;) {
      std::shared_ptr<writeJob> job;
      bool side_closed = false;
      {
        std::lock_guard<Mutex> l(write_mu);
        if (!queue.empty()) {
          job = std::move(queue.front());
          queue.pop_front();
          // Taken from the queue and noted as current under one lock, so shutdown finds the job in
          // one place or the other.
          current = job;
        }
        side_closed = write_closed;
      }
      if (!job) {
        // The queue was empty under the same lock that showed write_closed, and enqueue refuses
        // jobs after that, so nothing more can come.
        if (side_closed) break;
        std::unique_lock<std::mutex> l(wake_mu);
        wake_cv.wait(l, [&] { return wake_pending; });
        wake_pending = false;
        continue;
      }
      // The slot covers a job's time in the queue and not its write, so it goes back as soon as
      // the job is taken out.
      write_slots.Release();
      Error err;
      if (side_closed) {
        err = terminalError();
      } else if (job->ctx && job->ctx->Done()) {
        // A sender that gave up before its turn has nothing written. Once writeAll has begun, the
        // job's ctx is not looked at again, because a frame cut short would garble the stream for
        // the peer.
        err = job->ctx->Err();
      } else {
        err = writeAll(job->frame, abandon.fd());
        if (err) {
          // After the end, the reason the connection closed is more useful than the write error
          // that followed from it.
          if (closed.load(std::memory_order_acquire)) err = terminalError();
          job->Complete(err);
          // Failing waits for this writer to end, so another task does it.
          try {
            GoProcessThread([self = shared_from_this(), err] { self->fail(err); });
          } catch (const std::system_error&) {
            // Without a thread to run fail, ending stop_ctx still makes the read loop return, and
            // serve then does the shutdown.
            stop_cancel();
          }
          break;
        }
      }
      job->Complete(err);
      std::lock_guard<Mutex> l(write_mu);
      current.reset();
    }
    {
      std::lock_guard<Mutex> l(write_mu);
      current.reset();
      writer = writerState::kFinished;
    }
    writer_finished.Notify();
  }

  // Writes at most 65536 bytes per call: a frame of 150000 bytes goes out as 65536, 65536 and
  // 18928 when the calls take their whole chunk. After a partial write the next chunk starts where
  // that one stopped.
  Error writeAll(std::string_view data, int abandon_fd) {
    size_t done = 0;
    while (done < data.size()) {
      const size_t n = std::min(data.size() - done, kWriteChunkBytes);
      write_size.store(static_cast<int64_t>(n), std::memory_order_relaxed);
      write_progress.store(monoNanos(), std::memory_order_relaxed);
      // Stored last, with release order, so a watchdog that reads true also sees the size and
      // start time stored above.
      write_active.store(true, std::memory_order_release);
      ssize_t w = 0;
      for (;;) {
        w = ::write(out.get(), data.data() + done, n);
        if (w >= 0) break;
        const int code = errno;
        if (code == EINTR) continue;
        if (code != EAGAIN && code != EWOULDBLOCK) {
          write_active.store(false, std::memory_order_release);
          return ErrnoError("write", "", code).Wrap(name);
        }
        // A non-blocking output that is full: wait for room, still counted
        // as this call's time without progress.
        pollfd fds[2] = {{out.get(), POLLOUT, 0}, {abandon_fd, POLLIN, 0}};
        // With a wake descriptor the poll waits without limit; without one it returns after 10 ms
        // so that abandon_ctx can be tested.
        const int r = ::poll(fds, abandon_fd >= 0 ? 2 : 1, abandon_fd >= 0 ? -1 : 10);
        if (r < 0 && errno != EINTR) {
          const int poll_code = errno;
          write_active.store(false, std::memory_order_release);
          return ErrnoError("poll", "", poll_code).Wrap(name);
        }
        if ((abandon_fd >= 0 && fds[1].revents != 0) || abandon_ctx.Done()) {
          write_active.store(false, std::memory_order_release);
          return terminalError();
        }
      }
      write_active.store(false, std::memory_order_release);
      // Reported as an error, because retrying a call that takes no bytes could loop for ever.
      if (w == 0) return Error::New(name + ": short write");
      done += static_cast<size_t>(w);
    }
    return {};
  }

  // Looks twice per stall bound. With 10 seconds it wakes every 5, so a stuck call is noticed
  // between 10 and about 15 seconds after it began. An idle connection is no stall, since
  // write_active is false between calls.
  void runWatchdog() {
    const Duration stall = opts.max_write_stall;
    Duration tick = stall / 2;
    // Keeps the loop from spinning when half of a tiny bound comes to zero.
    if (tick <= Duration::zero()) tick = std::chrono::milliseconds(1);
    std::unique_lock<std::mutex> l(closed_mu);
    for (;;) {
      if (closed_cv.wait_for(l, tick, [&] { return closed_signal; })) return;
      if (!write_active.load(std::memory_order_acquire)) continue;
      const int64_t since = monoNanos() - write_progress.load(std::memory_order_relaxed);
      if (since > stall.count()) {
        const int64_t size = write_size.load(std::memory_order_relaxed);
        // fail leads to shutdown, which takes closed_mu itself, so the lock has to be released
        // first.
        l.unlock();
        fail(NewWriteStallError("outbound", size, stall));
        return;
      }
    }
  }

  // --- sending

  // The frame as it goes out: rewritten by project_outbound, checked
  // against the outbound limit.
  Result<std::string> prepare(std::string frame) {
    // Rewritten before the size check, so the limit applies to the bytes that really go out. A
    // limit of 0 or less turns the check off.
    if (opts.project_outbound) frame = opts.project_outbound(std::move(frame));
    if (opts.max_outbound_bytes > 0 && static_cast<int64_t>(frame.size()) > opts.max_outbound_bytes) {
      return NewFrameTooLargeError("outbound", static_cast<int64_t>(frame.size()), opts.max_outbound_bytes);
    }
    return frame;
  }

  // Queues a job: waiting for a write slot when wait is set, else failing
  // with the OutboundQueueFullError when none is free.
  Error enqueue(const std::shared_ptr<writeJob>& job, bool wait) {
    // Started on demand, so frames can be sent before Serve runs.
    ensureWriter();
    if (wait) {
      if (Error err = write_slots.Acquire(job->ctx ? &*job->ctx : nullptr)) {
        // Replaces the budget's bare closed error with the reason the connection ended.
        return Is(err, kErrClosed) ? terminalError() : err;
      }
    } else if (!write_slots.TryAcquire()) {
      return closed.load(std::memory_order_acquire) ? terminalError() : NewOutboundQueueFullError(kTryNotifySlots);
    }
    {
      std::lock_guard<Mutex> l(write_mu);
      if (write_closed) {
        // The write side closed after the slot was taken. The writer will not see this job, so its
        // slot is returned here.
        write_slots.Release();
        return terminalError();
      }
      queue.push_back(job);
    }
    wakeWriter();
    return {};
  }

  // Queues a prepared frame and waits for the write's outcome, ctx's end
  // (ctx null: none) or the connection's end.
  Error send(const Context* ctx, std::string frame) {
    // Shared with the writer, so the job stays alive when the sender returns before its frame has
    // been dealt with.
    auto job = std::make_shared<writeJob>();
    job->frame = std::move(frame);
    if (ctx != nullptr) job->ctx = *ctx;
    TW_TRY(enqueue(job, true));
    if (ctx != nullptr) {
      if (!job->outcome.Wait(*ctx)) return ctx->Err();
    } else {
      job->outcome.WaitDone();
    }
    return job->outcome.Err();
  }

  // Prepares and writes a frame of this side's own (no context).
  Error writeFrame(std::string frame) {
    // Blocks the calling thread until the frame is written or fails. When the read loop sends an
    // error reply this way, reading pauses for that time.
    Result<std::string> prepared = prepare(std::move(frame));
    if (!prepared.ok()) return prepared.error();
    return send(nullptr, std::move(*prepared));
  }

  // --- answering

  void respondError(std::string_view id, int64_t code, std::string message, const Payload& data = {},
                    bool fallback = false) {
    std::string data_text;
    // Data that cannot be encoded turns the reply into an internal error without data, and data
    // that encodes to null is left out of the frame.
    if (!data.empty()) {
      Result<std::string> encoded = data.Encode();
      if (!encoded.ok()) {
        code = kCodeInternalError;
        message = "marshal error data: " + encoded.error().Message();
      } else if (*encoded != "null") {
        data_text = std::move(*encoded);
      }
    }
    Error err = writeFrame(EncodeError(id, code, message, data_text));
    // A reply over the size limit is tried once more with a short fixed text. fallback is set on
    // that call, so a second failure goes to fail and does not recurse again.
    if (err && !fallback && As<FrameTooLargeError>(err) != nullptr) {
      respondError(id, kCodeInternalError, "error response exceeds frame size limit", {}, true);
      return;
    }
    if (err) fail(err);
  }

  // An RPCError keeps its own code, message and data; another error goes out as an internal error
  // with its message.
  void respondHandlerError(std::string_view id, const Error& err) {
    if (const RPCError* rpc = As<RPCError>(err)) {
      respondError(id, rpc->code, rpc->message, rpc->data);
      return;
    }
    respondError(id, kCodeInternalError, err.Message());
  }

  // The callback gets an empty error when the response was written, otherwise what stopped it. If
  // it throws, the connection ends, whereas a throw from a handler is answered or logged.
  void runAfterWrite(const AfterWrite& after, const Error& outcome) {
    if (!after) return;
    try {
      after(outcome);
    } catch (const std::exception& e) {
      fail(Errorf("%s: after-response callback panic: %s", name, e.what()));
    } catch (...) {
      fail(Errorf("%s: after-response callback panic: %s", name, "unknown exception"));
    }
  }

  // Runs on a task's thread, and each path leads to one reply or to the end of the connection.
  // after_write is part of the handler's response, so it does not run when the handler throws or
  // returns an error.
  void serveRequest(const RequestHandler* handler, const std::string& method, const std::string& id,
                    const json::RawMessage& params, const Context& ctx) {
    if (handler == nullptr) {
      respondError(id, kCodeMethodNotFound, "method not found: " + method);
      return;
    }
    std::optional<Result<HandlerResponse>> answer;
    try {
      answer.emplace((*handler)(ctx, params));
    } catch (const std::exception& e) {
      std::string text = faultText(e.what());
      log::Warn(name + ": request handler threw", {{"method", method}, {"err", text}});
      respondError(id, kCodeInternalError, std::move(text));
      return;
    } catch (...) {
      log::Warn(name + ": request handler threw", {{"method", method}});
      respondError(id, kCodeInternalError, "internal error");
      return;
    }
    if (!answer->ok()) {
      respondHandlerError(id, answer->error());
      return;
    }
    HandlerResponse response = std::move(**answer);
    Result<std::string> result = response.result.Encode();
    if (!result.ok()) {
      respondError(id, kCodeInternalError, "marshal result: " + result.error().Message());
      // The callback still hears of the outcome, although its result could not be encoded.
      runAfterWrite(response.after_write, result.error());
      return;
    }
    Error outcome = writeFrame(EncodeResult(id, *result));
    if (outcome) {
      // prepare refused the frame before it was queued, so the stream is intact and an error reply
      // can take its place. Other failures mean that the stream can no longer be used.
      if (As<FrameTooLargeError>(outcome) != nullptr) {
        respondError(id, kCodeInternalError, "response exceeds frame size limit");
      } else {
        fail(outcome);
      }
    }
    runAfterWrite(response.after_write, outcome);
  }

  void runNotification(const NotificationHandler& handler, const std::string& method, const json::RawMessage& params,
                       const Context& ctx) {
    // A notification has no id to answer, so a throw is logged and goes no further.
    try {
      handler(ctx, params);
    } catch (const std::exception& e) {
      log::Warn(name + ": notification handler threw", {{"method", method}, {"err", faultText(e.what())}});
    } catch (...) {
      log::Warn(name + ": notification handler threw", {{"method", method}});
    }
  }

  // --- reading

  void dispatchLine(std::string_view line, const Context& hctx) {
    if (line.empty()) return;
    Frame f;
    switch (DecodeFrame(line, &f)) {
      case DecodeStatus::kOK:
        break;
      case DecodeStatus::kNotJSON:
        // The id could not be read from such a line, so the reply carries null.
        respondError("null", kCodeParseError, "parse error");
        return;
      case DecodeStatus::kNotFrame:
        if (opts.strict_jsonrpc) {
          respondError("null", kCodeInvalidRequest, "invalid request");
        } else {
          respondError("null", kCodeParseError, "parse error");
        }
        return;
    }
    if (opts.strict_jsonrpc && !ShapeOK(f)) {
      respondError(ResponseIDForError(f.id), kCodeInvalidRequest, "invalid request");
      return;
    }
    // Once the connection is closed, lines still held by the reader start no new work.
    if (closed.load(std::memory_order_acquire)) return;
    // A method makes the frame a request or a notification, depending on the id. Without a method
    // it is taken as the response to a request of this side.
    if (!f.method.empty()) {
      json::RawMessage params;
      // Copied into a string of its own, as a handler can still be using it after the read loop
      // has moved on to later input.
      if (f.has_params) params = json::RawMessage(std::string(f.params));
      if (f.has_id) {
        dispatchRequest(f, std::move(params), hctx);
      } else {
        dispatchNotification(f, std::move(params), hctx);
      }
      return;
    }
    if (!f.has_id) {
      respondError("null", kCodeInvalidRequest, "invalid request");
      return;
    }
    std::optional<int64_t> id = ResponseID(f.id);
    if (!id) return;
    std::shared_ptr<box> b;
    {
      std::lock_guard<Mutex> l(pending_mu);
      auto it = pending.find(*id);
      // An answered request was erased from the map and one whose caller gave up has unregistered
      // itself, so duplicate and late responses are dropped here.
      if (it == pending.end()) return;
      b = std::move(it->second);
      pending.erase(it);
    }
    if (f.error) {
      b->Put(NewResponseError(f.error->code, f.error->message, f.error->data));
    } else {
      b->Put({}, json::RawMessage(std::string(f.result)));
    }
  }

  void dispatchRequest(const Frame& f, json::RawMessage params, const Context& hctx) {
    std::string id(f.id);
    // Runs on the read loop, in order of arrival and before a slot is taken. A refusal is answered
    // as if the handler had returned it.
    if (opts.before_request) {
      if (Error refused = opts.before_request(f.method, params)) {
        respondHandlerError(id, refused);
        return;
      }
    }
    // Does not wait for a slot: that would stop the read loop, and with it the responses that
    // running handlers may be waiting for.
    if (!tryTake(handler_slots)) {
      respondError(id, kCodeServerBusy, "server busy");
      return;
    }
    auto it = requests.find(f.method);
    // A null handler is passed on, and serveRequest then sends the "method not found" reply from
    // the task.
    const RequestHandler* handler = it == requests.end() ? nullptr : &it->second;
    const bool started = startTask([this, handler, method = f.method, id, params = std::move(params), hctx] {
      serveRequest(handler, method, id, params, hctx);
      // Returned after the reply has been written, so replies that are slow to go out count
      // against the handler limit too.
      handler_slots.fetch_add(1, std::memory_order_acq_rel);
    });
    if (!started) {
      handler_slots.fetch_add(1, std::memory_order_acq_rel);
      respondError(id, kCodeServerBusy, "server busy");
    }
  }

  void dispatchNotification(const Frame& f, json::RawMessage params, const Context& hctx) {
    // A true result from the hook means the notification goes no further.
    if (opts.before_notification && opts.before_notification(f.method, params)) return;
    auto it = notification_handlers.find(f.method);
    if (it == notification_handlers.end()) return;
    const NotificationHandler* handler = &it->second;
    // With a queue, one task runs the handlers one after another in order of arrival. Without one,
    // notifications run as separate tasks, may overtake each other and are dropped when no slot is
    // free.
    if (notifications_queue) {
      if (!notifications_queue->TrySend(queuedNotification{handler, f.method, std::move(params)})) {
        // The read loop does not wait for room here; a full queue ends the connection, and serve
        // returns this cause.
        fail(Error::WithCauses(name + ": notification queue overflow", {kErrNotificationQueueOverflow}));
      }
      return;
    }
    if (!tryTake(handler_slots)) return;
    const bool started = startTask([this, handler, method = f.method, params = std::move(params), hctx] {
      runNotification(*handler, method, params, hctx);
      handler_slots.fetch_add(1, std::memory_order_acq_rel);
    });
    if (!started) handler_slots.fetch_add(1, std::memory_order_acq_rel);
  }

  // Runs until the input ends, ctx ends or something fails, and returns once the tasks have
  // finished and the connection is shut down. An ordinary end of input gives an empty error.
  Error serve(const Context& ctx) {
    ensureWriter();
    auto [hctx, hcancel] = WithCancel(ctx);
    if (notifications_queue) {
      startTask([this, hctx = hctx] {
        for (;;) {
          // Waits on Background, so this loop is ended by the queue's Close below and not by ctx.
          Result<queuedNotification> n = notifications_queue->Receive(Background());
          if (!n.ok()) return;
          runNotification(*n->handler, n->method, n->params, hctx);
        }
      });
    }
    Error stopped = readLoop(ctx, hctx);
    // Handlers are told to stop and the queue is closed before waitTasks, because the notification
    // loop is itself a task and would keep it waiting. The write side is shut down after that, so
    // replies of finishing handlers can still go out.
    hcancel();
    if (notifications_queue) notifications_queue->Close();
    waitTasks();
    Error recorded = recordedCause();
    shutdown(Error());
    // A recorded cause comes first: after fail the read loop returns an empty error, and the
    // reason is found in close_err.
    return recorded ? recorded : stopped;
  }

  Error readLoop(const Context& ctx, const Context& hctx) {
    auto reader = std::make_unique<LineReader>(opts.max_inbound_bytes);
    proc::ContextWakeFd stop_wake(stop_ctx);
    proc::ContextWakeFd ctx_wake(ctx);
    for (;;) {
      std::string_view line;
      Error too_large;
      // Lines already buffered are handled before the next poll, which reports new input but knows
      // nothing of what the reader holds.
      switch (reader->Next(&line, &too_large)) {
        case LineReader::Status::kLine:
          dispatchLine(TrimLine(line), hctx);
          // Tested after each line as well, so a long run of buffered lines does not put off the
          // end of ctx.
          if (ctx.Done()) return ctx.Err();
          continue;
        case LineReader::Status::kTooLarge:
          return Error::WithCauses(Sprintf("%s: message exceeds size limit: %s", name, too_large.Message()),
                                   {too_large, kErrMessageTooLarge});
        case LineReader::Status::kMore:
          break;
      }
      if (ctx.Done()) return ctx.Err();
      if (stop_ctx.Done()) return {};
      pollfd fds[3] = {{in.get(), POLLIN, 0}, {stop_wake.fd(), POLLIN, 0}, {ctx_wake.fd(), POLLIN, 0}};
      // If either wake descriptor is missing, the loop polls the input alone and looks at both
      // contexts every 10 ms.
      const bool wakes = stop_wake.fd() >= 0 && ctx_wake.fd() >= 0;
      const int r = ::poll(fds, wakes ? 3 : 1, wakes ? -1 : 10);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("poll", "", errno).Wrap(name);
      }
      if (ctx.Done()) return ctx.Err();
      if (stop_ctx.Done()) return {};
      if (fds[0].revents == 0) continue;
      char* space = reader->Space();
      const ssize_t n = ::read(in.get(), space, reader->SpaceSize());
      if (n > 0) {
        reader->Commit(static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        // A last line that lacks its newline is still handled at the end of the input;
        // dispatchLine ignores it when it is empty.
        dispatchLine(TrimLine(reader->Rest()), hctx);
        return {};
      }
      const int code = errno;
      if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK) continue;
      return ErrnoError("read", "", code).Wrap(name);
    }
  }

  // --- requests

  Result<json::RawMessage> request(const Context& ctx, std::string_view method, const Payload& params) {
    TW_ASSIGN_OR_RETURN(std::string encoded, params.Encode());
    // fetch_add returns the old value, so the first request gets 0 + 1 = 1.
    const int64_t id = next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    auto b = std::make_shared<box>();
    {
      std::lock_guard<Mutex> l(pending_mu);
      if (closed.load(std::memory_order_acquire)) return terminalError();
      // Registered before the frame is queued, so that even a very fast response finds its box.
      pending.emplace(id, b);
    }
    // Removes the entry on every way out of request. A response or shutdown may have taken it
    // already, so finding none is normal.
    struct unregister {
      State* s;
      int64_t id;
      const std::shared_ptr<box>& b;
      ~unregister() {
        std::lock_guard<Mutex> l(s->pending_mu);
        auto it = s->pending.find(id);
        if (it != s->pending.end() && it->second == b) s->pending.erase(it);
      }
    } cleanup{this, id, b};
    Result<std::string> frame = prepare(EncodeRequest(id, method, encoded));
    // A frame over the limit fails this request alone, as nothing has been queued and the stream
    // is untouched.
    if (!frame.ok()) return frame.error();
    auto job = std::make_shared<writeJob>();
    job->frame = std::move(*frame);
    job->ctx = ctx;
    job->answer = b;
    Error err = enqueue(job, true);
    if (!err) {
      // The peer is not told. The writer skips the frame if it has not begun it, and a late
      // response finds no entry.
      if (!b->Wait(ctx)) return ctx.Err();
      err = b->Err();
      // In this case err is empty, the peer's error or the connection's end, and none of these is
      // a reason to fail the connection here.
      if (!b->WriteFailed()) {
        if (err) return err;
        return b->Value();
      }
    }
    // What remains are failures to queue or to write. A request cancelled before its write left no
    // bytes behind, so the connection goes on; other errors end it.
    if (!isCancellation(err)) fail(err);
    return err;
  }

  // Returns after the frame has been written. A failed write ends the connection, while an
  // encoding or size error is returned and leaves it running.
  Error notify(std::string_view method, const Payload& params) {
    TW_ASSIGN_OR_RETURN(std::string encoded, params.Encode());
    Result<std::string> frame = prepare(EncodeNotification(method, encoded));
    if (!frame.ok()) return frame.error();
    Error err = send(nullptr, std::move(*frame));
    if (err) fail(err);
    return err;
  }

  Error tryNotify(std::string_view method, const Payload& params) {
    TW_ASSIGN_OR_RETURN(std::string encoded, params.Encode());
    Result<std::string> frame = prepare(EncodeNotification(method, encoded));
    if (!frame.ok()) return frame.error();
    // A budget apart from write_slots, held until the job is completed, so no more than
    // kTryNotifySlots of these frames are outstanding at a time.
    if (!tryTake(try_slots)) return NewOutboundQueueFullError(kTryNotifySlots);
    auto job = std::make_shared<writeJob>();
    job->frame = std::move(*frame);
    // Complete runs this once, for written and failed jobs alike. A job that enqueue refuses is
    // not completed, so its slot is returned in the branch below.
    job->after = [this] { try_slots.fetch_add(1, std::memory_order_acq_rel); };
    if (Error err = enqueue(job, false)) {
      try_slots.fetch_add(1, std::memory_order_acq_rel);
      return err;
    }
    // Success means queued, not written. A later write failure does not reach this caller; the
    // writer ends the connection for it.
    return {};
  }

  // Immutable after construction.
  const Options opts;
  const std::string name;
  const Error closed_err;  // "<name>: connection closed"

  // The streams. `in` is read by Serve alone, `out` written by the writer
  // alone; ~Conn closes them once those have left.
  fileutil::UniqueFd in;
  fileutil::UniqueFd out;

  // Registered before Serve, read-only afterwards.
  std::unordered_map<std::string, RequestHandler> requests;
  std::unordered_map<std::string, NotificationHandler> notification_handlers;

  std::atomic<int64_t> next_id{0};

  // The write side.
  Mutex write_mu{"rpcwire write gate", LockRank::kRPCWireWriteGate};
  // The writer sleeps here while the queue is empty; a sender wakes it
  // after queuing (a plain mutex, so that waking costs no second lock).
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  bool wake_pending = false;                      // guarded by wake_mu
  std::deque<std::shared_ptr<writeJob>> queue;    // guarded by write_mu
  std::shared_ptr<writeJob> current;              // guarded by write_mu: the job being written
  bool write_closed = false;                      // guarded by write_mu
  writerState writer = writerState::kNotStarted;  // guarded by write_mu
  slotBudget write_slots{kWriteQueueSlots};
  // Bounds the wait in shutdown and tells ~Conn whether out may be closed.
  Notification writer_finished;
  // True from just before a write call until it returns or is given up, including the wait for
  // room in the output.
  std::atomic<bool> write_active{false};
  std::atomic<int64_t> write_progress{0};  // monotonic nanoseconds at the start of the current call
  std::atomic<int64_t> write_size{0};      // bytes of the current call
  Context abandon_ctx;                     // ends when the end stops waiting for the writer
  std::function<void()> abandon_cancel;

  // Outstanding requests.
  Mutex pending_mu{"rpcwire pending", LockRank::kRPCWirePending};
  std::unordered_map<int64_t, std::shared_ptr<box>> pending;  // guarded by pending_mu

  // The end.
  Mutex close_mu{"rpcwire close", LockRank::kRPCWireClose};
  Error close_err;  // guarded by close_mu
  std::atomic<bool> shutdown_started{false};
  // Read without a lock. closed_signal says the same to the watchdog, whose condition wait needs a
  // value that changes under closed_mu.
  std::atomic<bool> closed{false};  // the closed signal
  std::mutex closed_mu;             // the watchdog's wait
  std::condition_variable closed_cv;
  bool closed_signal = false;  // guarded by closed_mu
  Context stop_ctx;            // ends with the connection: wakes the read loop
  std::function<void()> stop_cancel;

  // Incoming work.
  std::atomic<int> handler_slots;
  std::atomic<int> try_slots{kTryNotifySlots};
  // Null when max_queued_notifications is 0 or less; notifications then run as separate tasks.
  std::unique_ptr<Channel<queuedNotification>> notifications_queue;
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  int tasks = 0;  // guarded by tasks_mu: running handler tasks and the notification server
};

Conn::Conn(fileutil::UniqueFd in, fileutil::UniqueFd out, Options options) {
  // A peer that goes away must fail the write, not end this process.
  static const bool ignored = (proc::IgnoreSIGPIPE(), true);
  (void)ignored;
  state_ = std::make_shared<State>(std::move(in), std::move(out), std::move(options));
}

Conn::~Conn() {
  // Does nothing when Serve has already shut the connection down.
  state_->shutdown(Error());
  state_->in.Reset();
  // A writer stuck in a write still uses out. Closing it could let its number be reused for
  // another file, which later writes would then reach. The State, kept alive by the writer's
  // thread, goes on owning it.
  if (state_->writer_finished.HasBeenNotified()) state_->out.Reset();
}

std::unique_ptr<Conn> NewConn(fileutil::UniqueFd in, fileutil::UniqueFd out, Options options) {
  return std::make_unique<Conn>(std::move(in), std::move(out), std::move(options));
}

// Registering a method again replaces its handler. This must happen before Serve, because the read
// loop searches the map without a lock and tasks keep pointers to its entries.
void Conn::Handle(std::string method, RequestHandler handler) {
  state_->requests[std::move(method)] = std::move(handler);
}

void Conn::HandleNotify(std::string method, NotificationHandler handler) {
  state_->notification_handlers[std::move(method)] = std::move(handler);
}

Error Conn::Serve(const Context& ctx) {
  return state_->serve(ctx);
}

Result<json::RawMessage> Conn::Request(const Context& ctx, std::string_view method, const Payload& params) {
  return state_->request(ctx, method, params);
}

Error Conn::Notify(std::string_view method, const Payload& params) {
  return state_->notify(method, params);
}

Error Conn::TryNotify(std::string_view method, const Payload& params) {
  return state_->tryNotify(method, params);
}

}  // namespace tw::rpcwire

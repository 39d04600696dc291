#pragma once

// Conn: a symmetric JSON-RPC 2.0 endpoint over one byte stream in each
// direction, exactly one JSON message per line. Either side sends requests
// and notifications and answers the other's requests on the same
// connection. Its users are the sidecar client of an extension (over the
// sidecar's standard input and output) and the desktop host protocol (over
// the back-end's own); ExtensionOptions and DesktopHostOptions are their
// settings.
//
//   rpcwire::Conn conn(std::move(from_peer), std::move(to_peer), rpcwire::ExtensionOptions("acme"));
//   conn.Handle("host/ui/publish", [](const Context& ctx, const json::RawMessage& params)
//                   -> Result<rpcwire::HandlerResponse> { ...; return rpcwire::HandlerResponse(); });
//   reader thread:  Error end = conn.Serve(ctx);
//   any thread:     Result<json::RawMessage> r = conn.Request(ctx, "extension/intercept", params);
//
// The connection owns the framing, the limits, strict frame checks, request
// identifiers and the table of outstanding requests, bounded concurrent
// handling of incoming requests, an ordered queue of incoming notifications,
// one writer with a bounded queue, a watchdog for stalled writes and an
// orderly end that fails every outstanding request with its cause. It knows
// nothing of the methods carried over it.
//
// Threads: Serve reads on the caller's thread; one writer thread is the
// only code that writes the output; a watchdog thread when max_write_stall
// is set; one task per incoming request (at most max_concurrent_handlers at
// once); one task that runs queued notifications in arrival order. Request,
// Notify and TryNotify may be called from any thread, before, during and
// after Serve. The threads are threads of the process (base/process_threads.h),
// so a writer stuck in a write to a peer that stopped reading never holds up
// whoever drops the connection.
//
// Descriptors: the connection owns both and closes each once no thread of
// its own uses it (when the Conn is destroyed, or, for the output, once a
// write blocked in the kernel returns). It never changes their flags: a
// blocking descriptor (the desktop's standard streams) stays blocking; the
// reader waits in poll(2) with an eventfd wake, so the end of the connection
// always reaches it. A write to a peer that is gone fails with EPIPE
// (SIGPIPE is ignored in this process from the first connection on).
//
// Errors that name the connection begin with Options::name; errors.h has
// the types. Exceptions thrown by handlers are caught where the task that
// ran them ends: a request is then answered -32603 with the exception's text
// masked (secrets::RedactError), a notification is dropped and logged, and
// the connection stays up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"
#include "rpcwire/errors.h"

namespace tw::rpcwire {

// An admission check of an incoming request or notification: a non-empty
// error refuses it (a request is answered with it as with a handler error,
// a notification is dropped).
using AdmissionHook = std::function<Error(std::string_view method, const json::RawMessage& params)>;
// Run on the handler's task once the response was written, with the outcome
// of the write (empty on success; the size error when the response was over
// the outbound limit and replaced by an error answer).
using AfterWrite = std::function<void(const Error& outcome)>;

// The settings of one connection, fixed before it is built. The zero value
// of each field has the meaning given.
struct Options {
  // The largest incoming line, counted with its line terminator; 0: no limit.
  int64_t max_inbound_bytes = 0;
  // The largest outgoing frame, counted with its line feed; 0: no limit.
  int64_t max_outbound_bytes = 0;
  // The first word of the connection's error texts; empty: "rpcwire".
  std::string name;
  // Refuse frames that break the shape rules (frame.h, ShapeOK); off:
  // lenient decoding.
  bool strict_jsonrpc = false;
  // Request handlers (and, without a notification queue, notification
  // handlers) running at once; 0 or less: 64.
  int max_concurrent_handlers = 0;
  // The capacity of the ordered queue of incoming notifications; 0: no
  // queue, each notification takes a handler slot of its own (and is
  // dropped when none is free).
  int max_queued_notifications = 0;
  AdmissionHook before_request;
  AdmissionHook before_notification;
  // The longest time one write to the output may make no progress before
  // the connection fails; 0: no watchdog.
  Duration max_write_stall{};
  // Rewrites every outgoing frame (the whole line with its line feed) just
  // before it is size-checked and queued; it must return one line ending in
  // a line feed.
  std::function<std::string(std::string frame)> project_outbound;
};

// The frame limit of an extension sidecar's connection, both ways: 8 MiB.
inline constexpr int64_t kExtensionFrameBytes = int64_t{8} << 20;
// The frame limit of the desktop host connection, both ways: 64 MiB.
inline constexpr int64_t kDesktopHostFrameBytes = int64_t{64} << 20;

// The connection of the extension sidecar of plug-in `plugin_id`: named
// "extension:<plugin_id>", strict, 8 MiB frames, 64 handlers, a queue of 256
// incoming notifications and a write stall bound of write_stall_bound (10
// seconds when not positive). The admission hooks and the outbound mask are
// the sidecar client's to set.
Options ExtensionOptions(std::string_view plugin_id, Duration write_stall_bound = {});
// The desktop host connection: named "desktop-host", strict, 64 MiB frames,
// 512 handlers, no notification queue, a write stall bound of 30 seconds.
Options DesktopHostOptions();

// The result a request handler may give in place of a plain value: the
// response's "result" (an empty Payload is sent as null) and a step run
// after the response was written.
struct HandlerResponse {
  HandlerResponse() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, HandlerResponse> && !std::is_same_v<std::remove_cvref_t<T>, Error>)
  HandlerResponse(T&& value, AfterWrite after = {})  // NOLINT(google-explicit-constructor)
      : result(std::forward<T>(value)), after_write(std::move(after)) {}

  Payload result;
  AfterWrite after_write;
};

// A request handler gets the handlers' context (cancelled once the read
// loop stops) and the raw params; an error it returns is answered with the
// code, message and data of an RPCError it is or wraps, else -32603 and its
// text.
using RequestHandler = std::function<Result<HandlerResponse>(const Context& ctx, const json::RawMessage& params)>;
using NotificationHandler = std::function<void(const Context& ctx, const json::RawMessage& params)>;

class Conn {
 public:
  // A connection reading from `in` and writing to `out`, both owned from
  // now on. Nothing starts yet.
  Conn(fileutil::UniqueFd in, fileutil::UniqueFd out, Options options);
  // Ends the connection as an end of input would (outstanding requests get
  // "<name>: connection closed") unless it has ended. Serve must have
  // returned.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Register a handler by method; a later registration of the same method
  // replaces the earlier one. All registration happens before Serve.
  void Handle(std::string method, RequestHandler handler);
  void HandleNotify(std::string method, NotificationHandler handler);

  // Runs the read loop on the calling thread until the input ends, a read
  // fails, ctx ends or the connection fails, then ends the connection and
  // returns once every handler task has finished. Returns the recorded
  // failure when there is one (the writer's error, "<name>: write: ..."
  // with the OS error as its cause, a WriteStallError, the
  // notification queue overflow, a fault in an after-write step), else
  // "<name>: message exceeds size limit: ..." for an oversized line, the
  // read error, ctx's error, or nothing at a clean end of input. Called once.
  Error Serve(const Context& ctx);

  // Sends a request and waits for its answer: the raw result, the peer's
  // error as a ResponseError, the connection's end (its recorded failure, or
  // "<name>: connection closed"), or ctx's error. An empty params is sent as
  // null. A FrameTooLargeError when the frame is over the outbound limit.
  Result<json::RawMessage> Request(const Context& ctx, std::string_view method, const Payload& params = {});
  // Sends a notification and waits until it is written. A write failure
  // other than the size limit also fails the connection.
  Error Notify(std::string_view method, const Payload& params = {});
  // Queues a notification without ever waiting: a FrameTooLargeError, an
  // OutboundQueueFullError (limit 16) when 16 such notifications are not yet
  // written or the write queue is full, or the connection's end error.
  // Never fails the connection.
  Error TryNotify(std::string_view method, const Payload& params = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A Conn on the heap (for a user that hands it between owners).
std::unique_ptr<Conn> NewConn(fileutil::UniqueFd in, fileutil::UniqueFd out, Options options);

// Try-notify slots and write queue places of one connection.
inline constexpr int kTryNotifySlots = 16;
inline constexpr int kWriteQueueSlots = 256;

}  // namespace tw::rpcwire

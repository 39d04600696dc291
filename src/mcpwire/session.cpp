/*
 * Passes a call from its caller's thread to the reader thread and back. Call enters a pendingCall
 * under mu, writes the request and waits; readLoop decodes incoming lines, and deliver takes the
 * entry out, fills it and raises done. Whoever removes an entry from pending settles it, so an
 * answer, the end of the stream and a caller giving up cannot claim the same call twice. finish
 * ends the session once, and Close fixes the order of the shutdown.
 */
#include "mcpwire/session.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "mcpwire/conn.h"
#include "mcpwire/jsonrpc.h"
#include "mcpwire/protocol.h"

namespace tw::mcpwire {

namespace {

struct pendingCall {
  std::string method;
  Context ctx;
  // Written before done is raised; read after it.
  std::string result;
  // Set by deliver for an error response or by finish at the end of the session; while it is
  // unset, result holds the answer.
  Error err;
  Notification done;
};

}  // namespace

struct Session::state {
  std::shared_ptr<Conn> conn;
  ClientOptions opts;

  std::mutex mu;
  int64_t next_id = 0;                                      // guarded by mu
  std::map<int64_t, std::shared_ptr<pendingCall>> pending;  // guarded by mu
  bool closing = false;                                     // guarded by mu
  bool ended = false;                                       // guarded by mu
  Error end_err;                                            // guarded by mu; read after ended_signal
  // Supplies the keys of serving, so two server requests that carry the same id still get separate
  // entries.
  uint64_t next_serving = 0;                                // guarded by mu
  std::map<uint64_t, std::function<void()>> serving;        // guarded by mu: cancels of server requests
  Notification ended_signal;

  std::mutex close_mu;  // one Close at a time
  std::thread reader;
  WaitGroup handlers;  // the threads serving the server's requests

  // Takes effect once; a later call returns at the ended check. Raising ended and emptying pending
  // under one lock leaves no call stranded: a Call that came earlier is in the swapped map, a
  // later one sees ended.
  void finish(Error err) {
    std::map<int64_t, std::shared_ptr<pendingCall>> calls;
    std::map<uint64_t, std::function<void()>> cancels;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      // During Close the session's own end counts as success, while the pending calls below still
      // fail with kErrConnectionClosed.
      end_err = closing ? Error() : err;
      calls.swap(pending);
      cancels.swap(serving);
    }
    for (auto& [id, call] : calls) {
      call->err = err ? err : kErrConnectionClosed;
      call->done.Notify();
    }
    for (auto& [id, cancel] : cancels) cancel();
    // Raised last, so Wait returns after the pending calls were settled and the handlers' contexts
    // cancelled.
    ended_signal.Notify();
  }

  // The context of the call a server request belongs to. Over stdio the
  // wire does not say; the newest outstanding tool call is the one that can
  // be waiting on the server, else the newest outstanding request.
  Context relatedContext() {
    // Ids ascend, so walking the map backwards visits the newest call first. With 4 a "tools/call"
    // and 5 a "ping" outstanding, the context of 4 is returned.
    std::lock_guard lock(mu);
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      if (it->second->method == "tools/call") return it->second->ctx;
    }
    return pending.empty() ? Background() : pending.rbegin()->second->ctx;
  }

  // Runs on a handler thread. The answer is written under Background, so that the end of the
  // related call does not keep the server from getting its response.
  void respond(const Message& m) {
    std::string answer;
    if (m.method == "ping") {
      answer = EncodeResult(m.id, "{}");
    } else if (m.method == "roots/list") {
      listRootsResult r;
      for (const auto& [uri, name] : opts.roots) r.roots.push_back({uri, name});
      Result<std::string> body = json::Marshal(r);
      answer = body.ok() ? EncodeResult(m.id, *body) : EncodeError(m.id, kCodeInternalError, body.error().Message());
    } else if (m.method == "elicitation/create" && opts.elicitation) {
      Context related = relatedContext();
      auto [ctx, cancel] = WithCancel(related);
      uint64_t token;
      {
        std::lock_guard lock(mu);
        // finish has already emptied serving and will not see this entry, so the context is
        // cancelled here and the callback starts with it cancelled.
        if (ended) {
          cancel();
        }
        token = ++next_serving;
        serving[token] = cancel;
      }
      Result<std::string> r = opts.elicitation(ctx, m.params);
      {
        std::lock_guard lock(mu);
        // Finds nothing when finish took the entry first, which does no harm.
        serving.erase(token);
      }
      cancel();
      answer = r.ok() ? EncodeResult(m.id, *r) : EncodeError(m.id, kCodeInternalError, r.error().Message());
    } else {
      answer = EncodeError(m.id, kCodeMethodNotFound, "Method not found");
    }
    (void)conn->Write(Background(), answer);
  }

  // Hands a response to its caller. Taking the entry out under mu makes this thread its sole
  // writer, so the result is filled in without the lock and published by Notify.
  void deliver(Message m) {
    const std::optional<int64_t> id = ResponseID(m.id);
    // An id with no integer value cannot be one of ours, since Call numbers its requests.
    if (!id) return;
    std::shared_ptr<pendingCall> call;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(*id);
      if (it == pending.end()) return;  // answered after its caller gave up
      call = std::move(it->second);
      pending.erase(it);
    }
    if (m.error) {
      call->err = NewRPCError(m.error->code, std::move(m.error->message), std::move(m.error->data));
    } else {
      call->result = std::move(m.result);
    }
    call->done.Notify();
  }

  void readLoop() {
    for (;;) {
      Result<std::string> line = conn->Read();
      if (!line.ok()) {
        // The stream's own reason when it gave one (a message over its
        // limit), else the plain end.
        finish(Is(line.error(), kErrConnectionClosed) ? line.error() : kErrConnectionClosed);
        return;
      }
      if (TrimSpace(*line).empty()) continue;
      // A line that is not JSON-RPC (a server's stray log output) is skipped.
      Result<std::vector<Message>> messages = DecodeMessages(*line);
      if (!messages.ok()) continue;
      for (Message& m : *messages) {
        switch (m.kind) {
          case Message::Kind::kResponse:
            deliver(std::move(m));
            break;
          case Message::Kind::kNotification:
            if (opts.notification) opts.notification(m.method, m.params);
            break;
          case Message::Kind::kRequest:
            // Served on another thread because an elicitation may take long, and the reader has to
            // go on delivering responses meanwhile. The raw this stays valid because Close waits
            // for the handlers.
            handlers.Go([this, m = std::move(m)] { respond(m); });
            break;
        }
      }
    }
  }
};

Session::Session(std::shared_ptr<state> st) : st_(std::move(st)) {}

Session::~Session() {
  // The reader and the handlers use the state through raw pointers, so they have to finish before
  // st_ lets go of it.
  Close();
}

Result<std::shared_ptr<Session>> Session::Connect(const Context& ctx, std::shared_ptr<Conn> conn,
                                                  ClientOptions options) {
  auto st = std::make_shared<state>();
  st->conn = std::move(conn);
  st->opts = std::move(options);
  std::shared_ptr<Session> s(new Session(st));
  // Started before the first Call, whose answer the reader delivers. The Session already exists,
  // so an early return below still closes the stream and joins the thread through the destructor.
  st->reader = std::thread([raw = st.get()] { raw->readLoop(); });

  initializeParams params;
  params.protocolVersion = st->opts.protocol_version;
  params.capabilities = json::RawMessage(st->opts.capabilities.empty() ? "{}" : st->opts.capabilities);
  params.clientInfo = {st->opts.name, st->opts.version};
  TW_ASSIGN_OR_RETURN(std::string body, json::Marshal(params));
  Result<std::string> result = s->Call(ctx, "initialize", body);
  if (!result.ok()) {
    s->Close();
    return std::move(result).error();
  }
  initializeResult decoded;
  // Decoded before the raw text is moved into initialize_result_, which keeps the server's whole
  // answer and not just the version.
  if (Error err = json::UnmarshalInto(*result, decoded)) {
    s->Close();
    return err.Wrap("decode initialize result");
  }
  s->initialize_result_ = std::move(*result);
  s->protocol_version_ = std::move(decoded.protocolVersion);
  if (Error err = s->Notify(ctx, "notifications/initialized", "")) {
    s->Close();
    return err;
  }
  return s;
}

std::string Session::ID() const {
  return st_->conn->SessionID();
}

Result<std::string> Session::Call(const Context& ctx, std::string_view method, std::string_view params) {
  // Nothing is sent for a caller that has already given up.
  if (Error done = ctx.Err()) return done;
  auto call = std::make_shared<pendingCall>();
  call->method = std::string(method);
  call->ctx = ctx;
  int64_t id;
  {
    std::lock_guard lock(st_->mu);
    if (st_->ended) return kErrConnectionClosed;
    id = ++st_->next_id;
    // Entered before the write, because the answer can arrive before Write returns. The first id
    // is 1, used by "initialize".
    st_->pending[id] = call;
  }
  // True when this caller still owned the entry; false means deliver or finish took it and is
  // about to raise done.
  auto forget = [&] {
    std::lock_guard lock(st_->mu);
    return st_->pending.erase(id) > 0;
  };
  if (Error err = st_->conn->Write(ctx, EncodeRequest(id, method, params))) {
    // Not sent, or the stream is gone.
    if (!forget()) call->done.Wait();
    return err;
  }
  if (call->done.Wait(ctx)) {
    // ctx ended, but an answer already taken from pending wins: the short wait lets it be filled
    // in and returned below.
    if (!forget()) {
      // The answer is being delivered.
      call->done.Wait();
    } else {
      cancelledParams c{id, ctx.Err().Message()};
      if (Result<std::string> body = json::Marshal(c); body.ok()) {
        // ctx has ended and could not carry another write, so the notice gets a context of its
        // own, bounded to one second.
        auto [wctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
        (void)st_->conn->Write(wctx, EncodeNotification("notifications/cancelled", *body));
        cancel();
      }
      return ctx.Err();
    }
  }
  if (call->err) return call->err;
  return std::move(call->result);
}

Error Session::Notify(const Context& ctx, std::string_view method, std::string_view params) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->ended) return kErrConnectionClosed;
  }
  return st_->conn->Write(ctx, EncodeNotification(method, params));
}

Error Session::Wait() const {
  // Waits before locking, since finish needs mu to end the session.
  st_->ended_signal.Wait();
  std::lock_guard lock(st_->mu);
  return st_->end_err;
}

bool Session::Done() const {
  return st_->ended_signal.HasBeenNotified();
}

// The order matters. closing is set first so that finish records success, then the stream is
// closed to end the reader's Read. After the join no new handler can start, finish cancels those
// still running, and the last wait can complete.
void Session::Close() {
  std::lock_guard closing(st_->close_mu);
  {
    std::lock_guard lock(st_->mu);
    st_->closing = true;
  }
  st_->conn->Close();
  // A second Close finds the reader no longer joinable, and a thread cannot join itself.
  if (st_->reader.joinable() && st_->reader.get_id() != std::this_thread::get_id()) st_->reader.join();
  st_->finish(Error());
  st_->handlers.Wait();
}

}  // namespace tw::mcpwire

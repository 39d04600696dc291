/*
 * A WebSocket server on the loopback interface that records the frames a client sends and answers
 * them from a script. One thread runs all socket work as a chain of handlers: accept, read the
 * upgrade request, refuse or shake hands, then read frames until the connection fails, and accept
 * again. Test threads reach sockets by posting work to that thread, while the frames, responder,
 * refusal status and connection count are shared under the mutex.
 */
#include "testing/ws/ws_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace tw::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct ScriptedWebSocketServer::Impl {
  net::io_context ioc;
  // Keeps ioc.run() from returning while no handler is pending; the destructor releases it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{net::make_work_guard(ioc)};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;

  // Server thread only.
  struct session {
    explicit session(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The front frame is the one being written; those behind it wait their turn.
    std::deque<std::string> writes;
  };
  std::shared_ptr<session> current;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> frames;  // guarded by mu
  Responder responder;              // guarded by mu
  int refuse = 0;                   // guarded by mu
  int accepted = 0;                 // guarded by mu

  // Serves one client at a time: the next accept starts when the present connection fails, is
  // refused or ends. The handlers hold the session's shared_ptr, which keeps it alive while an
  // operation is pending.
  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<session>(std::move(socket));
      // The upgrade request is read as plain HTTP first, so that a refusal can be answered with an
      // ordinary status.
      http::async_read(s->ws.next_layer(), s->buffer, s->request, [this, s](beast::error_code ec2, size_t) {
        if (ec2) {
          accept();
          return;
        }
        int status = 0;
        {
          std::lock_guard lock(mu);
          status = refuse;
        }
        if (status != 0) {
          // Held by shared_ptr because the response must outlive this handler until the write
          // completes; 11 means HTTP/1.1.
          auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
          res->body() = "refused";
          res->prepare_payload();
          http::async_write(s->ws.next_layer(), *res, [this, s, res](beast::error_code, size_t) {
            beast::error_code ignored;
            s->ws.next_layer().socket().close(ignored);
            accept();
          });
          return;
        }
        s->ws.async_accept(s->request, [this, s](beast::error_code ec3) {
          if (ec3) {
            accept();
            return;
          }
          {
            std::lock_guard lock(mu);
            ++accepted;
          }
          current = s;
          read(s);
        });
      });
    });
  }

  void read(const std::shared_ptr<session>& s) {
    s->ws.async_read(s->buffer, [this, s](beast::error_code ec, size_t) {
      if (ec) {
        if (current == s) current.reset();
        accept();
        return;
      }
      std::string frame = beast::buffers_to_string(s->buffer.data());
      // Empties the buffer, as the next read would otherwise append its frame to this one.
      s->buffer.consume(s->buffer.size());
      Responder answer;
      {
        std::lock_guard lock(mu);
        frames.push_back(frame);
        // The responder is copied and called after the lock is released, so it may itself call
        // methods that take the mutex, such as Frames.
        answer = responder;
      }
      cv.notify_all();
      if (answer) {
        for (std::string& out : answer(frame)) write(s, std::move(out));
      }
      read(s);
    });
  }

  void write(const std::shared_ptr<session>& s, std::string frame) {
    s->writes.push_back(std::move(frame));
    // A stream allows one write at a time, so only a frame that finds the queue empty starts one.
    // Of three frames queued together, the first starts here and each completion starts the next.
    if (s->writes.size() == 1) writeNext(s);
  }
  void writeNext(const std::shared_ptr<session>& s) {
    s->ws.text(true);
    // The buffer only points at the string, so the frame stays in the queue until its write has
    // completed.
    s->ws.async_write(net::buffer(s->writes.front()), [this, s](beast::error_code ec, size_t) {
      s->writes.pop_front();
      if (!ec && !s->writes.empty()) writeNext(s);
    });
  }
};

ScriptedWebSocketServer::ScriptedWebSocketServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The first accept is queued before the thread starts, so no lock is needed for it.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

ScriptedWebSocketServer::~ScriptedWebSocketServer() {
  // Sockets belong to the server thread, so they are closed there. With the acceptor closed first,
  // the accept that follows the failed read ends in an error and the chain stops.
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    if (impl_->current) impl_->current->ws.next_layer().socket().close(ignored);
    impl_->current.reset();
  });
  // Without the guard, run() returns once the remaining handlers are done, and the join can
  // finish.
  impl_->work.reset();
  impl_->thread.join();
}

std::string ScriptedWebSocketServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/devtools/browser/scripted";
}

int ScriptedWebSocketServer::port() const {
  return impl_->port;
}

void ScriptedWebSocketServer::SetResponder(Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

// Takes effect at the next upgrade request and leaves an open connection alone; 0 accepts clients
// again.
void ScriptedWebSocketServer::RefuseWith(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = status;
}

std::vector<std::string> ScriptedWebSocketServer::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

bool ScriptedWebSocketServer::WaitForFrames(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts all frames since the start, so n is a running total and not a number of new ones.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->frames.size() >= n; });
}

// Returns true once the frame is queued, not when it is sent, and false with no client connected.
// It blocks until the server thread has run the posted work, so a responder, which runs on that
// thread, must not call it.
bool ScriptedWebSocketServer::Send(std::string frame) {
  std::promise<bool> sent;
  std::future<bool> done = sent.get_future();
  net::post(impl_->ioc, [this, &sent, frame = std::move(frame)]() mutable {
    if (!impl_->current) {
      sent.set_value(false);
      return;
    }
    impl_->write(impl_->current, std::move(frame));
    sent.set_value(true);
  });
  return done.get();
}

void ScriptedWebSocketServer::Drop() {
  std::promise<void> dropped;
  // Capturing the local promise by reference is sound because the caller waits below. Closing the
  // socket fails the pending read, whose handler clears current and accepts the next client.
  net::post(impl_->ioc, [this, &dropped] {
    if (impl_->current) {
      beast::error_code ignored;
      impl_->current->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      impl_->current->ws.next_layer().socket().close(ignored);
    }
    dropped.set_value();
  });
  dropped.get_future().get();
}

// Counts completed handshakes; refused clients are not included.
int ScriptedWebSocketServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace tw::testing

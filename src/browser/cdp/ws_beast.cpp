// The DevTools WebSocket over Beast: the only file of the package that
// includes it (a file that does takes seconds and half a gigabyte to
// compile). One io_context per socket, run by one thread of the socket's
// own once the opening is done: reads follow each other there, and writes
// are posted to it and written one at a time.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/url.h"
#include "browser/cdp/websocket.h"

namespace tw::browser::cdp {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Keeps only the code's message text, so callers cannot test the result against an error code.
Error fromCode(const beast::error_code& ec) {
  return Error::New(ec.message());
}

// Open runs ioc_ on the caller's thread and must succeed before Start hands ioc_ to thread_. From
// then on the stream, the read buffer and the write queue are worked on by handlers there, and
// Write and Close reach them by posting.
class beastSocket : public WebSocket {
 public:
  beastSocket() : ws_(ioc_) {}
  // Close makes a pending read fail, dropping the guard lets run() return once no work is left,
  // and the join waits for that. With the guard still held, run() would not return and the join
  // would hang.
  ~beastSocket() override {
    Close();
    work_.reset();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  Error Open(const Context& ctx, const url::URL& u, const DialOptions& options) {
    const std::string host = u.Hostname();
    std::string port = u.Port();
    // A URL with neither port nor path connects to port 80 and asks for "/"; path /a with query
    // b=1 asks for "/a?b=1".
    if (port.empty()) port = "80";
    std::string target = u.EscapedPath();
    if (target.empty()) target = "/";
    if (!u.raw_query.empty()) target += "?" + u.raw_query;

    // Starts as an error, so a chain that stops early is not taken for a success. The handlers
    // capture these locals by reference, which holds because run() below finishes them before Open
    // returns.
    beast::error_code result = net::error::would_block;
    int status = 0;
    tcp::resolver resolver(ioc_);
    beast::flat_buffer scratch;
    websocket::response_type response;
    beast::get_lowest_layer(ws_).expires_after(options.handshake_timeout);
    resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type found) {
      if (ec) {
        result = ec;
        return;
      }
      beast::get_lowest_layer(ws_).async_connect(found, [&](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) {
          result = ec2;
          return;
        }
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
        ws_.async_handshake(response, u.host, target, [&](beast::error_code ec3) {
          // A server that refuses with, say, 403 leaves that status here, and it becomes the
          // HandshakeStatus payload below.
          if (ec3) status = static_cast<int>(response.result_int());
          result = ec3;
        });
      });
    });
    // The caller's context ends the opening by closing the socket.
    std::function<bool()> stop = ctx.AfterFunc([this] {
      net::post(ioc_, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      });
    });
    ioc_.run();
    const bool prevented = stop();
    // A run() that ran out of work leaves the context stopped; without the restart, the run() in
    // Start would return at once.
    ioc_.restart();
    // If the stop function was too late, the cancel function closes the socket, so even a finished
    // handshake is given up.
    if (!prevented || (ctx.Err() && result)) return ctx.Err() ? ctx.Err() : Error::New("dial cancelled");
    if (result) {
      Error err = fromCode(result);
      // A status of 101 means the server did agree to switch and the handshake failed for another
      // reason, so that case stays a plain error.
      if (status != 0 && status != 101) return Error::Typed(HandshakeStatus{status}, err.Message());
      return err;
    }
    // The opening's deadline would otherwise still stand and cut off a later read. The WebSocket
    // layer's own time-outs take over, with no idle limit, so a quiet connection stays open.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = options.handshake_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(options.read_message_max);
    ws_.auto_fragment(false);
    return Error();
  }

  void Start(MessageFunc on_message, EndFunc on_end) override {
    on_message_ = std::move(on_message);
    on_end_ = std::move(on_end);
    work_.emplace(net::make_work_guard(ioc_));
    net::post(ioc_, [this] { readNext(); });
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Blocks the caller until a handler on the I/O thread answers. Called from a message callback it
  // would hold up that very handler and end in the time-out.
  Error Write(std::string text, Duration deadline) override {
    auto job = std::make_shared<writeJob>();
    job->text = std::move(text);
    std::future<Error> done = job->result.get_future();
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error::New("use of closed network connection");
    }
    net::post(ioc_, [this, job] {
      writes_.push_back(job);
      // The job being written stays at the front, so a size of 1 means nothing is in flight. If B
      // is added while A is being written, the size is 2 and A's completion starts B.
      if (writes_.size() == 1) writeNext();
    });
    if (done.wait_for(deadline) == std::future_status::ready) return done.get();
    {
      // The job's lock settles the race with writeNext: either the write has started and its
      // result is awaited, or the job is marked here and writeNext skips it.
      std::lock_guard lock(job->mu);
      if (!job->started) {
        job->abandoned = true;
        return Error::New("i/o timeout");
      }
    }
    // Once begun a frame cannot be taken back: its end is waited for.
    return done.get();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    net::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

 private:
  struct writeJob {
    std::string text;
    std::promise<Error> result;
    std::mutex mu;
    bool started = false;    // guarded by mu
    bool abandoned = false;  // guarded by mu
  };

  void readNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) {
        end(ec);
        return;
      }
      std::string message = beast::buffers_to_string(buffer_.data());
      // async_read appends to the buffer, so without this the next message would begin with this
      // one.
      buffer_.consume(buffer_.size());
      if (on_message_) on_message_(std::move(message));
      readNext();
    });
  }

  void end(const beast::error_code& ec) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (on_end_) {
      EndFunc f = std::move(on_end_);
      on_end_ = nullptr;
      f(ec == websocket::error::closed ? Error::New("websocket: close received") : fromCode(ec));
    }
  }

  void writeNext() {
    // Answers and drops the jobs whose callers gave up, and stops at the first live one. Marking
    // it started under its lock means Write can no longer abandon it.
    while (!writes_.empty()) {
      std::shared_ptr<writeJob> job = writes_.front();
      {
        std::lock_guard lock(job->mu);
        if (!job->abandoned) {
          job->started = true;
          break;
        }
      }
      writes_.pop_front();
      job->result.set_value(Error::New("i/o timeout"));
    }
    if (writes_.empty()) return;
    std::shared_ptr<writeJob> job = writes_.front();
    ws_.text(true);
    // The buffer only points into job->text, so the handler's copy of the pointer keeps the text
    // alive until the write ends.
    ws_.async_write(net::buffer(job->text), [this, job](beast::error_code ec, size_t) {
      writes_.pop_front();
      job->result.set_value(ec ? fromCode(ec) : Error());
      if (!writes_.empty()) writeNext();
    });
  }

  // Declared before the guard and the stream that use it, so it is destroyed after them.
  net::io_context ioc_;
  // Keeps the I/O thread running until the socket is destroyed, so a write
  // posted after the reading ended still gets its answer.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::thread thread_;
  MessageFunc on_message_;                        // used on the I/O thread only
  EndFunc on_end_;                                // used on the I/O thread only
  std::deque<std::shared_ptr<writeJob>> writes_;  // used on the I/O thread only
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, std::string_view raw, const DialOptions& options) {
  TW_ASSIGN_OR_RETURN(url::URL u, url::Parse(raw));
  if (u.scheme != "ws") return Errorf("unsupported WebSocket scheme %q", u.scheme);
  if (u.Hostname().empty()) return Error::New("missing host");
  auto socket = std::make_unique<beastSocket>();
  TW_TRY(socket->Open(ctx, u, options));
  return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace tw::browser::cdp

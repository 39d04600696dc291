#include "provider/send.h"

#include <atomic>
#include <cerrno>
#include <optional>

#include "base/clock.h"
#include "base/json_pieces.h"
#include "base/strings.h"
#include "base/url.h"
#include "provider/errors.h"
#include "provider/request_context.h"
#include "provider/stream_interrupt.h"

namespace tw::provider {

// Grants the sending code access to ModelResponse's members.
class ResponseAccess {
 public:
  static void Init(ModelResponse& m, netclient::Response resp, std::shared_ptr<RequestObservationState> obs,
                   std::function<void()> release) {
    m.response_ = std::move(resp);
    m.observation_ = std::move(obs);
    m.release_ = std::move(release);
  }
  static const std::function<void()>& Release(const ModelResponse& m) { return m.release_; }
};

namespace {

constexpr size_t kErrorBodyLimit = 4096;
constexpr Duration kErrorBodyTimeout = std::chrono::seconds(10);

// What the HTTP client's hooks learn about one attempt. Set on the client's
// network thread, read after the attempt.
struct ConnectionProbe {
  std::atomic<bool> idle_reuse{false};  // the latest connection came from the idle pool
  std::atomic<bool> responded{false};   // a response byte arrived
  std::atomic<int> heads{0};            // request heads written (the client may resend by itself)
  std::atomic<bool> answered{false};    // a response byte arrived since the latest head
  std::atomic<bool> resent{false};      // the client resent a head that got no answer
};

// A failure of one attempt, or its response.
struct Attempt {
  std::optional<ModelResponse> response;
  Error err;
  bool build_failed = false;
  bool stale_idle = false;  // failed on a pooled connection that had died while idle
  bool resent = false;      // the client already resent the request on its own
  std::string request_path;
};

// A broken pooled connection shows as one of these before any response byte.
bool StaleConnectionFailure(const Error& err) {
  if (Is(err, netclient::kErrEOF) || Is(err, netclient::kErrUnexpectedEOF)) return true;
  int code = ErrnoOf(err);
  return code == ECONNRESET || code == ECONNABORTED || code == EPIPE;
}

std::shared_ptr<const netclient::ClientTrace> MakeTrace(const Context& ctx, std::shared_ptr<ConnectionProbe> probe,
                                                        std::shared_ptr<RequestObservationState> obs) {
  auto trace = std::make_shared<netclient::ClientTrace>();
  trace->got_conn = [probe, obs](const netclient::ConnInfo& info) {
    probe->idle_reuse = info.reused;
    if (obs) obs->ConnectionAcquired(info.reused, info.remote_address, info.alpn == "h2");
  };
  trace->got_first_response_byte = [probe] {
    probe->responded = true;
    probe->answered = true;
  };
  // A head written after one that got no answer is the request resent by
  // the client itself on a fresh connection: an attempt of its own. A head
  // after an answered one is a followed redirect, part of the same attempt.
  trace->wrote_headers = [probe, ctx] {
    const bool answered = probe->answered.exchange(false);
    if (probe->heads.fetch_add(1) >= 1 && !answered) {
      probe->resent = true;
      recordRequestAttempt(ctx);
    }
  };
  if (obs) {
    trace->dns_start = [obs] { obs->DNSStarted(); };
    trace->connect_start = [obs](std::string_view network, std::string_view address) {
      obs->ConnectStarted(network, address);
    };
    trace->tls_handshake_start = [obs] { obs->TLSStarted(); };
    trace->tls_handshake_done = [obs](std::string_view alpn) { obs->TLSComplete(alpn, Error()); };
    trace->wrote_request = [obs] { obs->RequestWritten(Error()); };
  }
  return trace;
}

Attempt OneAttempt(const Context& ctx, const netclient::Client& client, const RequestBuilder& build, bool fresh) {
  Attempt a;
  std::shared_ptr<RequestObservationState> obs = ObserveRequest(ctx);
  auto probe = std::make_shared<ConnectionProbe>();
  // The attempt's own context: its end aborts the transfer, which is how a
  // stalled error body is cut off and how a closed response lets go.
  auto [actx, release] = WithCancel(ctx);

  Result<netclient::Request> built = build(actx);
  if (!built.ok()) {
    if (obs) obs->Finish(built.error(), kPhaseBuildError);
    release();
    a.err = built.error();
    a.build_failed = true;
    return a;
  }
  netclient::Request req = std::move(built).value();
  if (fresh) req.fresh_connection = true;
  if (Result<url::URL> u = url::Parse(req.url); u.ok()) a.request_path = u->EscapedPath();
  if (obs) {
    Result<url::URL> u = url::Parse(req.url);
    obs->Request(ToUpperASCII(req.method.empty() ? "GET" : req.method), u.ok() ? u->host : std::string(),
                 a.request_path, static_cast<int64_t>(req.BodySize()));
  }
  req.trace = MakeTrace(ctx, probe, obs);

  recordRequestAttempt(ctx);
  Result<netclient::Response> resp = client.Do(actx, std::move(req));
  if (!resp.ok()) {
    if (obs) obs->Finish(resp.error(), kPhaseRequestError);
    release();
    a.err = resp.error();
    a.resent = probe->resent.load();
    a.stale_idle =
        !ctx.Done() && probe->idle_reuse.load() && !probe->responded.load() && StaleConnectionFailure(resp.error());
    return a;
  }
  if (obs) obs->Response(resp->status, resp->proto == "HTTP/2" ? std::string("HTTP/2.0") : resp->proto);
  a.response.emplace();
  ResponseAccess::Init(*a.response, std::move(resp).value(), obs, release);
  return a;
}

// The start of an error body: at most kErrorBodyLimit bytes, then the rest
// drained so that the connection can go back to the pool, all within
// kErrorBodyTimeout. Read failures are ignored.
std::string ReadErrorBody(ModelResponse& resp, const std::function<void()>& cut_off) {
  std::shared_ptr<TimerHandle> timer = RealClock().AfterFunc(kErrorBodyTimeout, cut_off);
  std::string body;
  char buf[4096];
  while (body.size() < kErrorBodyLimit) {
    Result<size_t> got = resp.Read(buf, std::min(sizeof buf, kErrorBodyLimit - body.size()));
    if (!got.ok() || *got == 0) break;
    body.append(buf, *got);
  }
  for (;;) {
    Result<size_t> got = resp.Read(buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
  }
  timer->Stop();
  resp.Close();
  return body;
}

}  // namespace

ModelResponse& ModelResponse::operator=(ModelResponse&& other) noexcept {
  if (this != &other) {
    Close();
    response_ = std::move(other.response_);
    observation_ = std::move(other.observation_);
    release_ = std::move(other.release_);
    ended_ = other.ended_;
    failure_ = std::move(other.failure_);
  }
  return *this;
}

ModelResponse::~ModelResponse() {
  Close();
}

Result<size_t> ModelResponse::Read(char* buf, size_t n) {
  if (failure_) return failure_;
  if (ended_) return size_t{0};
  Result<size_t> got = response_.Read(buf, n);
  if (!got.ok()) {
    ended_ = true;
    failure_ = got.error();
    if (observation_) observation_->BodyEnded(failure_);
    return failure_;
  }
  if (*got == 0) {
    ended_ = true;
    if (observation_) observation_->BodyEnded(Error());
    return size_t{0};
  }
  if (observation_) observation_->BodyRead(*got);
  return got;
}

Result<std::string> ModelResponse::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    TW_ASSIGN_OR_RETURN(size_t got, Read(buf, std::min(sizeof buf, limit - out.size())));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

void ModelResponse::Close() {
  if (!release_) return;
  response_.Close();
  if (observation_ && !ended_) observation_->BodyClosed(Error());
  ended_ = true;
  auto release = std::move(release_);
  release_ = nullptr;
  release();
}

ChunkStream StreamResponse(const Context& ctx, size_t capacity, ModelResponse response, ResponseProducer producer) {
  // The release of the response's attempt context is safe from any thread;
  // the response itself stays with the producer.
  std::function<void()> abort = ResponseAccess::Release(response);
  auto body = std::make_shared<ModelResponse>(std::move(response));
  return ChunkStream::Produce(
      ctx, capacity,
      [body, producer = std::move(producer)](const Context& c, ChunkWriter& w) -> Error {
        Error err = StreamFailure(producer(c, *body, w));
        body->Close();
        return err;
      },
      std::move(abort));
}

RequestBody MakeRequestBody(json::PiecedText text, std::shared_ptr<const void> keep) {
  RequestBody body;
  // Without pieces the text goes in one piece, as it always has: the head
  // and a short body leave in one write.
  if (text.pieces().empty()) {
    body.whole = std::make_shared<const std::string>(text.Join());
  } else {
    body.pieced = netclient::PiecedBody(std::move(text), std::move(keep));
  }
  return body;
}

Result<ModelResponse> SendWithRetry(const Context& ctx, const netclient::Client& client, const RequestBuilder& build,
                                    const SendIdentity& identity) {
  Attempt a = OneAttempt(ctx, client, build, /*fresh=*/false);
  // One more attempt, on a fresh connection, only after a pooled connection
  // turned out dead and the client did not already resend by itself. The
  // pool's other idle connections went quiet as long and are likely dead too.
  if (a.err && a.stale_idle && !a.resent) {
    client.CloseIdleConnections();
    a = OneAttempt(ctx, client, build, /*fresh=*/true);
  }
  if (a.err) {
    RequestFailure failure;
    failure.identity = RequestIdentity{identity.provider, identity.display_name, identity.protocol};
    failure.operation = a.build_failed ? "build request" : "request failed";
    failure.err = a.err;
    return failure.ToError();
  }
  ModelResponse resp = std::move(*a.response);
  if (resp.status() == 200) return resp;
  std::function<void()> cut_off = ResponseAccess::Release(resp);
  int status = resp.status();
  ResponseHeaders headers = resp.header().Entries();
  std::string body = ReadErrorBody(resp, cut_off);
  return ResponseError(identity, status, headers, body, a.request_path, RealClock().Now());
}

Result<netclient::Client> AdapterHTTPClient(const std::shared_ptr<netclient::Client>& configured,
                                            const netclient::ProxySpec& proxy) {
  if (configured) return *configured;
  netclient::TransportOptions options;
  options.dial_timeout = std::chrono::seconds(30);
  options.keep_alive = std::chrono::seconds(30);
  options.tls_handshake_timeout = std::chrono::seconds(15);
  options.response_header_timeout = std::chrono::seconds(300);
  return netclient::NewHTTPClient(options, proxy);
}

}  // namespace tw::provider

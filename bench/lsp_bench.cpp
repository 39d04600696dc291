// Language-server plumbing: framing and decoding of 1 MB messages (a whole
// file sent as a change, a large result read back), and the text of a
// references result of 1,000 entries in a 10,000-line file. Then a server
// (the scripted one of testing/lsp) as the runtime starts it, as a plain
// child and inside the command sandbox (bubblewrap, the workspace and a
// temporary directory writable, no network): one hover of a running server,
// and a start (spawn, handshake, first hover, shutdown). Aims: a confined
// request within 2 ms of the plain one; a confined start at most 50 ms more.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "base/json.h"
#include "lsp/conn.h"
#include "lsp/manager.h"
#include "lsp/positions.h"
#include "sandbox/wrap.h"

namespace {

using namespace tw;

std::string sourceText(size_t bytes) {
  std::string line = "    result = compute(value, \"text\", 42)  # a comment\n";
  std::string out;
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

void BM_EncodeChangeFrame(benchmark::State& state) {
  const std::string text = sourceText(1 << 20);
  for (auto _ : state) {
    json::Writer w;
    w.Reserve(text.size() + 128);
    w.BeginObject();
    w.Key("contentChanges").BeginArray().BeginObject().Key("text").String(text).EndObject().EndArray();
    w.Key("textDocument").BeginObject().Key("uri").String("file:///w/a.go").Key("version").Int(2).EndObject();
    w.EndObject();
    lsp::OutMsg m;
    m.method = "textDocument/didChange";
    m.params = json::RawMessage(w.Take());
    std::string frame = lsp::EncodeFrame(*lsp::EncodeMessage(m));
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EncodeChangeFrame);

class textReader : public lsp::ByteReader {
 public:
  explicit textReader(const std::string& text) : text_(text) {}
  tw::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, text_.size() - at_);
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

void BM_DecodeResultFrame(benchmark::State& state) {
  const std::string body = R"({"jsonrpc":"2.0","id":7,"result":)" + json::Quote(sourceText(1 << 20)) + "}";
  const std::string frame = lsp::EncodeFrame(body);
  for (auto _ : state) {
    textReader src(frame);
    lsp::BufferedReader r(src);
    tw::Result<std::string> got = lsp::ReadFrame(r);
    tw::Result<lsp::InMsg> m = lsp::DecodeMessage(*got);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeResultFrame);

void BM_FormatThousandReferences(benchmark::State& state) {
  char dir[] = "/tmp/tw-lsp-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = std::string(dir) + "/big.go";
  {
    std::ofstream f(path);
    for (int i = 0; i < 10000; ++i) f << "    call(value" << i << ", other)\n";
  }
  std::vector<lsp::Location> locs(1000);
  for (size_t i = 0; i < locs.size(); ++i) {
    locs[i].uri = lsp::PathToURI(path);
    locs[i].range.start.line = static_cast<int64_t>(i * 10);
  }
  for (auto _ : state) {
    std::string text = lsp::FormatLocations(dir, "reference", locs);
    benchmark::DoNotOptimize(text);
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_FormatThousandReferences)->Unit(benchmark::kMillisecond);

// A workspace with one Python file, removed at the end.
struct benchWorkspace {
  std::string dir;
  std::string tmp;
  benchWorkspace() {
    char d[] = "/tmp/tw-lsp-bench-XXXXXX";
    char t[] = "/tmp/tw-lsp-bench-tmp-XXXXXX";
    if (::mkdtemp(d) != nullptr) dir = d;
    if (::mkdtemp(t) != nullptr) tmp = t;
    std::ofstream(dir + "/a.py") << "value = 1\nprint(value)\n";
  }
  ~benchWorkspace() {
    ::unlink((dir + "/a.py").c_str());
    ::rmdir(dir.c_str());
    ::rmdir(tmp.c_str());
  }
};

lsp::SpecTable fakeSpecs() {
  lsp::ServerSpec s;
  s.command = TW_LSP_FAKE_SERVER;
  s.language_id = "python";
  s.extensions = {".py"};
  return {{"python", s}};
}

// The manager's options: the plain launch, or the sandbox in front as the
// runtime puts it.
lsp::ManagerOptions launchOptions(bool confined, const benchWorkspace& ws) {
  lsp::ManagerOptions o;
  if (!confined) return o;
  sandbox::Confinement c;
  c.mode = "enforce";
  c.write_roots = {ws.dir};
  c.minimal_writes = true;
  o.launch = [c, tmp = ws.tmp](const std::string&, const std::string& program,
                               const lsp::ServerSpec& s) -> tw::Result<lsp::Launch> {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    sandbox::PreparedLaunch p = sandbox::PrepareArgs(argv, tmp, c);
    if (!p.sandboxed) return tw::Error::New(sandbox::UnavailableMessage());
    lsp::Launch l;
    l.argv = std::move(p.args);
    l.env = std::move(p.env);
    l.inherit_fd = std::move(p.inherit_fd);
    l.confined = true;
    return l;
  };
  return o;
}

bool sandboxUsable(benchmark::State& state) {
  if (state.range(0) == 0 || sandbox::Available()) return true;
  state.SkipWithError("the sandbox is not usable on this host");
  return false;
}

void BM_ServerHover(benchmark::State& state) {
  if (!sandboxUsable(state)) return;
  benchWorkspace ws;
  auto m = lsp::Manager::New(ws.dir, fakeSpecs(), launchOptions(state.range(0) != 0, ws));
  if (!m->Hover(Background(), "a.py", 2, "value").ok()) {
    state.SkipWithError("the server did not start");
    return;
  }
  for (auto _ : state) {
    tw::Result<std::string> r = m->Hover(Background(), "a.py", 2, "value");
    benchmark::DoNotOptimize(r);
  }
  m->Close();
}
BENCHMARK(BM_ServerHover)->ArgName("confined")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ServerStart(benchmark::State& state) {
  if (!sandboxUsable(state)) return;
  benchWorkspace ws;
  for (auto _ : state) {
    auto m = lsp::Manager::New(ws.dir, fakeSpecs(), launchOptions(state.range(0) != 0, ws));
    tw::Result<std::string> r = m->Hover(Background(), "a.py", 2, "value");
    if (!r.ok()) {
      state.SkipWithError("the server did not start");
      return;
    }
    m->Close();
  }
}
BENCHMARK(BM_ServerStart)->ArgName("confined")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

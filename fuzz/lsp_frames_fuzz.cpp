// The frame reader under a language server connection: whatever the sizes
// of the reads, it yields the same bodies and ends with the same error; a
// body either decodes into a message or is refused, a decoded id being the
// integer the body's number is however it is spelled; a body we frame reads
// back unchanged.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "fuzz.h"
#include "lsp/conn.h"

namespace tw::fuzz {
namespace {

class chunkReader : public lsp::ByteReader {
 public:
  chunkReader(std::string_view text, Rng* rng) : text_(text), rng_(rng) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, text_.size() - at_);
    if (rng_ != nullptr) k = std::min(k, 1 + rng_->Below(rng_->Next() & 1 ? 5 : 9000));
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string_view text_;
  Rng* rng_;
  size_t at_ = 0;
};

std::vector<std::string> readAll(std::string_view text, Rng* rng, std::string& end) {
  chunkReader src(text, rng);
  lsp::BufferedReader r(src, rng ? 16 : 4096);
  std::vector<std::string> bodies;
  for (;;) {
    Result<std::string> body = lsp::ReadFrame(r);
    if (!body.ok()) {
      end = body.error().Message();
      return bodies;
    }
    bodies.push_back(std::move(*body));
  }
}

TW_FUZZ_TARGET(lsp_frames) {
  const std::string_view text = in.Text();
  Rng rng(text);
  std::string end_whole;
  std::string end_cut;
  const std::vector<std::string> whole = readAll(text, nullptr, end_whole);
  const std::vector<std::string> cut = readAll(text, &rng, end_cut);
  TW_FUZZ_CHECK_EQ(whole.size(), cut.size(), "number of frames");
  for (size_t i = 0; i < std::min(whole.size(), cut.size()); ++i) TW_FUZZ_CHECK_EQ(whole[i], cut[i], "frame body");
  TW_FUZZ_CHECK_EQ(end_whole, end_cut, "closing error");
  TW_FUZZ_CHECK(!end_whole.empty(), "a stream that ends without an error");

  for (const std::string& body : whole) {
    TW_FUZZ_CHECK(static_cast<int64_t>(body.size()) <= lsp::kMaxFrameBytes, "body over the cap");
    Result<lsp::InMsg> m = lsp::DecodeMessage(body);
    TW_FUZZ_CHECK(m.ok() || !m.error().Message().empty(), "refusal without a message");
    if (m.ok() && m->id) {
      Result<json::Value> v = json::Value::Parse(body);
      std::optional<json::Value> id = v.ok() && v->IsObject() ? v->Find("id") : std::nullopt;
      Result<double> d = id ? id->AsDouble() : Result<double>(Error::New("no id"));
      if (d.ok() && std::fabs(*d) < 9007199254740992.0) {
        TW_FUZZ_CHECK(static_cast<double>(*m->id) == *d, "the id " + Show(id->Raw()) + " read as another number");
      }
    }
    std::string end;
    const std::vector<std::string> again = readAll(lsp::EncodeFrame(body), nullptr, end);
    TW_FUZZ_CHECK(again.size() == 1 && again[0] == body, "framed body reads back");
  }
}

}  // namespace
}  // namespace tw::fuzz

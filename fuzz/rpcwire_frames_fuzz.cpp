// The frame reader of a JSON-RPC line connection: whatever the sizes of the
// reads, the line reader returns exactly the lines of the stream (each with
// its line feed, the unterminated rest at the end), and stops with the size
// error at the first line over the limit, counted with its line feed. Each
// line then decodes as a frame, as valid JSON that is no frame, or as no
// JSON; the id chosen for an error answer is always a valid identifier; and
// the answers and requests the connection would write for a decoded frame
// decode back as frames of the strict shape with the same id and method.

#include <algorithm>
#include <cstring>

#include "fuzz.h"
#include "rpcwire/frame.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(rpcwire_frames) {
  const std::string_view body = in.Text();
  Rng rng(body);
  const int64_t limit = rng.Next() & 1 ? 0 : static_cast<int64_t>(1 + rng.Below(256));

  // The lines as a plain split sees them, up to the first one over the limit.
  std::vector<std::string_view> want;
  bool too_large = false;
  for (size_t at = 0; at < body.size();) {
    const size_t nl = body.find('\n', at);
    const size_t stop = nl == std::string_view::npos ? body.size() : nl + 1;
    const std::string_view line = body.substr(at, stop - at);
    if (nl != std::string_view::npos && limit > 0 && line.size() > static_cast<size_t>(limit)) {
      too_large = true;
      break;
    }
    want.push_back(line);
    at = stop;
  }

  rpcwire::LineReader reader(limit);
  std::vector<std::string> got;
  bool stopped = false;
  size_t at = 0;
  for (;;) {
    std::string_view line;
    Error err;
    const rpcwire::LineReader::Status st = reader.Next(&line, &err);
    if (st == rpcwire::LineReader::Status::kLine) {
      got.emplace_back(line);
      continue;
    }
    if (st == rpcwire::LineReader::Status::kTooLarge) {
      TW_FUZZ_CHECK(err.Message().find("rpcwire: inbound frame is ") == 0, "size error text");
      stopped = true;
      break;
    }
    if (at == body.size()) break;
    char* space = reader.Space();
    const size_t n = std::min({body.size() - at, reader.SpaceSize(), 1 + rng.Below(rng.Next() & 1 ? 8 : 70000)});
    std::memcpy(space, body.data() + at, n);
    reader.Commit(n);
    at += n;
  }
  if (!stopped) {
    const std::string_view rest = reader.Rest();
    if (!rest.empty()) got.emplace_back(rest);
  }
  if (too_large) {
    // An unterminated line over the limit may stop the reader early too,
    // once a whole buffer of it was seen.
    TW_FUZZ_CHECK(stopped, "a line over the limit was accepted");
    TW_FUZZ_CHECK(got.size() <= want.size(), "more lines than the stream holds");
  } else if (!stopped) {
    TW_FUZZ_CHECK_EQ(got.size(), want.size(), "number of lines");
  }
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) TW_FUZZ_CHECK_EQ(got[i], want[i], "line text");

  for (const std::string& raw : got) {
    const std::string_view line = rpcwire::TrimLine(raw);
    rpcwire::Frame f;
    if (rpcwire::DecodeFrame(line, &f) != rpcwire::DecodeStatus::kOK) continue;
    const std::string id(rpcwire::ResponseIDForError(f.id));
    TW_FUZZ_CHECK(rpcwire::ValidID(id), "an answer's id is not a valid identifier");
    const bool shaped = rpcwire::ShapeOK(f);
    if (shaped && f.has_id) TW_FUZZ_CHECK_EQ(id, std::string(rpcwire::TrimLine(f.id)), "the frame's own id");

    const std::string answer = rpcwire::EncodeError(id, -32600, f.method, f.has_params ? f.params : "");
    rpcwire::Frame back;
    TW_FUZZ_CHECK(rpcwire::DecodeFrame(rpcwire::TrimLine(answer), &back) == rpcwire::DecodeStatus::kOK,
                  "an error answer does not decode");
    TW_FUZZ_CHECK(rpcwire::ShapeOK(back), "an error answer breaks the shape rules");
    TW_FUZZ_CHECK_EQ(std::string(back.id), id, "an error answer's id");
    TW_FUZZ_CHECK(back.error && back.error->message == f.method, "an error answer's message");

    if (!f.method.empty()) {
      const std::string request = rpcwire::EncodeRequest(7, f.method, shaped && f.has_params ? f.params : "");
      TW_FUZZ_CHECK(request.back() == '\n' && request.find('\n') == request.size() - 1, "a request is not one line");
      TW_FUZZ_CHECK(rpcwire::DecodeFrame(rpcwire::TrimLine(request), &back) == rpcwire::DecodeStatus::kOK,
                    "a request does not decode");
      TW_FUZZ_CHECK_EQ(back.method, f.method, "a request's method");
      TW_FUZZ_CHECK(rpcwire::ResponseID(back.id) == std::optional<int64_t>(7), "a request's id");
    }
  }
}

}  // namespace
}  // namespace tw::fuzz

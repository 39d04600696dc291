#include "agent/tool_result_output.h"

#include <algorithm>

#include "agent/tool_output_truncation.h"
#include "secrets/redact.h"
#include "secrets/stream.h"

namespace tw::agent {

namespace {

// Small enough for a piece, masked, to still be in cache when it is hashed.
constexpr size_t kToolOutputMaskPiece = 64 * 1024;

}  // namespace

struct toolOutputMasker::State {
  secrets::Mask mask;
  toolResultHasher hasher;
  std::string text;
  // Only with a mask: without one every byte is kept as it comes.
  std::unique_ptr<secrets::Stream> stream;

  State(secrets::Mask m, std::string_view call_id) : mask(std::move(m)), hasher(call_id) { restart(); }

  // A new stream: nothing held, no byte before the next piece.
  void restart() {
    if (mask) stream = std::make_unique<secrets::Stream>([this](std::string_view masked) { return keep(masked); });
  }

  Error keep(std::string_view masked) {
    text.append(masked);
    hasher.Update(masked);
    return Error();
  }
};

toolOutputMasker::toolOutputMasker(secrets::Mask mask, std::string_view call_id)
    : s_(std::make_unique<State>(std::move(mask), call_id)) {}

toolOutputMasker::~toolOutputMasker() = default;

void toolOutputMasker::Reserve(size_t bytes) {
  s_->text.reserve(s_->text.size() + bytes);
}

void toolOutputMasker::Write(std::string_view piece) {
  if (piece.empty()) return;
  if (!s_->stream) {
    (void)s_->keep(piece);
    return;
  }
  // The writer never fails, so neither does the stream.
  (void)s_->stream->WriteWith(s_->mask, piece);
}

maskedToolOutput toolOutputMasker::Finish() {
  if (s_->stream) (void)s_->stream->FlushWith(s_->mask);
  maskedToolOutput out;
  out.text = std::move(s_->text);
  s_->text.clear();
  out.ref = s_->hasher.Ref();
  s_->restart();
  return out;
}

maskedToolOutput maskToolOutput(const secrets::Mask& mask, std::string_view raw, std::string_view call_id) {
  toolOutputMasker m(mask, call_id);
  m.Reserve(raw.size());
  for (size_t at = 0; at < raw.size(); at += kToolOutputMaskPiece)
    m.Write(raw.substr(at, std::min(kToolOutputMaskPiece, raw.size() - at)));
  maskedToolOutput out = m.Finish();
  // Credentials that nobody registered go too when their shape shows them;
  // registered ones are placeholders by now, so they keep their names.
  if (secrets::MayHoldCredentialShape(out.text) && secrets::RedactCredentialShapes(out.text)) {
    out.ref = toolResultRef(call_id, out.text);
  }
  return out;
}

}  // namespace tw::agent

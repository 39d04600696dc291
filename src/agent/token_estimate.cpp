// Prompt-token estimation: a request's text measured as a shape (bytes, CJK
// characters), converted at a quarter token a byte until a provider reports
// the real prompt tokens of a request whose shape is known; then calibrated
// to that provider's tokenizer. A report far below what the shape implies is
// taken as a provider that cut the prompt and is not learned.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "base/shared_text.h"
#include "base/strings.h"
#include "provider/server_search.h"

namespace tw::agent {

namespace {

// Used for a whole request while no calibration applies, and for the CJK bytes that a calibration
// can't account for.
constexpr double kDefaultTokensPerByte = 0.25;
// Both bounds are exclusive: a calibration whose tokens per byte fall on or outside them is
// ignored when estimating.
constexpr double kMinRatio = 0.05;
constexpr double kMaxRatio = 2.0;
// A report must reach both minimums before it can be judged as cut; below either one it is learned
// as it stands.
constexpr int64_t kTruncationMinTokens = 512;
constexpr int64_t kTruncationMinChars = 8192;

// Adds one counted string to the shape.
void addText(requestCalibrationShape& s, std::string_view text) {
  // Despite its name the field counts UTF-8 bytes. A text of two three-byte ideographs adds 6
  // here, 2 to cjkRunes and 6 to cjkBytes.
  s.requestChars += static_cast<int64_t>(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // ASCII holds no CJK and needs no decoding: it is skipped a word at a time.
    uint64_t word;
    // The word is copied with memcpy because the text may start at any alignment. A set high bit
    // in any of the eight bytes means non-ASCII, and the single-byte path below then walks up to
    // that character.
    while (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += sizeof word;
    }
    // The word loop can end exactly at the end of the text, where reading text[i] would be out of
    // range.
    if (i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(text.substr(i));
    if (r.rune != kRuneError && isCJKRune(r.rune)) {
      s.cjkRunes += 1;
      s.cjkBytes += static_cast<int64_t>(r.size);
    }
    // Undecodable bytes count as bytes but not as CJK. Stepping by at least one keeps the loop
    // moving even if the decoder reports size zero.
    i += r.size > 0 ? r.size : 1;
  }
  // A spilled tool output read for this count leaves the resident set again.
  DropSpilledPagesOf(text);
}

}  // namespace

// Covers the unified ideographs with extension A, hiragana and katakana, and the Hangul syllables.
// Characters outside these ranges, such as CJK punctuation, count only as bytes.
bool isCJKRune(char32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x3040 && r <= 0x30FF) ||
         (r >= 0xAC00 && r <= 0xD7AF);
}

namespace {

// Adds what one message contributes to a request. The fixed 4 per message and 8 per tool call
// stand for the structure around the text, so even an empty message counts, while a local-only one
// adds nothing.
void addMessageText(requestCalibrationShape& s, bool replays_reasoning, bool replays_items,
                    const provider::Message& m) {
  if (m.local_only) return;
  s.requestChars += 4;
  addText(s, m.role);
  addText(s, m.content);
  // Reasoning counts for an assistant message with tool calls whatever the policy says; for other
  // messages it counts only when the provider replays it.
  if ((m.role == "assistant" && !m.tool_calls.empty()) || replays_reasoning) addText(s, m.reasoning_content);
  addText(s, m.name);
  addText(s, m.tool_call_id);
  for (const provider::ToolCall& c : m.tool_calls) {
    s.requestChars += 8;
    addText(s, c.id);
    addText(s, c.name);
    addText(s, c.arguments);
  }
  if (replays_items) {
    for (const json::RawMessage& item : m.responses_items) addText(s, item.str());
  }
  for (const provider::ServerSearchCall& call : m.server_search) {
    provider::WalkServerSearchEstimate([&](std::string_view text) { addText(s, text); }, call);
  }
}

void addToolsText(requestCalibrationShape& s, const std::vector<provider::ToolSchema>& tools) {
  for (const provider::ToolSchema& t : tools) {
    s.requestChars += 8;
    addText(s, t.name);
    addText(s, t.description);
    addText(s, t.parameters.str());
  }
}

}  // namespace

requestCalibrationShape requestCalibrationTextShape(bool replays_reasoning, bool replays_items,
                                                    const provider::MessageList& messages,
                                                    const std::vector<provider::ToolSchema>& tools) {
  requestCalibrationShape s;
  for (const provider::Message& m : messages) addMessageText(s, replays_reasoning, replays_items, m);
  addToolsText(s, tools);
  return s;
}

// Adds compactChars to the text shape. That second measure comes from msgChars and covers the
// messages only, not the tool schemas.
requestCalibrationShape requestCalibrationShapeWithPolicy(bool replays_reasoning, bool replays_items,
                                                          const provider::MessageList& messages,
                                                          const std::vector<provider::ToolSchema>& tools) {
  requestCalibrationShape s = requestCalibrationTextShape(replays_reasoning, replays_items, messages, tools);
  for (const provider::Message& m : messages) s.compactChars += msgChars(m);
  return s;
}

// The shape of one message without any tools. Shapes are plain sums, so adding these to the tools'
// shape gives the same totals as measuring the request whole; rememberedRequestShape relies on
// that.
requestCalibrationShape messageCalibrationShape(bool replays_reasoning, bool replays_items,
                                                const provider::Message& m) {
  requestCalibrationShape s;
  addMessageText(s, replays_reasoning, replays_items, m);
  s.compactChars += msgChars(m);
  return s;
}

// Measures a request while reusing the shapes of messages that stand at the same position as last
// time. An append costs only the new messages; an insertion at the front shifts every position and
// so measures the list again. Tools are counted anew on each call.
requestCalibrationShape rememberedRequestShape(requestShapeMemo& memo, bool replays_reasoning, bool replays_items,
                                               const provider::MessageList& messages,
                                               const std::vector<provider::ToolSchema>& tools) {
  requestCalibrationShape s;
  addToolsText(s, tools);
  // The memo's lists are taken out while the messages are measured and put
  // back after (another request measured meanwhile reads every message).
  std::vector<provider::MessageRef> old_refs;
  std::vector<requestCalibrationShape> old_shapes;
  bool same_policy = false;
  {
    std::lock_guard l(memo.mu);
    same_policy = memo.request_reasoning == replays_reasoning && memo.request_items == replays_items;
    old_refs = std::move(memo.request_refs);
    old_shapes = std::move(memo.request_shapes);
    memo.request_refs.clear();
    memo.request_shapes.clear();
  }
  std::vector<provider::MessageRef> refs = messages.refs();
  std::vector<requestCalibrationShape> shapes;
  shapes.reserve(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    // Compares references, not text, so a replaced message is measured again. A changed replay
    // policy rules out all reuse, because the policy decides which fields count.
    if (same_policy && i < old_refs.size() && old_refs[i] == refs[i]) {
      shapes.push_back(old_shapes[i]);
    } else {
      shapes.push_back(messageCalibrationShape(replays_reasoning, replays_items, *refs[i]));
    }
    s += shapes.back();
  }
  std::lock_guard l(memo.mu);
  memo.request_reasoning = replays_reasoning;
  memo.request_items = replays_items;
  memo.request_refs = std::move(refs);
  memo.request_shapes = std::move(shapes);
  return s;
}

// Scales the calibrated tokens-per-byte ratio to a new shape, and gives nothing when there is no
// usable calibration. CJK text beyond the calibration's own share is priced at the default rate
// instead of the learned one.
std::optional<int64_t> calibratedPromptTokensWith(const promptTokenCalibration* cal,
                                                  const requestCalibrationShape& shape) {
  if (cal == nullptr || cal->requestChars <= 0 || shape.requestChars <= 0) return std::nullopt;
  double ratio = static_cast<double>(cal->promptTokens) / static_cast<double>(cal->requestChars);
  if (!(ratio > kMinRatio && ratio < kMaxRatio)) return std::nullopt;
  // The cross products compare CJK density without dividing. Example: a calibration of 2000 tokens
  // for 4000 bytes without CJK has ratio 0.5. A shape of 6000 bytes with 300 CJK characters in 900
  // bytes has an excess of 900, so the result is 0.5 * 5100 + 0.25 * 900 = 2550 + 225 = 2775.
  int64_t excess = 0;
  // Both products stay far below 2^63 for any request that fits in memory.
  if (cal->cjkRunes * shape.requestChars < shape.cjkRunes * cal->requestChars) {
    int64_t explained = cal->cjkBytes * shape.requestChars / cal->requestChars;
    explained = std::min(explained, shape.cjkBytes);
    excess = shape.cjkBytes - explained;
  }
  double base = std::ceil(ratio * static_cast<double>(shape.requestChars - excess));
  double extra = std::ceil(kDefaultTokensPerByte * static_cast<double>(excess));
  return static_cast<int64_t>(base) + static_cast<int64_t>(extra);
}

// Falls back to a quarter token a byte, rounded down: 4000 bytes give 1000 tokens, 3 bytes give 0.
int64_t estimatedShapeTokensWith(const promptTokenCalibration* cal, const requestCalibrationShape& shape) {
  if (shape.requestChars < 1) return 0;
  if (std::optional<int64_t> n = calibratedPromptTokensWith(cal, shape)) return *n;
  return static_cast<int64_t>(static_cast<double>(shape.requestChars) * kDefaultTokensPerByte);
}

// Returns the reported tokens as a ceiling when the prompt looks cut, else 0. With a known ratio
// of 0.25, a report of 1000 tokens for 10000 bytes gives 0.1, under half of it, so 1000 is
// returned; 1500 tokens give 0.15 and return 0.
int64_t promptTruncationCeiling(const promptTokenCalibration* cal, int64_t prompt_tokens,
                                const requestCalibrationShape& shape) {
  if (prompt_tokens < kTruncationMinTokens || shape.requestChars < kTruncationMinChars) return 0;
  double observed = static_cast<double>(prompt_tokens) / static_cast<double>(shape.requestChars);
  if (cal != nullptr && cal->promptTokens > 0 && cal->requestChars > 0) {
    double known = static_cast<double>(cal->promptTokens) / static_cast<double>(cal->requestChars);
    if (known > kMinRatio) return observed < known / 2 ? prompt_tokens : 0;
  }
  // Without a usable earlier ratio only an implausibly low one counts: 1500 tokens for 40000 bytes
  // is 0.0375, below the minimum.
  return observed < kMinRatio ? prompt_tokens : 0;
}

// ---------------------------------------------------------------------------
// The agent's estimate.

requestCalibrationShape Agent::requestCalibrationShapeOf(const provider::Request& req) const {
  provider::SharedWindowInputPolicy p = sharedWindowInputPolicyOf(impl_->prov.get());
  return requestCalibrationShapeWithPolicy(p.replays_ordinary_reasoning, p.replays_responses_items, req.messages,
                                           req.tools);
}

int64_t Agent::estimatedShapeTokens(const requestCalibrationShape& shape) const {
  // The loaded pointer keeps this calibration alive for the whole calculation, even if another one
  // is stored meanwhile.
  std::shared_ptr<const promptTokenCalibration> cal = impl_->budget.output.promptCalibration.load();
  return estimatedShapeTokensWith(cal.get(), shape);
}

int64_t Agent::estimatedRequestTokens(const provider::Request& req) const {
  return estimatedShapeTokens(requestCalibrationShapeOf(req));
}

// The temporary request carries no tools, so their schemas are not part of this estimate.
int64_t Agent::estimatedPromptTokens(const std::vector<provider::Message>& messages) const {
  provider::Request req;
  req.messages = provider::MessageList(messages);
  return estimatedRequestTokens(req);
}

std::optional<int64_t> Agent::calibratedPromptTokens(const requestCalibrationShape& shape) const {
  std::shared_ptr<const promptTokenCalibration> cal = impl_->budget.output.promptCalibration.load();
  return calibratedPromptTokensWith(cal.get(), shape);
}

// Replaces the calibration with the latest accepted report; nothing is averaged. A report judged
// as cut goes to notePromptTruncation and leaves the calibration as it was. Values of zero or less
// are ignored.
void Agent::setPromptTokenCalibration(int64_t prompt_tokens, const requestCalibrationShape& shape) {
  if (prompt_tokens <= 0 || shape.requestChars <= 0) return;
  outputBudgetState& st = impl_->budget.output;
  std::shared_ptr<const promptTokenCalibration> cal = st.promptCalibration.load();
  if (int64_t ceiling = promptTruncationCeiling(cal.get(), prompt_tokens, shape); ceiling > 0) {
    notePromptTruncation(ceiling);
    return;
  }
  // Readers may still hold the old calibration, so a new one is filled completely and then stored
  // rather than changing the old in place.
  auto next = std::make_shared<promptTokenCalibration>();
  next->promptTokens = prompt_tokens;
  next->requestChars = shape.requestChars;
  next->compactChars = shape.compactChars;
  next->cjkRunes = shape.cjkRunes;
  next->cjkBytes = shape.cjkBytes;
  st.promptCalibration.store(std::move(next));
}

// Pairs the reported tokens with the stored shape of the active request; without such a shape the
// report is dropped, since there is nothing to relate it to.
void Agent::setPromptTokenCalibrationFromActive(int64_t prompt_tokens) {
  std::shared_ptr<const requestCalibrationShape> shape = impl_->budget.output.activeReqShape.load();
  if (!shape) return;
  setPromptTokenCalibration(prompt_tokens, *shape);
}

// Learns only from real reports, because an estimate would calibrate the estimator to itself. The
// context's prompt count wins over the plain one when it is set.
void Agent::setPromptTokenCalibrationFromUsage(const provider::Usage* usage) {
  if (usage == nullptr || usage->estimated) return;
  int64_t p = usage->context_prompt_tokens > 0 ? usage->context_prompt_tokens : usage->prompt_tokens;
  setPromptTokenCalibrationFromActive(p);
}

}  // namespace tw::agent

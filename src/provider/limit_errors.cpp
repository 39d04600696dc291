/*
 * Turns a vendor's HTTP refusal into a typed limit error carrying the token counts that can be
 * recovered. For context limits the counts come from JSON fields first, then from known wordings
 * in the raw body, then from the same wordings in the decoded error message; Complete fills gaps
 * and drops sets that show no overflow. A fixed phrase is the last resort and yields an error with
 * no counts. Output limits use one wording over the raw body. Zero stands for an unknown count
 * throughout.
 */
#include "provider/limit_errors.h"

#include <re2/re2.h>

#include <charconv>
#include <initializer_list>

#include "base/json.h"
#include "base/strings.h"

namespace tw::provider {
namespace {

// The JSON body shape that vendors use for limit refusals; every key optional.
struct LimitErrorObject {
  std::string message;
  int64_t context_length = 0;
  int64_t max_context_length = 0;
  int64_t requested_tokens = 0;
  int64_t requested = 0;
  int64_t prompt_tokens = 0;
  int64_t input_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t output_tokens = 0;
};
TW_JSON_FIELDS(LimitErrorObject, TW_JSON_FIELD(message, "message"), TW_JSON_FIELD(context_length, "context_length"),
               TW_JSON_FIELD(max_context_length, "max_context_length"),
               TW_JSON_FIELD(requested_tokens, "requested_tokens"), TW_JSON_FIELD(requested, "requested"),
               TW_JSON_FIELD(prompt_tokens, "prompt_tokens"), TW_JSON_FIELD(input_tokens, "input_tokens"),
               TW_JSON_FIELD(completion_tokens, "completion_tokens"), TW_JSON_FIELD(output_tokens, "output_tokens"));

struct LimitUsage {
  int64_t prompt_tokens = 0;
  int64_t input_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t output_tokens = 0;
};
TW_JSON_FIELDS(LimitUsage, TW_JSON_FIELD(prompt_tokens, "prompt_tokens"), TW_JSON_FIELD(input_tokens, "input_tokens"),
               TW_JSON_FIELD(completion_tokens, "completion_tokens"), TW_JSON_FIELD(output_tokens, "output_tokens"));

struct LimitBody {
  LimitErrorObject error;
  int64_t context_length = 0;
  int64_t max_context_length = 0;
  int64_t requested_tokens = 0;
  int64_t prompt_tokens = 0;
  int64_t input_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t output_tokens = 0;
  LimitUsage usage;
};
TW_JSON_FIELDS(LimitBody, TW_JSON_FIELD(error, "error"), TW_JSON_FIELD(context_length, "context_length"),
               TW_JSON_FIELD(max_context_length, "max_context_length"),
               TW_JSON_FIELD(requested_tokens, "requested_tokens"), TW_JSON_FIELD(prompt_tokens, "prompt_tokens"),
               TW_JSON_FIELD(input_tokens, "input_tokens"), TW_JSON_FIELD(completion_tokens, "completion_tokens"),
               TW_JSON_FIELD(output_tokens, "output_tokens"), TW_JSON_FIELD(usage, "usage"));

// The wordings of limit refusals, compiled once.
struct Patterns {
  RE2 a{
      R"((?i)maximum context length is (\d+) tokens?\.?\s*however,\s*you requested (\d+) tokens? \((\d+) in the (?:messages|prompt), (\d+) in the completion\))"};
  RE2 b{R"((?i)prompt is too long:\s*(\d+) tokens? > (\d+) maximum)"};
  RE2 c{R"((?i)\binput length (\d+) exceeds the maximum length (\d+)\b)"};
  RE2 d{R"((?i)input length and [`']?max_tokens[`']? exceed context limit:\s*(\d+)\s*\+\s*(\d+)\s*>\s*(\d+))"};
  RE2 e{
      R"((?i)max_tokens\s*(?:is\s+too\s+large|too\s+large)\s*[:=]?\s*(\d+).*?(?:supports?|maximum|at\s+most)[^\d]*(\d+))"};
};

// Built on first use under the language's thread-safe static initialization and never destroyed,
// so the reference stays valid even during program exit.
const Patterns& GetPatterns() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

// The decimal integer in text after trimming; 0 when it does not parse,
// overflows or is below 1.
int64_t StrictNumber(std::string_view text) {
  std::string_view t = TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first non-digit without reporting an error, so the end check is what
  // refuses a partial number such as "12x".
  if (ec != std::errc() || end != t.data() + t.size() || v < 1) return 0;
  return v;
}

int64_t FirstPositive(std::initializer_list<int64_t> values) {
  for (int64_t v : values) {
    if (v > 0) return v;
  }
  return 0;
}

struct Numbers {
  int64_t window = 0, requested = 0, prompt = 0, completion = 0;
};

// Completes a set of numbers; nothing when it does not describe an overflow.
std::optional<Numbers> Complete(Numbers n) {
  if (n.window <= 0) return std::nullopt;
  // A prompt of 8000 and a completion of 500 give requested 8500, which then exceeds a window of
  // 8192.
  if (n.prompt > 0 && n.completion > 0 && n.requested <= 0) n.requested = n.prompt + n.completion;
  // The missing part is the difference: 210000 requested with a prompt of 190000 leaves 20000. The
  // strict comparison keeps the derived part positive; otherwise it stays unknown.
  if (n.requested > 0 && n.prompt > 0 && n.completion <= 0 && n.prompt < n.requested) {
    n.completion = n.requested - n.prompt;
  }
  if (n.requested > 0 && n.completion > 0 && n.prompt <= 0 && n.completion < n.requested) {
    n.prompt = n.requested - n.completion;
  }
  // With both parts known, their sum must exceed the window and agree with the total: 120000 +
  // 5000 against 130000 is refused. With a part still missing only the total counts, so a prompt
  // of 9000 alone against a window of 8192 is refused too, as requested is 0.
  bool accepted = (n.prompt > 0 && n.completion > 0) ? n.window < n.prompt + n.completion &&
                                                           (n.requested <= 0 || n.requested == n.prompt + n.completion)
                                                     : n.window < n.requested;
  if (!accepted) return std::nullopt;
  if (n.requested <= 0) n.requested = n.prompt + n.completion;
  return n;
}

struct FromJSON {
  bool decoded = false;
  std::string message;
  std::optional<Numbers> numbers;
};

FromJSON NumbersFromJSON(std::string_view body) {
  FromJSON out;
  Result<LimitBody> parsed = json::Unmarshal<LimitBody>(body);
  if (!parsed.ok()) return out;
  const LimitBody& b = *parsed;
  out.decoded = true;
  out.message = b.error.message;
  Numbers n;
  // Each count is chosen separately, the error object before the top level, and usage last where
  // it is read, so one set may mix sources.
  n.window =
      FirstPositive({b.error.context_length, b.error.max_context_length, b.context_length, b.max_context_length});
  n.requested = FirstPositive({b.error.requested_tokens, b.error.requested, b.requested_tokens});
  n.prompt = FirstPositive({b.error.prompt_tokens, b.error.input_tokens, b.prompt_tokens, b.input_tokens,
                            b.usage.prompt_tokens, b.usage.input_tokens});
  n.completion = FirstPositive({b.error.completion_tokens, b.error.output_tokens, b.completion_tokens, b.output_tokens,
                                b.usage.completion_tokens, b.usage.output_tokens});
  out.numbers = Complete(n);
  return out;
}

std::optional<Numbers> NumbersFromText(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  const Patterns& p = GetPatterns();
  std::string g1, g2, g3, g4;
  // This wording and the next return Complete's verdict directly: once one matches, inconsistent
  // numbers end the search instead of trying another pattern. The groups already stand in the
  // order of Numbers.
  if (RE2::PartialMatch(t, p.a, &g1, &g2, &g3, &g4)) {
    return Complete(Numbers{StrictNumber(g1), StrictNumber(g2), StrictNumber(g3), StrictNumber(g4)});
  }
  if (RE2::PartialMatch(t, p.d, &g1, &g2, &g3)) {
    // Here the window comes last and no total is given: "190000 + 20000 > 200000" is passed with
    // requested 0, and Complete sets it to 210000.
    return Complete(Numbers{StrictNumber(g3), 0, StrictNumber(g1), StrictNumber(g2)});
  }
  for (const RE2* re : {&p.b, &p.c}) {
    if (!RE2::PartialMatch(t, *re, &g1, &g2)) continue;
    int64_t requested = StrictNumber(g1), window = StrictNumber(g2);
    // These wordings give one size, stored as both requested and prompt, with completion unknown:
    // "210000 tokens > 200000 maximum" becomes window 200000, requested 210000, prompt 210000.
    // Complete is bypassed, so the overflow test is made here.
    if (requested > 0 && window > 0 && window < requested) return Numbers{window, requested, requested, 0};
  }
  return std::nullopt;
}

bool LimitStatus(int status) {
  return status == 400 || status == 413 || status == 422;
}

}  // namespace

std::string ContextLimitError::Text() const {
  return api_error ? api_error->Text() : std::string("context limit exceeded");
}

// The typed value travels with the wrapped answer as its cause, so a search of the chain can find
// either one.
tw::Error ContextLimitError::ToError() const {
  return tw::Error::Typed(*this, Text(), {api_error ? api_error->ToError() : tw::Error()});
}

std::string OutputLimitError::Text() const {
  return api_error ? api_error->Text() : std::string("output token limit exceeded");
}

tw::Error OutputLimitError::ToError() const {
  return tw::Error::Typed(*this, Text(), {api_error ? api_error->ToError() : tw::Error()});
}

std::optional<ContextLimitError> ParseContextLimitError(const std::optional<APIError>& api) {
  if (!api || !LimitStatus(api->status)) return std::nullopt;
  FromJSON from_json = NumbersFromJSON(api->body);
  std::optional<Numbers> n = from_json.numbers;
  if (!n) n = NumbersFromText(api->body);
  // In a raw JSON body a line break inside the message is a backslash and an n, which \s does not
  // match; the decoded message has the real character.
  if (!n) n = NumbersFromText(from_json.message);
  if (n && n->window > 0 &&
      (n->requested > n->window || (n->prompt > 0 && n->completion > 0 && n->prompt + n->completion > n->window &&
                                    (n->requested <= 0 || n->requested == n->prompt + n->completion)))) {
    return ContextLimitError{api, n->window, n->requested > 0 ? n->requested : n->prompt + n->completion, n->prompt,
                             n->completion};
  }
  // Reached also when numbers were found but rejected, so the phrase outweighs an inconsistent
  // sum. The zeros tell the caller that an overflow was stated but its size is unknown.
  if (Contains(ToLower(from_json.message), "prompt exceeds max length") ||
      Contains(ToLower(api->body), "prompt exceeds max length")) {
    return ContextLimitError{api, 0, 0, 0, 0};
  }
  return std::nullopt;
}

std::optional<OutputLimitError> ParseOutputLimitError(const std::optional<APIError>& api) {
  if (!api || !LimitStatus(api->status)) return std::nullopt;
  std::string_view body = TrimSpace(api->body);
  if (body.empty()) return std::nullopt;
  std::string g1, g2;
  // The first group is the budget asked for, the second the first number after a limit word:
  // "max_tokens is too large: 64000. This model supports at most 32000" gives 64000 and 32000.
  if (!RE2::PartialMatch(body, GetPatterns().e, &g1, &g2)) return std::nullopt;
  int64_t requested = StrictNumber(g1), maximum = StrictNumber(g2);
  if (requested > 0 && maximum > 0 && maximum < requested) return OutputLimitError{api, requested, maximum};
  return std::nullopt;
}

std::optional<ContextLimitError> AsContextLimitError(const tw::Error& err) {
  // Returned as a copy, so the caller holds no pointer into err.
  if (const ContextLimitError* e = As<ContextLimitError>(err)) return *e;
  return std::nullopt;
}

std::optional<OutputLimitError> AsOutputLimitError(const tw::Error& err) {
  if (const OutputLimitError* e = As<OutputLimitError>(err)) return *e;
  return std::nullopt;
}

std::string String(ContextWindowMode mode) {
  switch (mode) {
    case ContextWindowMode::kShared:
      return "shared";
    case ContextWindowMode::kIndependent:
      return "independent";
    default:
      return "unknown";
  }
}

std::string String(OutputLimitMode mode) {
  switch (mode) {
    case OutputLimitMode::kAlways:
      return "always";
    case OutputLimitMode::kRequired:
      return "required";
    case OutputLimitMode::kUnsupported:
      return "unsupported";
    default:
      return "omit_when_safe";
  }
}

}  // namespace tw::provider

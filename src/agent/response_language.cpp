/*
 * Turns a loosely written language preference into "zh", "en" or "auto" and puts tagged
 * instruction blocks in front of text bound for the model. The preference is normalised first; for
 * reasoning, "auto" is then resolved by counting Han characters in what is left of the source text
 * once injected blocks and referenced context are removed. A block is added when a language
 * results and the text does not already lead with a complete block of that name, so wrapping can
 * be repeated. The same preferences can be stored in a Context and read back, one key for each
 * kind.
 */
#include "agent/response_language.h"

#include <array>

#include "agent/user_message_text.h"
#include "base/icu_library.h"
#include "base/strings.h"

namespace tw::agent {

namespace {

// Names that hasLeadingInjectedBlock may step over while it looks for its target. A tag missing
// from this list ends that search, so a new kind of block placed in front of the language blocks
// has to be added here, or the language block behind it would be added a second time.
constexpr std::array<std::string_view, 10> kTransientBlocks = {
    "response-language",    "reasoning-language", "memory-update",    "background-jobs",           "active-goal",
    "autoresearch-runtime", "hook-context",       "capability-route", "interrupted-turn-recovery", "execution-policy"};

// Matched as plain substrings anywhere in the text. They decide the result just for texts with two
// or three Han characters, since four are enough without a cue.
constexpr std::array<std::string_view, 30> kChineseCues = {
    "你好", "请",   "帮我", "帮忙", "看看", "看下", "解释",   "说明", "总结", "分析",
    "修复", "实现", "优化", "排查", "处理", "继续", "为什么", "怎么", "是否", "能否",
    "支持", "设置", "中文", "思考", "问题", "报错", "代码",   "文件", "这个", "那个"};

const ContextKey<std::string> kResponseLanguageKey{"agent.responseLanguage"};
const ContextKey<std::string> kReasoningLanguageKey{"agent.reasoningLanguage"};

// The whole trimmed value has to match, so a regional tag such as "zh-CN" falls through to "auto".
std::string normalizeLanguage(std::string_view value) {
  std::string v = ToLower(TrimSpace(value));
  if (v == "cn" || v == "zh" || v == "中文" || v == "chinese") return "zh";
  if (v == "en" || v == "english") return "en";
  return "auto";
}

std::string_view trimLeftBlank(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\r\n");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// The character after the name must be ">" or a space, which keeps a longer tag name that merely
// starts with `name` from matching.
bool opensBlock(std::string_view text, std::string_view name) {
  std::string open = "<" + std::string(name);
  return HasPrefix(text, open + ">") || HasPrefix(text, open + " ");
}

}  // namespace

std::string NormalizeReasoningLanguage(std::string_view value) {
  return normalizeLanguage(value);
}

std::string NormalizeResponseLanguage(std::string_view value) {
  return normalizeLanguage(value);
}

// An explicit "en" or "zh" wins without looking at the source. The result can still be "auto",
// because inference yields "zh" or "auto" and never "en".
std::string ResolveReasoningLanguage(std::string_view preference, std::string_view source) {
  std::string p = NormalizeReasoningLanguage(preference);
  if (p == "auto") return InferReasoningLanguageFromText(source);
  return p;
}

std::pair<int, int> reasoningLanguageScriptCounts(std::string_view text) {
  int han = 0;
  int punct = 0;
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    text.remove_prefix(r.size);
    // Nothing below the CJK radicals (U+2E80) is Han or CJK punctuation, so
    // text in Latin and the other alphabets is counted without loading ICU.
    if (r.rune == kRuneError || r.rune < 0x2E80) continue;
    // Set afresh for each character, because ICU functions do nothing when they are handed a
    // status that already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    // The script test comes before the range test, so a Han character inside U+3000–U+303F, such
    // as 々 (U+3005), counts as Han and not as punctuation.
    if (Icu().getScript(static_cast<UChar32>(r.rune), &status) == USCRIPT_HAN && U_SUCCESS(status)) {
      ++han;
    } else if ((r.rune >= 0x3000 && r.rune <= 0x303F) || (r.rune >= 0xFF00 && r.rune <= 0xFFEF)) {
      // The second range also holds full-width letters and digits, so "ａ" raises this count just
      // as "。" does.
      ++punct;
    }
  }
  return {han, punct};
}

bool hasChineseReasoningCue(std::string_view text) {
  for (std::string_view cue : kChineseCues) {
    if (Contains(text, cue)) return true;
  }
  return false;
}

std::string reasoningLanguageSourceText(std::string_view text) {
  std::string stripped = StripTransientUserBlocks(text);
  // `rest` is a view into `stripped`, which therefore has to outlive the loop below; the return
  // statements copy the remainder out.
  std::string_view rest = TrimSpace(stripped);
  constexpr std::string_view kHeader = "Referenced context:";
  if (!HasPrefix(rest, kHeader)) return std::string(rest);
  rest.remove_prefix(kHeader.size());
  for (;;) {
    rest = TrimSpace(rest);
    if (rest.empty() || rest[0] != '<') break;
    size_t end = rest.find_first_of(" >\t\r\n");
    if (end == std::string_view::npos || end == 1) break;
    std::string_view name = rest.substr(1, end - 1);
    if (name != "dir" && name != "file" && name != "image" && name != "resource") break;
    std::string close = "</" + std::string(name) + ">";
    size_t at = rest.find(close);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + close.size());
  }
  return std::string(TrimSpace(rest));
}

std::string InferReasoningLanguageFromText(std::string_view text) {
  std::string source = reasoningLanguageSourceText(text);
  if (source.empty()) return "auto";
  auto [han, punct] = reasoningLanguageScriptCounts(source);
  // Four Han characters suffice alone; two or three need support from punctuation or a cue. "你好"
  // has two and is itself a cue, so it gives "zh"; "测试" has two and no support, so it stays
  // "auto". A single Han character is never enough.
  if (han >= 4) return "zh";
  if (han >= 2 && (punct >= 1 || hasChineseReasoningCue(source))) return "zh";
  return "auto";
}

std::string ResponseLanguageBlock(std::string_view language) {
  std::string l = NormalizeResponseLanguage(language);
  std::string_view which;
  if (l == "en") {
    which = "English";
  } else if (l == "zh") {
    which = "Simplified Chinese";
  } else {
    // The empty string is the signal on which WithResponseLanguage returns its text unchanged.
    return "";
  }
  return "<response-language>\nFinal answer language preference: use " + std::string(which) +
         " for user-facing replies unless the user explicitly asks for another language. Keep code, identifiers, "
         "file paths, shell commands, and untranslated technical terms in their original form.\n"
         "</response-language>";
}

std::string ReasoningLanguageBlock(std::string_view language) {
  std::string l = NormalizeReasoningLanguage(language);
  if (l == "en") {
    return "<reasoning-language>\nVisible reasoning/thinking text preference: use English when the provider exposes "
           "reasoning text. Keep code, identifiers, file paths, shell commands, and untranslated technical terms in "
           "their original form. This preference does not override an explicit user request for the final answer "
           "language.\n</reasoning-language>";
  }
  if (l == "zh") {
    return "<reasoning-language>\n"
           "必须使用简体中文书写全部可见思考/推理文本：从第一个字开始就用中文，并在整轮内保持中文，即使系统提示词、工具说明、"
           "工具输出或引用的代码是英文。代码、标识符、文件路径、shell "
           "命令和未翻译的技术术语保持原文。此要求只约束可见思考文本，不覆盖用户对最终回答语言的明确要求。\n"
           "</reasoning-language>";
  }
  return "";
}

std::string reasoningLanguageBlockForSource(std::string_view preference, std::string_view source) {
  return ReasoningLanguageBlock(ResolveReasoningLanguage(preference, source));
}

// Just the presence of a leading block is checked, not its language: a text that already carries
// the "en" block keeps it even when the preference is now "zh".
std::string WithResponseLanguage(std::string_view text, std::string_view preference) {
  std::string block = ResponseLanguageBlock(preference);
  if (block.empty() || hasLeadingInjectedBlock(text, "response-language")) return std::string(text);
  return block + "\n\n" + std::string(text);
}

// `source` is used for inferring the language and `text` for placing the block, so the two may
// differ.
std::string WithReasoningLanguageForSource(std::string_view text, std::string_view preference,
                                           std::string_view source) {
  std::string block = reasoningLanguageBlockForSource(preference, source);
  if (block.empty() || hasLeadingInjectedBlock(text, "reasoning-language")) return std::string(text);
  return block + "\n\n" + std::string(text);
}

std::string WithReasoningLanguage(std::string_view text, std::string_view preference) {
  return WithReasoningLanguageForSource(text, preference, text);
}

// Does not check that the block opens at the start: everything up to the first closing tag is
// dropped, so a caller has to test the opening tag first, as hasLeadingInjectedBlock does.
std::pair<std::string, bool> trimLeadingTransientBlock(std::string_view text, std::string_view name) {
  std::string close = "</" + std::string(name) + ">";
  size_t at = text.find(close);
  if (at == std::string_view::npos) return {std::string(text), false};
  return {std::string(trimLeftBlank(text.substr(at + close.size()))), true};
}

bool hasLeadingInjectedBlock(std::string_view text, std::string_view name) {
  std::string rest(trimLeftBlank(text));
  std::string close = "</" + std::string(name) + ">";
  for (;;) {
    // An opening tag without its closing tag does not count as a block, so the With functions
    // still add a complete one in front.
    if (opensBlock(rest, name)) return rest.find(close) != std::string::npos;
    std::string_view other;
    for (std::string_view n : kTransientBlocks) {
      if (n != name && opensBlock(rest, n)) {
        other = n;
        break;
      }
    }
    if (other.empty()) return false;
    // The returned string owns its characters, so `rest` can be replaced although it was the
    // input. Each successful pass removes at least a closing tag, which makes the loop end.
    auto [next, ok] = trimLeadingTransientBlock(rest, other);
    if (!ok) return false;
    rest = std::move(next);
  }
}

// Normalised before storing, so an unrecognised preference is stored as "auto".
Context WithResponseLanguagePreference(const Context& ctx, std::string_view preference) {
  return WithValue(ctx, kResponseLanguageKey, NormalizeResponseLanguage(preference));
}

Context WithReasoningLanguagePreference(const Context& ctx, std::string_view preference) {
  return WithValue(ctx, kReasoningLanguageKey, NormalizeReasoningLanguage(preference));
}

std::string ResponseLanguageFromContext(const Context& ctx) {
  const std::string* v = ctx.Value(kResponseLanguageKey);
  return v ? NormalizeResponseLanguage(*v) : "auto";
}

std::string ReasoningLanguageFromContext(const Context& ctx) {
  const std::string* v = ctx.Value(kReasoningLanguageKey);
  return v ? NormalizeReasoningLanguage(*v) : "auto";
}

}  // namespace tw::agent

// The planner route gate. Every test runs on text that is already trimmed
// and lower-cased; quoted spans are blanked first, so words the person
// quotes never act as directives.

#include "control/route_gate.h"

#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agent/user_message_text.h"
#include "base/context.h"
#include "base/icu_library.h"
#include "base/strings.h"
#include "control/compose.h"

namespace tw::control {

namespace {

using sv = std::string_view;

// These must equal the whole message once conversational() has cut its edges, so "thanks!" matches
// and "thanks, now fix it" does not.
constexpr std::array<sv, 11> kConversationalOpeners = {"hello", "hi",   "hey",    "thanks", "thank you", "你好",
                                                       "您好",  "谢谢", "辛苦了", "收到",   "明白"};
// Compared for equality with the whole lower-cased reply, unlike kContinuationPrefixes, which need
// only begin it.
constexpr std::array<sv, 29> kShortReplyWords = {
    "ok",   "okay",        "yes",    "y",      "no",   "n",      "sure", "go ahead", "proceed", "continue",
    "next", "sounds good", "好",     "好的",   "可以", "行",     "嗯",   "对",       "是",      "确认",
    "同意", "继续",        "继续吧", "下一步", "开始", "开始吧", "执行", "就这样",   "没问题"};
constexpr std::array<sv, 7> kContinuationPrefixes = {"继续",     "执行",    "开始",    "下一步",
                                                     "go ahead", "proceed", "continue"};
constexpr std::array<sv, 20> kLargeWorkTerms = {"refactor", "migrate", "migration",   "redesign",     "end-to-end",
                                                "e2e",      "wire up", "integration", "architecture", "release",
                                                "package",  "重构",    "迁移",        "改造",         "端到端",
                                                "联调",     "接入",    "架构",        "发布",         "打包"};
// Inflected forms are listed one by one because PlannerTermContained matches plain ASCII terms as
// whole words: "fixing" would not be found through "fix". The Chinese entries match anywhere in
// the text.
constexpr std::array<sv, 62> kActionVerbs = {
    "fix",       "fixing",   "update",  "updating",  "remove",    "removing",     "delete",   "deleting",    "edit",
    "editing",   "write",    "writing", "create",    "creating",  "add",          "adding",   "repair",      "patch",
    "run",       "running",  "build",   "building",  "implement", "implementing", "refactor", "refactoring", "migrate",
    "migrating", "redesign", "review",  "reviewing", "audit",     "inspect",      "debug",    "test",        "tests",
    "testing",   "修改",     "修复",    "更新",      "删除",      "移除",         "编辑",     "写入",        "创建",
    "新增",      "添加",     "运行",    "构建",      "实现",      "重构",         "迁移",     "改造",        "评审",
    "审查",      "排查",     "调试",    "测试",      "加个",      "加一",         "补一个",   "补个"};
constexpr std::array<sv, 5> kPlanWords = {"plan", "planning", "方案", "规划", "计划"};
constexpr std::array<sv, 10> kPlanOnlyDirectives = {"只规划",
                                                    "只做规划",
                                                    "只给方案",
                                                    "只出方案",
                                                    "给我方案即可",
                                                    "plan only",
                                                    "only plan",
                                                    "just plan",
                                                    "give me only a plan",
                                                    "give me a plan only"};
// Accepted anywhere in the message, whereas kPlanOnlyDirectives must open it.
constexpr std::array<sv, 5> kPlanOnlyPhrases = {"give me only a plan", "give me a plan only", "only give me the plan",
                                                "给我方案即可", "只要方案"};
constexpr std::array<sv, 21> kNoExecutionPhrases = {"不要执行",
                                                    "先别执行",
                                                    "暂不执行",
                                                    "不要实现",
                                                    "先别实现",
                                                    "暂不实现",
                                                    "不要修改",
                                                    "先别修改",
                                                    "不要改代码",
                                                    "先别改代码",
                                                    "不要动代码",
                                                    "do not execute",
                                                    "don't execute",
                                                    "do not implement",
                                                    "don't implement",
                                                    "do not make changes",
                                                    "don't make changes",
                                                    "without executing",
                                                    "without implementation",
                                                    "no execution",
                                                    "no implementation"};
constexpr std::array<sv, 18> kApprovalWaitPhrases = {"等我确认",          "等待我确认",        "我确认后",
                                                     "确认后再",          "等我批准",          "等待我批准",
                                                     "我批准后",          "批准后再",          "wait for my approval",
                                                     "wait for approval", "after i approve",   "after my approval",
                                                     "until i approve",   "until my approval", "let me approve",
                                                     "let me confirm",    "after i confirm",   "after my confirmation"};
// Tested as the ending of the text just before an approval phrase, so a negation further back in
// the sentence has no effect.
constexpr std::array<sv, 15> kApprovalNegations = {
    "不要",   "不需要", "无需", "无须",       "不用",           "不必",          "别",
    "do not", "don't",  "not",  "no need to", "do not need to", "don't need to", "not necessary to",
    "without"};
constexpr std::array<sv, 9> kDirectExecutionPhrases = {"直接改",   "直接修改", "直接做",     "直接执行",     "别规划",
                                                       "不要规划", "无需规划", "just do it", "skip the plan"};
constexpr std::array<sv, 8> kPlanAndExecuteDirectives = {"先规划再执行",        "先规划再实现",      "先出方案再执行",
                                                         "先出方案再实现",      "plan first, then",  "plan first then",
                                                         "plan then implement", "plan and implement"};
constexpr std::array<sv, 7> kPlanFirstDirectives = {"先规划",       "先给方案",       "先出方案",   "plan first",
                                                    "draft a plan", "give me a plan", "make a plan"};
// The order matters, since leadingDirective strips just the first entry that fits. With "请" ahead
// of "请先", the text "请先规划" becomes "先规划", which is a listed directive; stripping "请先" would leave
// "规划", which is not.
constexpr std::array<sv, 6> kPolitePrefixes = {"please ", "please, ", "请", "请先", "麻烦", "麻烦先"};
constexpr std::array<sv, 13> kContextActionPrefixes = {
    "fix it", "fix this", "do it",    "apply it", "make that change", "go ahead with it", "修一下",
    "改一下", "按这个改", "照这个做", "执行这个", "就这么改",         "修复这个问题"};

// Accepts a bare choice such as "2", "12." or "b)": a number of any length or one letter, with at
// most one closing mark. The static local compiles the pattern once, on first use.
const RE2& shortReplyPattern() {
  static const RE2 re(R"re((?i)^\s*(?:\d+|[a-z])\s*[.)、。]?\s*$)re");
  return re;
}

// Accepts a choosing word followed by a single option mark, such as "use option 3" or "选第二个". A
// Chinese numeral may be one character long, so "选十二" does not match.
const RE2& optionReplyPattern() {
  static const RE2 re(
      R"re((?i)^\s*(?:选|选择|就|用|按|走|执行|choose|pick|use|option|choice|方案)\s*(?:第\s*)?(?:方案|选项|option|choice)?\s*(?:\d+|[一二三四五六七八九十]|[a-z])\s*(?:个|号|项|种|条|方案|option|choice)?\s*[.)、。!！?？]?\s*$)re");
  return re;
}

// The name needs a boundary on both sides, so "see src/main.go, please" matches while "notes.mdx"
// is not taken for an "md" file.
const RE2& fileReferencePattern() {
  static const RE2 re(
      R"re((?i)(?:^|[\s@`"'(])(?:[a-z0-9_.\-]+[/\\])*[a-z0-9_.\-]+\.(?:go|ts|tsx|js|jsx|py|rs|java|kt|md|json|yml|yaml|toml|sql|sh|css|html)(?:$|[\s,;:!?)，；：！？`"']))re");
  return re;
}

// Beyond ASCII this asks ICU for the general category, and every L* category counts. Chinese
// characters therefore count as letters, which matters for word runs and for judging apostrophes.
bool isLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return (U_MASK(Icu().charType(static_cast<UChar32>(r))) & U_GC_L_MASK) != 0;
}

bool isDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return (U_MASK(Icu().charType(static_cast<UChar32>(r))) & U_GC_ND_MASK) != 0;
}

// The byte length is an upper bound for the rune count, so the reserve is sufficient. Decoding up
// front lets PlannerDirectiveText look at the neighbours of a rune by index.
std::vector<char32_t> runes(sv s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

// Only the terms are lower-cased by PlannerTermContained, so text must already be lower-case or
// ASCII terms will be missed.
template <size_t N>
bool containsAny(sv text, const std::array<sv, N>& terms) {
  for (sv t : terms) {
    if (PlannerTermContained(text, t)) return true;
  }
  return false;
}

template <size_t N>
bool substringAny(sv text, const std::array<sv, N>& terms) {
  for (sv t : terms) {
    if (text.find(t) != sv::npos) return true;
  }
  return false;
}

template <size_t N>
bool startsWithAny(sv text, const std::array<sv, N>& prefixes) {
  for (sv p : prefixes) {
    if (HasPrefix(text, p)) return true;
  }
  return false;
}

// Matches a directive at the head of the text, after at most one polite prefix. A phrase later in
// the sentence does not count, which keeps a passing mention of a plan from choosing the route.
template <size_t N>
bool leadingDirective(sv text, const std::array<sv, N>& list) {
  text = TrimSpace(text);
  for (sv p : kPolitePrefixes) {
    if (HasPrefix(text, p)) {
      text = TrimSpace(text.substr(p.size()));
      break;
    }
  }
  return startsWithAny(text, list);
}

// Turning U+2019 into an ASCII apostrophe lets a typed "don’t" match the listed "don't" phrases.
// It also means a closing curly single quote reaches PlannerDirectiveText as an ASCII one.
std::string normalise(sv text) {
  std::string lower = ToLower(TrimSpace(text));
  return ReplaceAll(lower, "\u2019", "'");
}

// Asks for a plan word or an action verb first, so an approval phrase with no work attached is not
// enough. "fix the tests, no need to wait for my approval" passes that check, but the text before
// the phrase ends in "no need to", so the result is false.
bool planApprovalRequest(sv directive) {
  if (!containsAny(directive, kPlanWords) && !containsAny(directive, kActionVerbs)) return false;
  for (sv phrase : kApprovalWaitPhrases) {
    // Each occurrence is judged by itself, so a negated one does not hide a later one that stands.
    // Stepping by one byte cannot produce a false hit inside a UTF-8 character, because a phrase
    // begins with a lead byte.
    for (size_t at = directive.find(phrase); at != sv::npos; at = directive.find(phrase, at + 1)) {
      // Trimming is needed for the suffix test: the space between "no need to" and the phrase
      // would otherwise hide the negation.
      const sv before = TrimSpace(directive.substr(0, at));
      bool negated = false;
      for (sv n : kApprovalNegations) {
        if (HasSuffix(before, n)) {
          negated = true;
          break;
        }
      }
      if (!negated) return true;
    }
  }
  return false;
}

// Three ways lead to true: a directive at the head, a full phrase anywhere, or a looser pairing of
// words. The pairings need a second signal because their first half is ambiguous alone.
bool planOnlyRequest(sv directive) {
  if (leadingDirective(directive, kPlanOnlyDirectives)) return true;
  if (containsAny(directive, kPlanOnlyPhrases)) return true;
  if ((directive.find("只给") != sv::npos || directive.find("只要") != sv::npos) &&
      containsAny(directive, kPlanWords)) {
    return true;
  }
  // "do not implement" supplies its own action verb and is enough alone. "do not execute" holds
  // neither a plan word nor a listed verb, so it needs one elsewhere, as in "make a plan, do not
  // execute".
  return containsAny(directive, kNoExecutionPhrases) &&
         (containsAny(directive, kPlanWords) || containsAny(directive, kActionVerbs));
}

bool directExecutionRequest(sv directive) {
  if (containsAny(directive, kDirectExecutionPhrases)) return true;
  for (sv phrase : {sv("don't plan"), sv("do not plan")}) {
    for (size_t at = directive.find(phrase); at != sv::npos; at = directive.find(phrase, at + 1)) {
      // "i don't plan to ship this" states an intention, so a following "to " rules that
      // occurrence out. The rest is trimmed first because the phrase ends before the space.
      if (!HasPrefix(TrimSpace(directive.substr(at + phrase.size())), "to ")) return true;
    }
  }
  return false;
}

// Decides whether a one-line message merely answers the previous turn. Choice patterns are tried
// first, then any large-work term or action verb disqualifies the text, and only then are the word
// list and prefixes consulted.
bool shortReply(sv decision) {
  const sv t = TrimSpace(decision);
  if (t.empty() || t.find_first_of("\r\n") != sv::npos) return false;
  if (RE2::FullMatch(t, shortReplyPattern()) || RE2::FullMatch(t, optionReplyPattern())) return true;
  const std::string lower = ToLower(t);
  // Must precede the prefix test: "continue, fix it" is exactly 16 runes and begins with a
  // continuation word, yet it asks for work and is rejected here.
  if (containsAny(lower, kLargeWorkTerms) || containsAny(lower, kActionVerbs)) return false;
  for (sv w : kShortReplyWords) {
    if (lower == w) return true;
  }
  // The limit counts runes rather than bytes, so Chinese text is not cut short by its longer
  // encoding. "continue with it" has 16 runes and just passes.
  return RuneCount(lower) <= 16 && startsWithAny(sv(lower), kContinuationPrefixes);
}

bool conversational(sv decision) {
  static constexpr std::array<sv, 19> kEdge = {" ",  "\t", "\r", "\n", ".",  "!",  "?", ",", ";", ":",
                                               "。", "！", "？", "，", "；", "：", "",  "",  ""};
  std::string lower = ToLower(TrimSpace(decision));
  sv t = lower;
  // Repeats until a full pass cuts nothing, so mixed runs such as "hello ?!" are fully peeled. A
  // message of punctuation alone ends up empty and matches no opener. The view t points into
  // lower, which must outlive it.
  for (bool cut = true; cut && !t.empty();) {
    cut = false;
    for (sv e : kEdge) {
      // The array holds empty entries, and an empty string is a prefix of everything. Without this
      // skip, cut would be set on each pass while nothing was removed, and the loop would not end.
      if (e.empty()) continue;
      if (HasPrefix(t, e)) {
        t.remove_prefix(e.size());
        cut = true;
      }
      if (HasSuffix(t, e)) {
        t.remove_suffix(e.size());
        cut = true;
      }
    }
  }
  for (sv o : kConversationalOpeners) {
    if (t == o) return true;
  }
  return false;
}

// Recognises a brief follow-up that leans on earlier conversation, such as "fix this". More than
// one line, over 48 runes, a file reference or an "@" means the message names its own target, so
// it is refused.
bool contextAction(sv decision) {
  const sv t = TrimSpace(decision);
  if (t.empty() || t.find_first_of("\r\n") != sv::npos || RuneCount(t) > 48) return false;
  if (RE2::PartialMatch(t, fileReferencePattern()) || t.find('@') != sv::npos) return false;
  // The string from normalise is a temporary, but it lives until the end of this full expression,
  // so the view stays valid during the call. Don't split the view off into a variable.
  return startsWithAny(sv(normalise(t)), kContextActionPrefixes);
}

// Shared by WithPlannerTurnMetadata and PlannerTurnMetadataFrom; storing and looking up must go
// through the same key.
const ContextKey<plannerTurnMetadata> plannerMetadataKey{"plannerTurnMetadata"};

}  // namespace

// Copies the text while replacing each rune of a quoted span, marks included, with one space, so
// the words on either side don't join up. It expects normalised input. A span that is not closed
// runs to the end, blanking the rest of the text.
std::string PlannerDirectiveText(std::string_view normalised) {
  const std::vector<char32_t> rs = runes(normalised);
  std::string out;
  out.reserve(normalised.size());
  const auto letterOrDigit = [](char32_t r) { return isLetter(r) || isDigit(r); };
  // Separates an opening single quote from an apostrophe: in "don't" a letter comes before the
  // mark, so it opens nothing, while in "say 'fix it'" a space comes before and a letter after.
  const auto quoteStart = [&](size_t i) {
    return i + 1 < rs.size() && isLetter(rs[i + 1]) && (i == 0 || !letterOrDigit(rs[i - 1]));
  };
  // Used inside an open span, so that the apostrophe in 'don't plan' does not end it early.
  const auto inlineApostrophe = [&](size_t i) {
    return i > 0 && i + 1 < rs.size() && letterOrDigit(rs[i - 1]) && letterOrDigit(rs[i + 1]);
  };
  char32_t close = 0;  // the mark that ends the open span; 0 outside
  bool escapes = false;
  for (size_t i = 0; i < rs.size(); ++i) {
    const char32_t r = rs[i];
    if (close == 0) {
      if (r == '"' || r == '`') {
        close = r;
        escapes = true;
      } else if (r == U'\u201C') {
        close = U'\u201D';
        escapes = false;
      } else if (r == U'\u2018' || (r == '\'' && quoteStart(i))) {
        // The closing mark is the ASCII apostrophe even after U+2018, because normalise has
        // already rewritten U+2019.
        close = '\'';
        escapes = false;
      } else {
        AppendRune(out, r);
        continue;
      }
      out.push_back(' ');
      continue;
    }
    out.push_back(' ');
    // In double-quoted and backtick spans, a backslash takes the next rune with it, so \" does not
    // close the span. Both runes are blanked, and the bounds check covers a backslash at the very
    // end.
    if (escapes && r == '\\') {
      if (i + 1 < rs.size()) {
        ++i;
        out.push_back(' ');
      }
      continue;
    }
    if (r == close && !(close == '\'' && inlineApostrophe(i))) close = 0;
  }
  return out;
}

// Chooses the matching rule from the term itself. A term with a non-ASCII byte, space, hyphen,
// underscore or slash is sought as a substring, since it may span words or come from text without
// spaces. Others must equal a whole word: "fix" is not found in "prefix" or "fix_me". A blank term
// matches nothing.
bool PlannerTermContained(std::string_view text, std::string_view term) {
  const std::string t = ToLower(TrimSpace(term));
  if (t.empty()) return false;
  bool substring = false;
  for (unsigned char c : t) {
    if (c >= 0x80 || c == ' ' || c == '-' || c == '_' || c == '/') {
      substring = true;
      break;
    }
  }
  if (substring) return text.find(t) != sv::npos;
  // Whole words: maximal runs of letters, digits and underscores.
  size_t start = sv::npos;
  for (size_t i = 0; i <= text.size();) {
    DecodedRune d = i < text.size() ? DecodeRune(text.substr(i)) : DecodedRune{0, 1};
    const bool word = i < text.size() && (d.rune == '_' || isLetter(d.rune) || isDigit(d.rune));
    if (word && start == sv::npos) start = i;
    if (!word && start != sv::npos) {
      if (text.substr(start, i - start) == t) return true;
      start = sv::npos;
    }
    i += d.size;
  }
  return false;
}

Context WithPlannerTurnMetadata(const Context& ctx, plannerTurnMetadata metadata) {
  return WithValue(ctx, plannerMetadataKey, std::move(metadata));
}

const plannerTurnMetadata* PlannerTurnMetadataFrom(const Context& ctx) {
  return ctx.Value(plannerMetadataKey);
}

// The first test that matches decides, so the order is part of the behaviour. Turns that need no
// reading of directives leave early; after that the user's wishes are tried from most to least
// restrictive, and the executor is the fallback. The second value returned records which test
// decided.
agent::PlannerDecision DecidePlannerRoute(const Context& ctx, std::string_view input) {
  using agent::PlannerDecision;
  // Kept in a named string because run, and often decision, are views into it.
  const std::string stripped = agent::StripTransientUserBlocks(input);
  const sv run = TrimSpace(stripped);
  const plannerTurnMetadata* meta = PlannerTurnMetadataFrom(ctx);
  sv decision = run;
  // Metadata text replaces the whole turn when it isn't blank, so the later tests judge that text
  // alone. run stays available for the plan-mode notice, which is looked for at the head of the
  // whole turn.
  if (meta && !TrimSpace(meta->UserText).empty()) decision = TrimSpace(meta->UserText);
  const std::string executor(agent::kRouteExecutorOnly);
  if ((meta && meta->ExplicitPlanMode) || HasPrefix(run, kPlanModeNotice)) return {executor, "explicit_plan_mode"};
  // When metadata is present its flag settles the matter, even if false; the text is examined only
  // without metadata.
  if (meta ? meta->Synthetic : IsSyntheticUserMessage(decision)) return {executor, "synthetic"};
  if (decision.empty()) return {executor, "conversation"};
  if (HasPrefix(decision, "/")) return {executor, "slash_command"};
  if (shortReply(decision)) return {executor, "short_reply"};
  if (conversational(decision)) return {executor, "conversation"};
  const std::string normalised = normalise(decision);
  const std::string directive = PlannerDirectiveText(normalised);
  // Must come before the plan-only test: "make a plan, do not execute until i approve" satisfies
  // both, and here it waits for approval.
  if (planApprovalRequest(directive)) return {std::string(agent::kRoutePlanForApproval), "user_plan_for_approval"};
  if (planOnlyRequest(directive)) return {std::string(agent::kRoutePlanOnly), "user_plan_only"};
  // Comes after the plan-only test because "make a plan, do not execute" also opens with a
  // plan-first directive. It reads normalised, not directive: blanking a quote at the head would
  // let the words after it pass as the start of the message.
  if (leadingDirective(normalised, kPlanAndExecuteDirectives) || leadingDirective(normalised, kPlanFirstDirectives)) {
    return {std::string(agent::kRoutePlanAndExecute), "user_plan_and_execute"};
  }
  // Placed ahead of the goal check, so "skip the plan" wins even when metadata marks an explicit
  // goal start.
  if (directExecutionRequest(directive)) return {executor, "user_direct"};
  if (meta && meta->ExplicitGoalStart) return {std::string(agent::kRoutePlanAndExecute), "explicit_goal_start"};
  // Gives the same route as the fallback below; only the recorded reason differs.
  if (meta && meta->HasConversationContext && contextAction(decision)) return {executor, "context_continuation"};
  return {executor, "default_executor"};
}

}  // namespace tw::control

/*
 * Carries per-request values through a context and turns message text into what is shown to the
 * user. Each setter stores one value under a file-local key, and the matching reader looks it up
 * and falls back to its own default when nothing was set. The display helpers form a chain:
 * DisplayAssistantText drops evidence blocks first and rewrites goal marker lines after that,
 * while SharedDisplayAssistantText enters the chain only when a quick scan finds something to
 * strip. Truncation and previews work on plain text and need no context.
 */
#include <chrono>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/strings.h"

namespace tw::agent {

namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

const ContextKey<std::string> kRawUserInputKey{"agent.rawUserInput"};
const ContextKey<std::string> kResponseFormatKey{"agent.responseFormat"};
// Ties an identifier to the session it was chosen for. The handle is weak, so a context that
// outlives the session does not keep it alive.
struct userMessageIdentity {
  std::weak_ptr<Session> session;
  std::string id;
};
const ContextKey<userMessageIdentity> kUserMessageIdentityKey{"agent.userMessageIdentity"};
const ContextKey<std::string> kInputOriginKey{"agent.inputMessageOrigin"};
const ContextKey<std::string> kParentSessionKey{"agent.parentSession"};
const ContextKey<std::string> kMessageIdentityKey{"agent.messageIdentity"};

}  // namespace

std::string randomBase32(size_t n) {
  std::string bytes = RandomBytes(n);
  std::string out(n, 'A');
  // 256 is a multiple of 32, so keeping the low five bits gives each symbol the same chance: byte
  // 0xFF gives index 31, '7'. One random byte is spent per character.
  for (size_t i = 0; i < n; ++i) out[i] = kBase32[static_cast<unsigned char>(bytes[i]) & 31];
  return out;
}

// ---------------------------------------------------------------------------

Context WithRawUserInput(const Context& ctx, std::string text) {
  return WithValue(ctx, kRawUserInputKey, std::move(text));
}

std::string RawUserInput(const Context& ctx, std::string_view fallback) {
  const std::string* v = ctx.Value(kRawUserInputKey);
  return v ? *v : std::string(fallback);
}

Context WithResponseFormat(const Context& ctx, std::string_view format) {
  std::string_view f = TrimSpace(format);
  // A blank format returns the context unchanged, so a format set further out still applies.
  if (f.empty()) return ctx;
  return WithValue(ctx, kResponseFormatKey, std::string(f));
}

std::optional<provider::ResponseFormat> responseFormatFromRequest(const Context& ctx) {
  const std::string* v = ctx.Value(kResponseFormatKey);
  if (!v || v->empty()) return std::nullopt;
  return provider::ResponseFormat{*v};
}

Context WithUserMessageIdentity(const Context& ctx, const SessionPtr& session, std::string id) {
  return WithValue(ctx, kUserMessageIdentityKey, userMessageIdentity{session, std::move(id)});
}

std::string turnUserMessageID(const Context& ctx, const SessionPtr& session) {
  const userMessageIdentity* v = ctx.Value(kUserMessageIdentityKey);
  // The stored identifier counts only for the session it was bound to; an expired handle locks to
  // null and cannot equal a non-null session. Otherwise each call mints a different identifier, so
  // a caller that needs one value must keep the result.
  if (v && session && v->session.lock() == session && !v->id.empty()) return v->id;
  return NewMessageID();
}

Context WithInputMessageOrigin(const Context& ctx, provider::MessageOrigin origin) {
  return WithValue(ctx, kInputOriginKey, std::move(origin));
}

std::string inputMessageOrigin(const Context& ctx) {
  const std::string* v = ctx.Value(kInputOriginKey);
  // Only the exact text "host" is passed on; an unset or different origin reads as "user".
  return v && *v == "host" ? "host" : "user";
}

Context WithParentSession(const Context& ctx, std::string_view id) {
  return WithValue(ctx, kParentSessionKey, std::string(TrimSpace(id)));
}

std::string ParentSession(const Context& ctx) {
  const std::string* v = ctx.Value(kParentSessionKey);
  return v ? std::string(TrimSpace(*v)) : std::string();
}

Context WithMessageIdentity(const Context& ctx, std::string id) {
  return WithValue(ctx, kMessageIdentityKey, std::move(id));
}

std::string MessageIdentity(const Context& ctx) {
  const std::string* v = ctx.Value(kMessageIdentityKey);
  return v ? *v : std::string();
}

// ---------------------------------------------------------------------------
// Display helpers.

std::string StripGoalMarkers(std::string_view text) {
  std::vector<std::string> lines = Split(TrimSpace(text), "\n");
  std::string out;
  bool first = true;
  for (const std::string& line : lines) {
    std::string_view t = TrimSpace(line);
    std::string kept(line);
    // A marker must fill its line apart from surrounding blanks; inside a sentence it is kept. The
    // skip also omits the line's newline, so "a", "[goal:continue]", "b" joins to two lines.
    if (t == "[goal:complete]" || t == "[goal:continue]") continue;
    constexpr std::string_view kBlocked = "[goal:blocked:";
    // The size test keeps the length subtraction below from wrapping. "[goal:blocked:]" leaves an
    // empty reason and its line is dropped; "[goal:blocked:no key]" becomes the warning sign with
    // "Blocked: no key".
    if (HasPrefix(t, kBlocked) && HasSuffix(t, "]") && t.size() >= kBlocked.size() + 1) {
      std::string_view reason = t.substr(kBlocked.size(), t.size() - kBlocked.size() - 1);
      if (reason.empty()) continue;
      kept = "\u26A0\uFE0F Blocked: " + std::string(reason);
    }
    if (!first) out.push_back('\n');
    out += kept;
    first = false;
  }
  return std::string(TrimSpace(out));
}

std::string StripAutoResearchEvidenceBlocks(std::string_view text) {
  constexpr std::string_view kOpen = "<autoresearch-evidence>";
  constexpr std::string_view kClose = "</autoresearch-evidence>";
  // Most answers hold no block: one copy of the trimmed text.
  if (text.find(kOpen) == std::string_view::npos) return std::string(TrimSpace(text));
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    size_t close = text.find(kClose, open + kOpen.size());
    // An opening tag without its closing tag drops the rest of the text; what came before it is
    // already in the output.
    if (close == std::string_view::npos) break;
    pos = close + kClose.size();
  }
  return std::string(TrimSpace(out));
}

std::string DisplayAssistantText(std::string_view text) {
  // Evidence goes first, so a goal marker inside a block is gone before the search below and does
  // not force the line split.
  std::string stripped = StripAutoResearchEvidenceBlocks(text);
  // Without a goal marker the text stands as it is (it is trimmed already):
  // a long answer is not split into lines and joined again.
  if (stripped.find("[goal:") == std::string::npos) return stripped;
  return StripGoalMarkers(stripped);
}

SharedText SharedDisplayAssistantText(const SharedText& text) {
  const std::string_view v = text.view();
  // These tests cover what the slow path can change: outer blanks, evidence blocks and goal
  // markers. When none is found the caller gets the same shared text back without a copy.
  if (TrimSpace(v).size() == v.size() && v.find("<autoresearch-evidence>") == std::string_view::npos &&
      v.find("[goal:") == std::string_view::npos) {
    return text;
  }
  return SharedText(DisplayAssistantText(v));
}

namespace {
// The length of the UTF-8 character at s[i] and its encoded length when
// decoded (an invalid byte decodes as U+FFFD, 3 bytes).
std::pair<size_t, size_t> utf8At(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0 is one byte, 110 two, 1110 three, 11110 four. A
  // continuation byte in lead position gives 0 and is consumed alone as invalid.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {1, 3};
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return {1, 3};
  }
  return {n, n};
}
}  // namespace

std::string truncateUTF8Bytes(std::string_view text, int64_t limit) {
  if (limit < 1) return "";
  if (static_cast<size_t>(limit) >= text.size()) return std::string(text);
  size_t sum = 0;
  for (size_t i = 0; i < text.size();) {
    auto [len, enc] = utf8At(text, i);
    // The sum counts encoded sizes, so an invalid byte costs three. With limit 4, "ab", a stray
    // 0xFF and "cd" reach 2 + 3 = 5 at the stray byte, and "ab" is returned. A character that
    // would cross the limit is left out whole.
    if (sum + enc > static_cast<size_t>(limit)) return std::string(text.substr(0, i));
    sum += enc;
    i += len;
  }
  return std::string(text);
}

std::string previewProse(std::string_view text) {
  auto skip_blanks = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
  };
  std::string_view rest = skip_blanks(text);
  while (!rest.empty() && rest[0] == '@') {
    size_t ws = rest.find_first_of(" \t\r\n");
    // Text made only of leading "@" words is returned whole, so the preview does not end up blank.
    // "@a.txt fix it" gives "fix it", while "@a.txt" alone stays as it is.
    if (ws == std::string_view::npos) return std::string(text);
    rest = skip_blanks(rest.substr(ws + 1));
    if (TrimSpace(rest).empty()) return std::string(text);
  }
  return rest.empty() ? std::string(text) : std::string(rest);
}

}  // namespace tw::agent

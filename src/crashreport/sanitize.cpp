// The sanitiser: ten RE2 patterns compiled once, the stack rewrite and the
// top frame.

#include <re2/re2.h>

#include <deque>
#include <string>
#include <vector>

#include "base/strings.h"
#include "crashreport/crashreport.h"
#include "crashreport/internal.h"

namespace tw::crashreport {

namespace {

struct Pass {
  RE2 re;
  std::string rewrite;
  Pass(const char* pattern, const char* with) : re(pattern), rewrite(with) {}
};

// In this order: a later pass must not see what an earlier one removed.
const std::deque<Pass>& passes() {
  static const std::deque<Pass>* list = [] {
    auto* v = new std::deque<Pass>();
    v->emplace_back(R"re((?i)([A-Za-z]:\\Users\\|/(?:home|Users)/)[^/\\:\s"']+)re", R"(\1_)");
    v->emplace_back(R"re(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)re", "[redacted-email]");
    v->emplace_back(R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{16,})re", "Bearer [redacted]");
    v->emplace_back(
        R"re((?i)\b(api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|authorization|secret|password|passwd|pwd|token)\s*[:=]\s*(?:Bearer\s+)?["']?[^"'\s,;]+["']?)re",
        R"(\1=[redacted])");
    v->emplace_back(
        R"re(\b[A-Z][A-Z0-9_]*(?:API[_-]?KEY|ACCESS[_-]?KEY|PRIVATE[_-]?KEY|SECRET|TOKEN|PASSWORD|PASSWD|PWD)[A-Z0-9_]*\b)re",
        "[redacted-env]");
    v->emplace_back(R"re(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)re", "[redacted-jwt]");
    // Secret and restricted keys of the model vendors: sk-, rk-, with an
    // optional project or vendor marker (sk-proj-, sk-ant-, sk-or-).
    v->emplace_back(R"re(\b(?:sk|rk)-(?:(?:proj|ant|or|svcacct)-)?[A-Za-z0-9_-]{16,}\b)re", "[redacted-key]");
    v->emplace_back(R"re(\b[0-9a-fA-F]{32,}\b)re", "[redacted-hex]");
    v->emplace_back(R"re([A-Za-z0-9+/]{40,}={0,2})re", "[redacted-token]");
    v->emplace_back(R"re(\b[A-Za-z0-9_-]{48,}\b)re", "[redacted-token]");
    return v;
  }();
  return *list;
}

const RE2& locationPattern() {
  static const RE2* re = new RE2(R"re((\S*\.(?:cpp|h):[0-9]+))re");
  return *re;
}

constexpr std::string_view kPathPrefix = "<path>/";

}  // namespace

std::string clip(std::string_view s, size_t limit) {
  if (s.size() <= limit) {
    if (ValidUTF8(s)) return std::string(s);
  }
  size_t end = std::min(limit, s.size());
  // Step back over a character cut in half.
  while (end > 0 && !ValidUTF8(s.substr(0, end))) --end;
  return std::string(s.substr(0, end));
}

namespace {

// What one run of `step` leaves is run through it again until nothing
// changes, so that sanitising what was sanitised changes nothing: a
// replacement can join what an earlier pattern saw apart (the base64 pass
// takes the "/" after the "_" of a user name, and "/Users/_[redacted-token]"
// then reads as a user name). Every text settles after a run or two; the
// bound only guards against a pair of patterns that undo each other.
template <class Step>
std::string untilSettled(std::string s, Step step) {
  for (int i = 0; i < 8; ++i) {
    std::string next = step(s);
    if (next == s) break;
    s = std::move(next);
  }
  return s;
}

std::string sanitizeTextOnce(std::string_view text, size_t limit) {
  std::string s(text);
  for (const Pass& p : passes()) RE2::GlobalReplace(&s, p.re, p.rewrite);
  return clip(TrimSpace(s), limit);
}

std::string sanitizeStackOnce(std::string_view stack);

}  // namespace

std::string sanitizeText(std::string_view text, size_t limit) {
  return untilSettled(sanitizeTextOnce(text, limit), [&](const std::string& s) { return sanitizeTextOnce(s, limit); });
}

std::string sanitizeStack(std::string_view stack) {
  return untilSettled(sanitizeStackOnce(stack), [](const std::string& s) { return sanitizeStackOnce(s); });
}

namespace {

std::string sanitizeStackOnce(std::string_view stack) {
  std::string text = sanitizeText(stack, 16384);
  std::vector<std::string> lines = Split(text, "\n");
  for (std::string& line : lines) {
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    re2::StringPiece loc;
    if (RE2::PartialMatch(line, locationPattern(), &loc)) {
      std::string l(loc.data(), loc.size());
      for (char& c : l) {
        if (c == '\\') c = '/';
      }
      size_t slash = l.rfind('/');
      line = "\t" + std::string(kPathPrefix) + (slash == std::string::npos ? l : l.substr(slash + 1));
      continue;
    }
    size_t paren = trimmed.find('(');
    if (paren != std::string_view::npos && paren >= 1) line = std::string(trimmed.substr(0, paren)) + "(...)";
  }
  return clip(TrimSpace(Join(lines, "\n")), 8192);
}

}  // namespace

bool isCrashCaptureFrame(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kPrefixes[] = {
      "tw::crashreport::", "tw::cli::runWithCrashCapture",           "std::terminate", "__cxa_",
      "__cxxabiv1::",      "__gnu_cxx::__verbose_terminate_handler", "_Unwind_"};
  for (std::string_view p : kPrefixes) {
    if (HasPrefix(name, p)) return true;
  }
  return name == "abort" || name == "raise" || name == "gsignal" || name == "__restore_rt" || name == "pthread_kill" ||
         name == "__pthread_kill_implementation" || name == "__pthread_kill_internal";
}

std::string topFrame(std::string_view sanitized_stack) {
  std::string pending;
  std::string first;
  for (const std::string& raw : Split(sanitized_stack, "\n")) {
    std::string_view t = TrimSpace(raw);
    if (HasSuffix(t, "(...)")) {
      pending = std::string(t.substr(0, t.size() - 5));
      continue;
    }
    if (t.size() >= 7 && HasPrefix(t, kPathPrefix) && (Contains(t, ".cpp:") || Contains(t, ".h:"))) {
      std::string frame = pending.empty() ? std::string(t) : pending + " " + std::string(t);
      if (first.empty()) first = frame;
      if (!isCrashCaptureFrame(pending)) return clip(frame, 300);
      pending.clear();
    }
  }
  return clip(first, 300);
}

void sanitizeReport(Report& r) {
  r.kind = "crash";
  r.schema_version = 2;
  r.source = "cli";
  r.label = "panic";
  r.version = sanitizeText(TrimSpace(r.version).empty() ? std::string_view("unknown") : r.version, 64);
  if (r.version.empty()) r.version = "unknown";
  r.os = sanitizeText(r.os, 32);
  r.arch = sanitizeText(r.arch, 32);
  r.message = sanitizeText(r.message, 16384);
  r.error_type = sanitizeText(r.error_type, 128);
  r.error_message = sanitizeText(r.error_message, 4096);
  r.stack = sanitizeStack(r.stack);
  r.top_frame = topFrame(r.stack);
  r.occurred_at = sanitizeText(r.occurred_at, 64);
}

}  // namespace tw::crashreport

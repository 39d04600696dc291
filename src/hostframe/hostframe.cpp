/*
 * Wraps text in XML-like frames, after putting a backslash into the reserved tags that untrusted
 * text contains. Text and Block send their input through defuse, whose pattern comes from a
 * process-wide cache guarded by a mutex; Frame joins finished fragments as they are, so nested
 * frames keep their tags. Token stands apart: it cuts a text down to a short name that can serve
 * as an attribute value.
 */
#include "hostframe/hostframe.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/strings.h"

namespace tw::hostframe {
namespace {

constexpr std::string_view kReservedTags[] = {"agent-message",  "agent-reply", "group-turn",   "line",       "event",
                                              "agent-identity", "team-roster", "group-roster", "team-memory"};

// Patterns by extra tag name; entries are never removed, so references stay
// valid for the life of the process.
const RE2& defuser(std::string_view extra) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::unique_ptr<RE2>, std::less<>>();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache->find(extra);
    if (it != cache->end()) return *it->second;
  }
  std::string names;
  for (std::string_view name : kReservedTags) {
    if (!names.empty()) names += "|";
    names += RE2::QuoteMeta(name);
  }
  if (!extra.empty()) names += "|" + RE2::QuoteMeta(extra);
  // \s is space, tab, line feed, form feed and carriage return.
  auto re = std::make_unique<RE2>("(?i)<(\\s*/?\\s*(?:" + names + "))\\b");
  // The pattern is compiled without the lock held, so two threads may build the same one. emplace
  // keeps the entry that came first, and both threads return that object.
  std::lock_guard<std::mutex> lock(mu);
  auto [it, inserted] = cache->emplace(std::string(extra), std::move(re));
  return *it->second;
}

bool keepRune(char32_t r) {
  if (r == ' ' || r == '.' || r == '_' || r == '-') return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  switch (cat) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace internal {
std::string defuse(std::string_view text, std::string_view extra) {
  std::string out(text);
  // The match covers "<", white space, slash and name, and the rewrite gives "<", a backslash and
  // group 1, so "</event>" becomes "<\/event>". A second pass would not match it again, as a
  // backslash now follows the "<".
  RE2::GlobalReplace(&out, defuser(extra), "<\\\\\\1");
  return out;
}
}  // namespace internal

Fragment Text(std::string_view untrusted) {
  return Fragment(internal::defuse(untrusted, ""));
}

Fragment Block(std::string_view tag, const std::vector<Attr>& attrs, std::string_view untrusted_body) {
  return Frame(tag, attrs, {Fragment(internal::defuse(untrusted_body, tag))});
}

Fragment Frame(std::string_view tag, const std::vector<Attr>& attrs, const std::vector<Fragment>& parts) {
  std::string out = "<" + std::string(tag);
  for (const auto& a : attrs) out += " " + a.Name + "=" + QuoteAttr(a.Value);
  out += ">\n";
  for (const auto& p : parts) out += p.String();
  out += "\n</" + std::string(tag) + ">\n";
  return Fragment(std::move(out));
}

std::string Token(std::string_view text, int max_chars) {
  std::string_view s = TrimSpace(text);
  std::string out;
  int kept = 0;
  while (!s.empty() && kept < max_chars) {
    DecodedRune r = DecodeRune(s);
    s.remove_prefix(r.size);
    if (!keepRune(r.rune)) continue;
    AppendRune(out, r.rune);
    ++kept;
  }
  // Dropped characters can leave a blank at either end: "! Bob" with max_chars 3 collects " Bo"
  // and returns "Bo".
  return std::string(TrimSpace(out));
}

std::string QuoteAttr(std::string_view value) {
  return Quote(value);
}

}  // namespace tw::hostframe

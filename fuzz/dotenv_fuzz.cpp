// .env reading: a text is read whole or refused at its first bad line with
// an error that names the line and a fixed reason and never quotes the file
// (a broken line may hold a secret); what was read, written back in double
// quotes (with "$" escaped, since double-quoted values expand variables),
// reads again to the same assignments.

#include <algorithm>

#include "base/dotenv.h"
#include "base/error.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

TW_FUZZ_TARGET(dotenv) {
  const std::string_view text = in.Text();
  Result<std::vector<dotenv::Entry>> parsed = dotenv::Parse(text);
  if (!parsed.ok()) {
    const dotenv::ParseError* pe = As<dotenv::ParseError>(parsed.error());
    TW_FUZZ_CHECK(pe != nullptr, "a refusal without its ParseError");
    if (pe == nullptr) return;
    static const char* const kReasons[] = {"missing \"=\"", "invalid key", "unterminated single-quoted value",
                                           "unexpected text after quoted value", "unterminated double-quoted value"};
    bool known = false;
    for (const char* r : kReasons) known = known || pe->reason == r;
    TW_FUZZ_CHECK(known, "an error reason that may quote the file: " + pe->reason);
    const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    TW_FUZZ_CHECK(pe->line >= 1 && static_cast<size_t>(pe->line) <= lines, "the error names no line of the file");
    TW_FUZZ_CHECK_EQ(parsed.error().Message(), "dotenv: line " + std::to_string(pe->line) + ": " + pe->reason,
                     "error text");
    return;
  }
  std::string again;
  for (const dotenv::Entry& e : *parsed) again += e.key + "=" + Quoted(e.value) + "\n";
  Result<std::vector<dotenv::Entry>> reread = dotenv::Parse(again);
  TW_FUZZ_CHECK(reread.ok(), "written assignments do not read: " + Show(again));
  if (!reread.ok()) return;
  TW_FUZZ_CHECK_EQ(reread->size(), parsed->size(), "number of assignments");
  for (size_t i = 0; i < std::min(reread->size(), parsed->size()); ++i) {
    TW_FUZZ_CHECK_EQ((*reread)[i].key, (*parsed)[i].key, "key");
    TW_FUZZ_CHECK_EQ((*reread)[i].value, (*parsed)[i].value, "value");
  }
}

}  // namespace
}  // namespace tw::fuzz

// Defusing untrusted text for host frames: whatever the text, no reserved
// tag survives as a tag (nor, in a block, the block's own tag), only
// backslashes are added, and defusing again changes nothing more.

#include <re2/re2.h>

#include <string>

#include "fuzz.h"
#include "hostframe/hostframe.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(host_frame_text) {
  const std::string_view text = in.Text();
  static const RE2 forged(
      "(?i)<\\s*/?\\s*(?:agent-message|agent-reply|group-turn|line|event|agent-identity|team-roster|group-roster|"
      "team-memory)\\b");
  static const RE2 own("(?i)<\\s*/?\\s*shared-memory\\b");
  const std::string body = hostframe::Text(text).String();
  TW_FUZZ_CHECK(!RE2::PartialMatch(body, forged), "a reserved tag survived defusing");
  TW_FUZZ_CHECK(body.size() >= text.size(), "defusing removed bytes");
  TW_FUZZ_CHECK(hostframe::Text(body).String() == body, "defusing twice changed the text again");

  const std::string block = hostframe::Block("shared-memory", {}, text).String();
  const std::string_view inner =
      std::string_view(block).substr(std::string_view("<shared-memory>\n").size(),
                                     block.size() - std::string_view("<shared-memory>\n\n</shared-memory>\n").size());
  TW_FUZZ_CHECK(!RE2::PartialMatch(inner, forged) && !RE2::PartialMatch(inner, own),
                "a block's body can still open or close a frame");
}

}  // namespace
}  // namespace tw::fuzz

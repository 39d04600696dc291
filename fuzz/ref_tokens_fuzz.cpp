// @-references of typed and pasted text: every token is non-empty, unique,
// free of separators and of trailing punctuation; an escaped path reads back
// as the same token; bare image words are vision references found once; a
// folder token's sub-path never climbs out.

#include <set>
#include <string>

#include "control/refs.h"
#include "control/refs_outside.h"
#include "control/slash_commands.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

using namespace control;

TW_FUZZ_TARGET(ref_tokens) {
  const std::string_view path = in.Field();
  const std::string_view text = in.TakeRest();

  std::set<std::string> seen;
  for (const std::string& tok : parseRefTokens(text)) {
    TW_FUZZ_CHECK(!tok.empty(), "empty token");
    TW_FUZZ_CHECK(seen.insert(tok).second, "repeated token: " + Show(tok));
    TW_FUZZ_CHECK(tok.find_first_of("\n\r\f") == std::string::npos, "separator in token: " + Show(tok));
    TW_FUZZ_CHECK(std::string_view(".,;!?)]}").find(tok.back()) == std::string_view::npos,
                  "trailing punctuation kept: " + Show(tok));
  }

  const bool plain = !path.empty() && path.find_first_of("\n\r\f") == std::string_view::npos &&
                     std::string_view(".,;!?)]}").find(path.back()) == std::string_view::npos;
  if (plain) {
    std::vector<std::string> back = parseRefTokens("@" + EscapeRefPath(path));
    TW_FUZZ_CHECK_EQ(back.size(), size_t{1}, "escaped path split: " + Show(path));
    if (back.size() == 1) TW_FUZZ_CHECK_EQ(back[0], std::string(path), "escaped path changed");
  }

  std::set<std::string> bare;
  for (const ref& r : bareVisionRefs(text)) {
    ref again;
    TW_FUZZ_CHECK(classifyVisionToken(r.path, &again), "bare word is no vision token: " + Show(r.path));
    TW_FUZZ_CHECK(bare.insert(r.path).second, "bare word found twice: " + Show(r.path));
  }

  if (std::optional<std::string> sub = cleanExternalFolderSubpath(path)) {
    TW_FUZZ_CHECK(*sub == "." || isLocalPath(*sub), "sub-path leaves its folder: " + Show(*sub));
  }
  (void)SlashPathLikeLine(text);
  (void)SlashCodeCommentLine(text);
  (void)isImageAttachmentRef(text);
}

}  // namespace
}  // namespace tw::fuzz

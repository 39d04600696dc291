// The session export's render blocks over any stored text: a tool's output,
// an answer, a notice's detail and a structured field (JSON from the stored
// session, which an imported session can fill with anything). Cutting a code
// block loses and adds nothing, no piece is longer than 32,768 bytes, a cut
// never lands inside a well-formed UTF-8 sequence, a fence is longer than
// every run of backticks it encloses, and the Markdown holds every block's
// text.

#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz.h"
#include "sessionexport/document.h"

namespace tw::fuzz {
namespace {

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

TW_FUZZ_TARGET(session_export) {
  const std::string_view kind = in.Field();
  const std::string_view structured = in.Field();
  const std::string text(in.TakeRest());

  sessionexport::Item item;
  item.SetString("kind", kind == "tool" || kind == "assistant" ? kind : std::string_view("notice"));
  item.SetString("text", text);
  item.SetString("output", text);
  item.SetString("detail", text);
  item.SetString("reasoning", text);
  if (json::Value::Parse(structured).ok()) item.SetJSON("decisionReceipt", std::string(structured));

  std::string markdown;
  Error err = sessionexport::WriteItemMarkdown(
      [&](std::string_view piece) {
        markdown.append(piece);
        return Error{};
      },
      item);
  TW_FUZZ_CHECK(!err, "a write into memory failed");

  for (const sessionexport::Block& block : sessionexport::ItemBlocks(item)) {
    TW_FUZZ_CHECK(markdown.find(block.text) != std::string::npos, "the Markdown lacks a block's text");
    if (block.kind == "code") {
      const std::string fence = sessionexport::Fence(block.text);
      TW_FUZZ_CHECK(fence.size() >= 3, "a fence shorter than three backticks");
      TW_FUZZ_CHECK(block.text.find(fence) == std::string::npos, "a fence that the text holds");
    }
    const bool valid = ValidUTF8(block.text);
    std::string joined;
    const std::vector<sessionexport::Block> pieces = sessionexport::SplitBlock(block);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const sessionexport::Block& piece = pieces[i];
      TW_FUZZ_CHECK(piece.kind == block.kind && piece.label == block.label, "a piece lost its kind or label");
      if (block.kind == "code") TW_FUZZ_CHECK(piece.text.size() <= 32768, "a code piece over 32768 bytes");
      if (i > 0 && valid) TW_FUZZ_CHECK(!continuation(piece.text.front()), "a cut inside a character");
      joined += piece.text;
    }
    TW_FUZZ_CHECK(joined == block.text, "cutting changed the text: " + Show(block.text));
  }
}

}  // namespace tw::fuzz

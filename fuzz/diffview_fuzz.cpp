// The diff view over any unified diff text (a file's content): it never
// crashes, its lines hold no line feed and no control character, without
// colour no escape at all and with colour only its own SGR styles, and a
// fold limit bounds the body.

#include <string>

#include "cli/render/diffview.h"
#include "cli/render/highlight.h"
#include "cli/render/theme.h"
#include "fuzz.h"
#include "termtext/termtext.h"

namespace tw::fuzz {
namespace {

bool sgr(std::string_view esc) {
  if (esc.size() < 3 || esc.substr(0, 2) != "\x1b[" || esc.back() != 'm') return false;
  for (char c : esc.substr(2, esc.size() - 3)) {
    if ((c < '0' || c > '9') && c != ';') return false;
  }
  return true;
}

void checkLine(const std::string& line, bool colour) {
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      TW_FUZZ_CHECK(colour, "an escape without colour: " + Show(line));
      const size_t n = termtext::EscapeLength(line, i);
      TW_FUZZ_CHECK(sgr(std::string_view(line).substr(i, n)), "a foreign escape: " + Show(line.substr(i, n)));
      i += n - 1;
      continue;
    }
    TW_FUZZ_CHECK(c >= 0x20 && c != 0x7f, "a control character in a line: " + Show(line));
    if (c == 0xC2 && i + 1 < line.size()) {
      const auto d = static_cast<unsigned char>(line[i + 1]);
      TW_FUZZ_CHECK(d < 0x80 || d > 0x9f, "a C1 control in a line: " + Show(line));
    }
  }
}

TW_FUZZ_TARGET(diffview) {
  const int width = static_cast<int>(in.Below(160));
  const int fold = static_cast<int>(in.Below(60));
  const std::string_view diff = in.TakeRest();
  // Deterministic whatever is installed: the highlighter stays out.
  cli::render::setHighlightModulePath("/nonexistent/tarnwick-highlight.so");
  for (termtext::Profile p : {termtext::Profile::kASCII, termtext::Profile::kTrueColor}) {
    cli::render::setColorProfile(p);
    const bool colour = p == termtext::Profile::kTrueColor;
    const std::vector<std::string> body = cli::render::diffBody(diff, "x.go", width, fold);
    if (fold > 0) TW_FUZZ_CHECK(body.size() <= static_cast<size_t>(fold), "the fold limit is exceeded");
    for (const std::string& line : body) checkLine(line, colour);
    for (const std::string& line : cli::render::diffBlock("edit_file", R"({"path":"x.go"})", diff, 1, 1, width, fold)) {
      checkLine(line, colour);
    }
  }
}

}  // namespace
}  // namespace tw::fuzz

// The Markdown and math renderer over any answer text: it never crashes, the
// only escapes in its output are its own (SGR styles, and in the copy form the
// copy-span markers), no C1 control survives, and the copy form shows the
// same text as the display form. The text is rendered a second time with its
// control characters spelled as character references ("&#27;", "&#x9b;"),
// which the parser decodes after the source was filtered.

#include <cstdio>
#include <string>

#include "cli/render/markdown.h"
#include "cli/render/math.h"
#include "cli/render/theme.h"
#include "fuzz.h"
#include "termtext/termtext.h"

namespace tw::fuzz {
namespace {

bool ownEscape(std::string_view esc, bool copy) {
  if (esc.size() >= 3 && esc.substr(0, 2) == "\x1b[" && esc.back() == 'm') {
    for (char c : esc.substr(2, esc.size() - 3)) {
      if ((c < '0' || c > '9') && c != ';') return false;
    }
    return true;
  }
  return copy && esc.rfind("\x1b]1337;tarnwick-copy-span", 0) == 0 && esc.back() == '\x07';
}

void checkOutput(const std::string& out, bool copy) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      const size_t n = termtext::EscapeLength(out, i);
      TW_FUZZ_CHECK(ownEscape(std::string_view(out).substr(i, n), copy),
                    "a foreign escape in the output: " + Show(out.substr(i, n)));
      i += n - 1;
      continue;
    }
    TW_FUZZ_CHECK(c >= 0x20 || c == '\n' || c == '\t', "a control character in the output: " + Show(out));
    TW_FUZZ_CHECK(c != 0x7f, "DEL in the output");
    if (c == 0xC2 && i + 1 < out.size()) {
      const auto d = static_cast<unsigned char>(out[i + 1]);
      TW_FUZZ_CHECK(d < 0x80 || d > 0x9f, "a C1 control in the output: " + Show(out));
    }
  }
}

// The text with every C0 control but LF, DEL and every C1 control written
// as a decimal or hexadecimal character reference, the form chosen by rng.
std::string spelledAsReferences(std::string_view text, Rng& rng) {
  std::string out;
  const auto reference = [&](unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, rng.Below(2) ? "&#%u;" : "&#x%x;", code);
    out += buf;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) {
      reference(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      reference(static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void checkRendering(std::string_view text, int width) {
  cli::render::mdRenderer r(width);
  const std::string display = r.Render(text);
  const std::string copy = r.RenderCopy(text, "7");
  checkOutput(display, false);
  checkOutput(copy, true);
  TW_FUZZ_CHECK_EQ(termtext::Strip(copy), termtext::Strip(display), "the copy form shows other text");
  TW_FUZZ_CHECK(display.empty() || display.back() == '\n', "no final line feed");
}

TW_FUZZ_TARGET(markdown) {
  const int width = static_cast<int>(in.Below(120));
  const std::string_view text = in.TakeRest();
  cli::render::setColorProfile(termtext::Profile::kTrueColor);
  checkRendering(text, width);
  Rng rng(text);
  checkRendering(spelledAsReferences(text, rng), width);
  (void)cli::render::latexToUnicode(text);
}

}  // namespace
}  // namespace tw::fuzz

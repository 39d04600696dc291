// Skill-watch helper frames: a body is decoded or refused, never crashes;
// a decoded frame, written back, decodes to the same fields; the reader of
// a whole frame (length and body) on a pipe agrees with the body decoder.

#include <unistd.h>

#include "base/error.h"
#include "fuzz.h"
#include "skill/skillwatch/frame.h"

namespace tw::fuzz {
namespace {

using skill::skillwatch::decodeFrame;
using skill::skillwatch::encodeFrame;
using skill::skillwatch::frame;
using skill::skillwatch::readFrame;

TW_FUZZ_TARGET(skillwatch_frame) {
  const std::string_view text = in.Text();
  if (text.size() > 65000) return;
  Result<frame> f = decodeFrame(text);

  int p[2];
  if (::pipe(p) != 0) return;
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::string wire(4, '\0');
  for (int i = 0; i < 4; i++) wire[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  wire += text;
  const bool wrote = ::write(p[1], wire.data(), wire.size()) == static_cast<ssize_t>(wire.size());
  ::close(p[1]);
  if (wrote) {
    Result<frame> r = readFrame(p[0]);
    TW_FUZZ_CHECK(r.ok() == (f.ok() && n > 0), "the frame reader and the body decoder disagree");
  }
  ::close(p[0]);
  if (!f.ok()) return;

  Result<frame> again = decodeFrame(encodeFrame(*f));
  TW_FUZZ_CHECK(again.ok(), "a written frame does not read");
  if (!again.ok()) return;
  TW_FUZZ_CHECK_EQ(static_cast<int>(again->Kind), static_cast<int>(f->Kind), "kind");
  TW_FUZZ_CHECK_EQ(again->ID, f->ID, "id");
  TW_FUZZ_CHECK_EQ(again->RootGen, f->RootGen, "rootGen");
  TW_FUZZ_CHECK_EQ(again->Op, f->Op, "op");
  TW_FUZZ_CHECK(again->Dirs == f->Dirs, "dirs");
}

}  // namespace
}  // namespace tw::fuzz

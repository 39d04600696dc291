// The session log scanner over any bytes of an "events.frames" file: the
// scan ends, delivers commits with consecutive sequences from 1, the
// verified prefix alone scans to the same commits, a cut inside its last
// commit loses only that commit, and the delivered commits re-encoded scan
// back to themselves (session/frames_property.h).

#include "fuzz.h"
#include "session/frames_property.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(session_frames) {
  const Error err = session::checkFrameScanProperties(in.Text());
  TW_FUZZ_CHECK(!err, err.Message());
}

}  // namespace
}  // namespace tw::fuzz

#pragma once

// The frames between the skill-watch service and its helper child: a 4-byte
// little-endian length N (1 to 8388608) and N bytes of one JSON object.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw::skill::skillwatch {

enum wireKind : uint8_t {
  kindRegister = 1,
  kindCancel = 2,
  kindShutdown = 3,
  kindPing = 4,
  kindReady = 5,
  kindOK = 6,
  kindEvent = 7,
  kindError = 8,
  kindPong = 9,
};

inline constexpr uint32_t kMaxFrameBytes = 8388608;

struct frame {
  uint8_t Kind = 0;
  uint64_t ID = 0;
  uint64_t RootGen = 0;
  uint32_t Op = 0;
  std::vector<std::string> Dirs;
  std::string Msg;
};

// The JSON body: "kind" always, every other key only when not zero or empty.
std::string encodeFrame(const frame& f);
// Writes one whole frame to fd; refuses a body over 8388608 bytes.
Error writeFrame(int fd, const frame& f);
// Reads one frame from fd: the length, then the body. A length of 0 or over
// 8388608, a short read or a body that is not a frame object fails.
Result<frame> readFrame(int fd);
// Decodes a body as readFrame does (for the fuzz target and tests).
Result<frame> decodeFrame(std::string_view body);

}  // namespace tw::skill::skillwatch

/*
 * Turns a frame into bytes on a file descriptor and back. writeFrame encodes the JSON body, puts
 * its length in front and sends both; readFrame takes the length, checks it and reads exactly that
 * many bytes for decodeFrame. Nothing here locks, so callers that share a descriptor must take
 * turns or pieces of two frames could mix.
 */
#include "skill/skillwatch/frame.h"

#include <errno.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tw::skill::skillwatch {

namespace {

// A write may take fewer bytes than asked, so the loop moves on by what was taken. A call
// interrupted by a signal is repeated.
Error writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", "watch helper frame", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Error readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", "watch helper frame", errno);
    }
    // The end of input between two frames is reported this way too, so a peer that closed its end
    // shows up as an error.
    if (r == 0) return Error::New("watch helper frame: unexpected end of input");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

std::string encodeFrame(const frame& f) {
  nlohmann::ordered_json j;
  j["kind"] = f.Kind;
  // Keys left out come back as zero, because decodeFrame starts from a default frame. Kind 6 with
  // id 5 becomes {"kind":6,"id":5}.
  if (f.ID != 0) j["id"] = f.ID;
  if (f.RootGen != 0) j["rootGen"] = f.RootGen;
  if (f.Op != 0) j["op"] = f.Op;
  if (!f.Dirs.empty()) j["dirs"] = f.Dirs;
  if (!f.Msg.empty()) j["msg"] = f.Msg;
  // In its strict mode dump would throw on invalid UTF-8; this mode substitutes a replacement
  // character.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error writeFrame(int fd, const frame& f) {
  const std::string body = encodeFrame(f);
  if (body.size() > kMaxFrameBytes)
    return Error::New("watch helper frame exceeds " + std::to_string(kMaxFrameBytes) + " bytes");
  std::string out(4, '\0');
  const uint32_t n = static_cast<uint32_t>(body.size());
  // A body of 300 bytes gives the length bytes 44, 1, 0, 0.
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out += body;
  return writeAll(fd, out.data(), out.size());
}

Result<frame> decodeFrame(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("watch helper frame: body is not a JSON object");
  frame f;
  try {
    if (auto it = j.find("kind"); it != j.end()) f.Kind = it->get<uint8_t>();
    if (auto it = j.find("id"); it != j.end()) f.ID = it->get<uint64_t>();
    if (auto it = j.find("rootGen"); it != j.end()) f.RootGen = it->get<uint64_t>();
    if (auto it = j.find("op"); it != j.end()) f.Op = it->get<uint32_t>();
    if (auto it = j.find("dirs"); it != j.end() && !it->is_null()) f.Dirs = it->get<std::vector<std::string>>();
    if (auto it = j.find("msg"); it != j.end()) f.Msg = it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Error::New(std::string("watch helper frame: ") + e.what());
  }
  return f;
}

Result<frame> readFrame(int fd) {
  unsigned char len[4];
  TW_TRY(readAll(fd, reinterpret_cast<char*>(len), 4));
  const uint32_t n = static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
                     static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24;
  // The check comes before the body is allocated, so a damaged length cannot ask for nearly 4 GiB.
  if (n == 0 || n > kMaxFrameBytes) return Error::New("watch helper frame size " + std::to_string(n) + " out of range");
  std::string body(n, '\0');
  TW_TRY(readAll(fd, body.data(), n));
  return decodeFrame(body);
}

}  // namespace tw::skill::skillwatch

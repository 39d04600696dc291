#pragma once

// Text encodings of user files: detection of a file's charset, decoding to
// UTF-8 for the model and the tools, and encoding edited text back into the
// file's own charset so that an edited file keeps its encoding. Supported:
// UTF-8 with or without a byte-order mark, UTF-16 in either byte order with
// or without a mark, GB18030 and GBK. Everything here is thread-safe.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::textenc {

// The charset of a file. The numbers are stored in checkpoint records and
// never change.
enum class Kind : int {
  kUTF8 = 0,        // UTF-8 without a mark (also plain ASCII)
  kUTF8BOM = 1,     // UTF-8 beginning with EF BB BF
  kUTF16LEBOM = 2,  // UTF-16 little-endian beginning with FF FE
  kUTF16BEBOM = 3,  // UTF-16 big-endian beginning with FE FF
  kGB18030 = 4,
  kUnknown = 5,  // none of the others; the bytes are kept as they are
  kUTF16LE = 6,  // UTF-16 little-endian without a mark
  kUTF16BE = 7,  // UTF-16 big-endian without a mark
  kGBK = 8,
};

// The charset of a whole file. Never fails: undecodable data is kUnknown.
Kind Detect(std::string_view bytes);

// The charset of the first part of a file, and the leading part of `bytes`
// that the kind covers (a character cut at the end of the fragment is left
// out for UTF-8, GB18030 and GBK).
struct Fragment {
  Kind kind;
  std::string_view covered;
};
Fragment DetectFragment(std::string_view bytes);

// Byte-order-mark check of a file's head only (at most 3 bytes are looked
// at): kUTF8BOM, kUTF16LEBOM, kUTF16BEBOM, else kUTF8.
Kind DetectQuick(std::string_view head);

// UTF-16 without a mark, by the pattern of zero bytes (16 bytes or more):
// kUTF16LE or kUTF16BE, or nothing.
std::optional<Kind> DetectUTF16NoBOM(std::string_view bytes);

// Detects and decodes to UTF-8. kUnknown data comes back unchanged.
struct Decoded {
  Kind kind;
  std::string text;
};
Decoded DetectAndDecode(std::string_view bytes);
std::string DecodeToUTF8(std::string_view bytes);

// Reads a whole file and decodes it; the read error is returned unchanged.
Result<std::string> ReadFileUTF8(std::string_view path);

// Decodes bytes of the given kind to UTF-8. Marks are dropped (kinds 1-3
// expect the bytes to begin with their mark); unpaired UTF-16 surrogates and
// undecodable GB18030/GBK sequences become U+FFFD; kinds 0 and 5 come back
// unchanged.
std::string Decode(std::string_view bytes, Kind kind);

// Decodes a file piece by piece. Feed() returns the UTF-8 of what it could
// decode so far and keeps a character that is cut at the end of a piece for
// the next call; Finish() flushes the rest.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  virtual Result<std::string> Feed(std::string_view piece) = 0;
  virtual std::string Finish() = 0;
};
// A streaming decoder for kUTF16LEBOM/kUTF16BEBOM (which expect and consume
// the mark: a missing mark fails with "missing byte order mark"),
// kUTF16LE/kUTF16BE, kGB18030 and kGBK; nullptr for the other kinds, whose
// bytes are used as UTF-8.
std::unique_ptr<StreamDecoder> Decoder(Kind kind);

// The sentinel inside every UnencodableError:
// "character not representable in the file's encoding".
extern const Error kErrUnencodable;

// The payload of Encode's failure. Its text is
// "'😀' (U+1F600) at byte 12 cannot be written in GBK, the file's encoding".
struct UnencodableError {
  std::string charset;  // display name: "GB18030" or "GBK"
  char32_t rune = 0;
  size_t offset = 0;  // byte offset in the UTF-8 text
};

// Encodes UTF-8 text into the given kind (with its mark for kinds 1-3).
// Fails only for GB18030 and GBK, with an UnencodableError naming the first
// character that the charset cannot hold. Kinds 0 and 5 return the text.
Result<std::string> Encode(std::string_view text, Kind kind);

// Command output, possibly cut at arbitrary byte positions.
struct Cut {
  bool start = false;  // the beginning was cut off
  bool end = false;    // the end was cut off
};
// Turns command output into valid UTF-8: cut characters at the edges are
// dropped, valid UTF-8 is kept, anything else goes through charset detection
// (data of unknown charset is read as GB18030 with replacement characters).
std::string DecodeOutput(std::string_view bytes, Cut cut);

}  // namespace tw::textenc

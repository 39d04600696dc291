#pragma once

// The receipts journal of one bot account: before a message becomes a turn
// the runtime claims it here, and only the first claim of a key succeeds,
// so each message reaches a session at most once, across restarts too. The
// journal (`<account key>.receipts.json` in the bot directory) is a compact
// JSON array of the SHA-256 digests (lowercase hex) of the claimed keys, in
// claiming order; it never holds a chat identifier or a message text.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::desktop::botchannels {

inline constexpr size_t kMaxReceiptBytes = 2 << 20;
inline constexpr size_t kMaxReceipts = 20000;

class Receipts {
 public:
  explicit Receipts(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // True when the key is claimed now (process the message), false when it
  // was claimed before (drop it). Errors: "cannot read bot receipts",
  // "invalid bot receipts", "bot receipt journal is full; archive this
  // connection before continuing", or the failure of the file's
  // replacement; on error nothing was recorded. Thread-safe per value.
  Result<bool> Claim(std::string_view key);

 private:
  std::mutex mu_;
  const std::string path_;
};

// The digests of a journal's text: empty and `null` give none; anything
// but a JSON array of text, or more than 2 MiB, "invalid bot receipts".
Result<std::vector<std::string>> DecodeReceipts(std::string_view text);

}  // namespace tw::desktop::botchannels

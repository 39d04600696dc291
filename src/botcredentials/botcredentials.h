#pragma once

// Bot credential masking, in both programs: the bot connection directory
// (the data home's `bot-channels`) becomes a host secret path, and a watched
// source of the process-wide secret mask yields every stored bot secret
// ("BOT_<id>") from `connections.json` and `connections.pre-members.json`,
// read again at every use of the mask, so that a secret saved after start-up
// is masked without a restart. A file that cannot be read marks the source
// failed, which blocks new outbound model requests until it is repaired.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::botcredentials {

// The part of a stored connection the masking reads.
struct Credential {
  std::string id;
  std::string secret;

  friend bool operator==(const Credential&, const Credential&) = default;
};

// The mask key of a directory's source: "bot-channels:" + dir.
std::string SourceKey(std::string_view dir);

// Installs the masking of `dir`. Installations are counted per directory:
// one watched source exists while any is in force. The returned release
// function does its work the first time it is called; later calls do
// nothing. Thread-safe.
std::function<void()> Install(const std::string& dir);

// The credentials of one file: a missing file is an empty list; a file that
// cannot be opened "cannot read bot credential snapshot"; one over 1 MiB or
// not a JSON array of objects with text members `id` and `secret`
// "invalid bot credential snapshot".
Result<std::vector<Credential>> ReadCredentialSnapshot(const std::string& path);
// The same for the bytes of such a file.
Result<std::vector<Credential>> DecodeCredentialSnapshot(std::string_view text);

}  // namespace tw::botcredentials

/*
 * Records claimed message keys as digests in a journal file. Claim reads the whole journal, lets
 * DecodeReceipts check it, looks for the key's digest and, if it is new, rewrites the file with
 * the digest appended. Nothing is cached between calls, so the file is the one source of truth.
 */
#include "desktop/botchannels/receipts.h"

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/json.h"
#include "base/read_file.h"
#include "desktop/botchannels/replace.h"

namespace tw::desktop::botchannels {

Result<std::vector<std::string>> DecodeReceipts(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const Error invalid = Error::New("invalid bot receipts");
  if (text.size() > kMaxReceiptBytes) return invalid;
  Result<json::Value> v = json::Value::Parse(text);
  if (!v.ok()) return invalid;
  if (v->IsNull()) return out;
  if (!v->IsArray()) return invalid;
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const json::Value e = v->At(i);
    if (!e.IsString()) return invalid;
    out.emplace_back(e.AsString());
  }
  return out;
}

Result<bool> Receipts::Claim(std::string_view key) {
  // Held from the read to the replacement; otherwise two threads could both miss the same key and
  // both claim it.
  std::lock_guard<std::mutex> lock(mu_);
  Result<std::string> raw = ReadWholeFile(path_, 0, kMaxReceiptBytes + 1);
  std::string text;
  if (raw.ok()) {
    text = std::move(*raw);
  } else if (ErrnoOf(raw.error()) == 0) {
    // An error without an errno does not come from the system but from the content, such as one
    // over the size limit.
    return Error::New("invalid bot receipts");
  } else if (ErrnoOf(raw.error()) != ENOENT) {
    return Error::New("cannot read bot receipts");
  }
  TW_ASSIGN_OR_RETURN(std::vector<std::string> digests, DecodeReceipts(text));
  const std::string digest = Sha256Hex(key);
  // Looked up before the count is checked, so a full journal still recognises old keys.
  if (std::find(digests.begin(), digests.end(), digest) != digests.end()) return false;
  if (digests.size() >= kMaxReceipts) {
    return Error::New("bot receipt journal is full; archive this connection before continuing");
  }
  std::string next;
  next.reserve(text.size() + digest.size() + 4);
  next += '[';
  for (const std::string& d : digests) {
    json::AppendQuoted(next, d);
    next += ',';
  }
  json::AppendQuoted(next, digest);
  next += ']';
  // True is returned after the replacement has succeeded, so a claim that could not be stored is
  // never reported as won.
  TW_TRY(replaceFile(path_, ".receipts-", next));
  return true;
}

}  // namespace tw::desktop::botchannels

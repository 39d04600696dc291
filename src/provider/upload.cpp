/*
 * Sends one image to a provider's files endpoint as a multipart form and returns the file
 * identifier from the answer. Size and key are checked first, then the file name is cleaned and
 * the endpoint derived, so bad input fails before any request is made. The protocol decides both
 * the path and the headers. Transport errors, refusals and unusable answers come back as errors
 * with a common prefix.
 */
#include "provider/upload.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "provider/image.h"
#include "secrets/mask.h"
#include "secrets/redact.h"

namespace tw::provider {

namespace {

constexpr size_t kMaxImage = 64u << 20;
constexpr size_t kMaxAnswer = 1u << 20;
constexpr Duration kUploadTimeout = std::chrono::seconds(120);

// Ignores case and surrounding space, so " Anthropic " matches.
bool IsAnthropic(std::string_view protocol) {
  return EqualFoldASCII(TrimSpace(protocol), "anthropic");
}

// A value for a quoted header parameter: backslashes and quotes escaped.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

struct AnswerID {
  std::string id;
};
TW_JSON_FIELDS(AnswerID, TW_JSON_FIELD(id, "id"));

}  // namespace

Result<std::string> filesEndpoint(std::string_view base_url, std::string_view protocol) {
  std::string_view base = TrimSpace(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return Error::New("files api: empty base url");
  if (base.ends_with("/v1")) base.remove_suffix(3);
  return std::string(base) + (IsAnthropic(protocol) ? "/v1/files" : "/files");
}

std::string sanitizeUploadFilename(std::string_view name) {
  std::string s = ReplaceAll(TrimSpace(name), "\\", "/");
  std::string base;
  if (s.empty()) {
    base = ".";
  } else {
    size_t end = s.find_last_not_of('/');
    if (end == std::string::npos) {
      base = "/";
    } else {
      // For "dir/sub/" the last character that is not a slash is at 6, leaving "dir/sub", and the
      // slash at 3 gives "sub".
      s.resize(end + 1);
      size_t slash = s.rfind('/');
      base = slash == std::string::npos ? s : s.substr(slash + 1);
    }
  }
  if (base.empty() || base == "." || base == "/") base = "image.png";
  // Cuts by code point, not byte, so a multi-byte character is never split.
  if (RuneCount(base) > 512) {
    std::string cut;
    std::string_view rest = base;
    for (int i = 0; i < 512 && !rest.empty(); ++i) {
      DecodedRune r = DecodeRune(rest);
      cut.append(rest.substr(0, r.size));
      rest.remove_prefix(r.size);
    }
    base = std::move(cut);
  }
  // CR, LF and other control characters would break the part's header.
  for (char& c : base) {
    // With a signed char, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  return base;
}

Result<std::string> UploadUserDataFile(const Context& ctx, std::string_view base_url, std::string_view api_key,
                                       bool bearer, std::string_view protocol, std::string_view file_name,
                                       std::string_view image, const netclient::Client* client) {
  if (image.empty() || image.size() > kMaxImage) {
    return Error::New("files api image must be between 1 byte and 64 MiB");
  }
  if (TrimSpace(api_key).empty()) return Error::New("files api: missing api key");
  std::string name = sanitizeUploadFilename(file_name);
  TW_ASSIGN_OR_RETURN(std::string endpoint, filesEndpoint(base_url, protocol));

  // A fresh random delimiter of 60 hex digits makes a clash with bytes inside the image very
  // unlikely.
  std::string boundary = RandomHex(30);
  std::string body;
  // The extra 512 bytes leave room for the form text around the image; a long name merely makes
  // the string grow.
  body.reserve(image.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"purpose\"\r\n\r\n";
  body += "user_data\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + EscapeQuotes(name) + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += image;
  body += "\r\n--" + boundary + "--\r\n";

  netclient::Request req{.method = "POST", .url = endpoint, .body = std::move(body)};
  req.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  std::string key(api_key);
  if (IsAnthropic(protocol)) {
    if (bearer) {
      req.header.Set("Authorization", "Bearer " + key);
    } else {
      req.header.Set("x-api-key", key);
    }
    req.header.Set("anthropic-beta", "files-api-2025-04-14");
  } else {
    req.header.Set("Authorization", "Bearer " + key);
  }

  // Never a bare transport: the runtime's client follows the proxy setting.
  netclient::Client c = client ? *client : netclient::DefaultClient().WithTimeout(kUploadTimeout);
  auto resp = c.Do(ctx, std::move(req));
  if (!resp.ok()) return Errorf("files api: %w", resp.error());
  auto answer = resp->ReadAll(kMaxAnswer);
  // Closed before the read is checked, so a failed read releases the response too.
  resp->Close();
  if (!answer.ok()) return Errorf("files api: %w", answer.error());

  if (resp->status >= 200 && resp->status <= 299) {
    auto decoded = json::Unmarshal<AnswerID>(*answer);
    // An answer that does not decode gives an empty id, and so the same error as one without a
    // usable identifier.
    std::string id = decoded.ok() ? std::string(TrimSpace(decoded->id)) : "";
    if (IsImageFileID(id)) return id;
    return Error::New("files api: missing file_id");
  }
  // The server may echo credentials, so its text is redacted and masked before it enters the error
  // message.
  std::string shown = secrets::Masker().String(secrets::RedactCredentials(TrimSpace(*answer)));
  return Errorf("files api: HTTP %d: %s", resp->status, shown);
}

}  // namespace tw::provider

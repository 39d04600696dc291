#pragma once

// Uploads of user data files: one image sent to a provider's files endpoint,
// answered with the identifier ("file-api-...") that later messages carry as
// an image input of kind "files".

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "netclient/http.h"

namespace tw::provider {

// Uploads `image` (1 byte to 64 MiB) as "user_data" to the files endpoint of
// base_url: "<base>/v1/files" for protocol "anthropic" (with the files beta
// header, and the key as a bearer token when `bearer` is set, else as
// x-api-key), "<base>/files" otherwise (bearer token); a trailing "/v1" of
// the base is dropped first. `client` may be null: the runtime's configured
// client is used then, with a 120 s overall time-out. Fails with the texts
// "files api image must be between 1 byte and 64 MiB", "files api: missing
// api key", "files api: empty base url", "files api: <transport error>",
// "files api: HTTP <code>: <body>" (credential-redacted) and "files api:
// missing file_id" (an answer without an uploaded-file identifier).
Result<std::string> UploadUserDataFile(const Context& ctx, std::string_view base_url, std::string_view api_key,
                                       bool bearer, std::string_view protocol, std::string_view file_name,
                                       std::string_view image, const netclient::Client* client = nullptr);

// The files endpoint of a base URL for a protocol (filesEndpoint).
Result<std::string> filesEndpoint(std::string_view base_url, std::string_view protocol);
// The file name as sent: the last path element of the trimmed name (with
// "\" as a separator), "image.png" for an empty one, at most 512 code points,
// control characters replaced by "_".
std::string sanitizeUploadFilename(std::string_view name);

}  // namespace tw::provider

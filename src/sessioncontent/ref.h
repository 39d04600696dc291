#pragma once

// The reference of one object in a session's content store.

#include <cstdint>
#include <string>

#include "base/json.h"

namespace tw::sessioncontent {

struct Ref {
  std::string digest;           // "digest": SHA-256 of the content, lower-case hex
  int64_t bytes = 0;            // "bytes"
  std::string media_type;       // "mediaType", omitted when empty
  std::string name;             // "name", omitted when empty
  std::string index_digest;     // "indexDigest", omitted when empty
  int64_t integrity_block = 0;  // "integrityBlockBytes", omitted when 0

  bool operator==(const Ref&) const = default;
};

TW_JSON_RECORD(Ref, TW_JSON_FIELD(digest, "digest"), TW_JSON_FIELD(bytes, "bytes"),
               TW_JSON_FIELD(media_type, "mediaType", json::OmitEmpty), TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(index_digest, "indexDigest", json::OmitEmpty),
               TW_JSON_FIELD(integrity_block, "integrityBlockBytes", json::OmitEmpty));

}  // namespace tw::sessioncontent

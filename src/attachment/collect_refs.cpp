/*
 * Walks a parsed JSON text depth first and gathers the attachment references in it, one for each
 * distinct digest, byte count and index digest. Objects qualify by their shape, not their
 * position, and the walk continues inside those that matched. The result follows the map's key
 * order, not document order; empty or unparsable text gives an empty list.
 */
#include "attachment/collect_refs.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "base/json.h"

namespace tw::attachment {
namespace {

std::string stringField(const json::Value& obj, std::string_view key) {
  auto v = obj.Find(key);
  if (!v || !v->IsString()) return "";
  return std::string(v->AsString());
}

int64_t numberField(const json::Value& obj, std::string_view key) {
  auto v = obj.Find(key);
  if (!v || !v->IsNumber()) return 0;
  auto d = v->AsDouble();
  if (!d.ok() || std::isnan(*d)) return 0;
  const double t = std::trunc(*d);
  // Converting an out-of-range double to int64_t is undefined, so values are clamped first: 1e19
  // becomes the maximum.
  if (t >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (t <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

bool attachmentRefFromMap(const json::Value& obj, sessioncontent::Ref& out) {
  std::optional<json::Value> candidate;
  if (auto content = obj.Find("content"); content && content->IsObject()) {
    candidate = *content;
  } else {
    auto digest = obj.Find("digest");
    auto v = obj.Find("v");
    // Without a content object, the object itself must hold a string digest and no non-null "v".
    if (!digest || !digest->IsString() || (v && !v->IsNull())) return false;
    candidate = obj;
  }
  out = sessioncontent::Ref{};
  out.digest = stringField(*candidate, "digest");
  out.media_type = stringField(*candidate, "mediaType");
  out.name = stringField(*candidate, "name");
  out.index_digest = stringField(*candidate, "indexDigest");
  if (out.digest.empty()) return false;
  out.bytes = numberField(*candidate, "bytes");
  out.integrity_block = numberField(*candidate, "integrityBlockBytes");
  // Sizes that are missing, negative or truncated to zero, such as 0.5, disqualify the reference.
  return out.bytes > 0;
}

void walkValue(const json::Value& v, std::map<std::string, sessioncontent::Ref>& found, int depth) {
  // The parser bounds nesting; the guard keeps a hand-built value safe too.
  if (depth > 10000) return;
  if (v.IsObject()) {
    sessioncontent::Ref ref;
    if (attachmentRefFromMap(v, ref)) {
      // A later duplicate overwrites the earlier one, so its name and media type win.
      found[ref.digest + "::" + std::to_string(ref.bytes) + "::" + ref.index_digest] = ref;
    }
    for (size_t i = 0; i < v.size(); ++i) walkValue(v.ValueAt(i), found, depth + 1);
  } else if (v.IsArray()) {
    for (size_t i = 0; i < v.size(); ++i) walkValue(v.At(i), found, depth + 1);
  }
}

}  // namespace

std::vector<sessioncontent::Ref> CollectJSONRefs(std::string_view data) {
  if (data.empty()) return {};
  auto doc = json::Value::Parse(data);
  if (!doc.ok()) return {};
  std::map<std::string, sessioncontent::Ref> found;
  walkValue(*doc, found, 0);
  std::vector<sessioncontent::Ref> out;
  out.reserve(found.size());
  for (auto& [key, ref] : found) out.push_back(std::move(ref));
  return out;
}

}  // namespace tw::attachment

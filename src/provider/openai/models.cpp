/*
 * Fetches a connection's model list and turns loosely shaped JSON into one entry per model id.
 * FetchModelCatalogWithOptions does the work in a fixed order: transport, URL, headers, bounded
 * read, status, decoding, then a merge of repeated ids; the first step to fail ends the fetch with
 * its own message. Entries that cannot be read are skipped, so one bad entry does not lose the
 * list. FetchModelsWithOptions reduces the same result to ids, and a non-200 answer travels as a
 * typed error that IsModelFetchEndpointMiss can recognise.
 */
#include "provider/openai/models.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "netclient/http.h"
#include "provider/openai/http_headers.h"
#include "provider/openai/vendor.h"

namespace tw::provider::openai {

namespace {

std::string truncateFetchBody(std::string_view body) {
  body = TrimSpace(body);
  if (RuneCount(body) <= 512) return std::string(body);
  size_t pos = 0;
  // Steps over whole characters while adding up their byte sizes, so the cut never falls inside a
  // multi-byte character.
  for (int i = 0; i < 512; ++i) pos += DecodeRune(body.substr(pos)).size;
  return std::string(body.substr(0, pos)) + "...";
}

void applyModelFetchAPIKeyHeader(netclient::Header& header, std::string_view url, std::string_view api_key,
                                 std::string_view mode) {
  const std::string_view key = TrimSpace(api_key);
  if (key.empty()) return;
  if (mode == "bearer") {
    header.Set("Authorization", "Bearer " + std::string(key));
  } else if (mode == "x-api-key") {
    header.Set("x-api-key", key);
  } else {
    // Any mode other than the two exact spellings above lands here, where the base URL decides the
    // field.
    applyAPIKeyHeader(header, url, key);
  }
}

// One element that is not a string or not a known kind voids the whole list: ["text","audio"]
// gives nullopt, not ["text"], so a model is not shown as text-only on half-understood data.
std::optional<std::vector<std::string>> decodeModalitiesValue(const json::Value& v) {
  if (!v.IsArray() || v.size() == 0) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 0; i < v.size(); ++i) {
    const json::Value e = v.At(i);
    if (!e.IsString()) return std::nullopt;
    std::string m = ToLower(TrimSpace(e.AsString()));
    if (m != "text" && m != "image") return std::nullopt;
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  // With repeats dropped, two values are the most there can be, so this is the only order that
  // needs turning.
  if (out == std::vector<std::string>{"image", "text"}) out = {"text", "image"};
  return out;
}

std::optional<std::vector<std::string>> decodeVisionBool(const json::Value& v) {
  if (!v.IsBool()) return std::nullopt;
  if (v.AsBool()) return std::vector<std::string>{"text", "image"};
  return std::vector<std::string>{"text"};
}

// The first key present decides, even when its value cannot be decoded; later keys are then not
// consulted. For {"modalities":{"output":["text"]},"vision":true} the result is nullopt, because
// modalities is found before vision.
std::optional<std::vector<std::string>> parseModalities(const json::Value& entry) {
  if (auto v = entry.Find("input_modalities")) return decodeModalitiesValue(*v);
  if (auto v = entry.Find("modalities")) {
    if (v->IsObject()) {
      if (auto input = v->Find("input")) return decodeModalitiesValue(*input);
    }
    return std::nullopt;
  }
  if (auto v = entry.Find("capabilities")) {
    if (!v->IsObject()) return std::nullopt;
    if (auto list = v->Find("input_modalities")) return decodeModalitiesValue(*list);
    if (auto vision = v->Find("vision")) return decodeVisionBool(*vision);
    return std::nullopt;
  }
  for (const char* key : {"supports_vision", "vision"}) {
    if (auto v = entry.Find(key)) return decodeVisionBool(*v);
  }
  return std::nullopt;
}

ModelInfo parseModelInfo(const json::Value& entry, std::string_view fetch_url) {
  ModelInfo info;
  if (!entry.IsObject()) return info;
  if (auto id = entry.Find("id"); id && id->IsString()) info.id = normalizeModelID(fetch_url, id->AsString());
  // An empty id is the signal by which the merge loop skips an entry.
  if (info.id.empty()) return ModelInfo{};
  // In order of preference; a blank label falls through to the next key.
  for (const char* key : {"zidavi_label", "display_name", "name"}) {
    auto v = entry.Find(key);
    if (v && v->IsString() && !TrimSpace(v->AsString()).empty()) {
      info.name = std::string(TrimSpace(v->AsString()));
      break;
    }
  }
  if (auto m = parseModalities(entry)) info.input_modalities = std::move(*m);
  return info;
}

// Correct as a set comparison only for lists without repeats, which decodeModalitiesValue
// provides.
bool SameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(),
                     [&](const std::string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

}  // namespace

std::string modelFetchStatusError::Text() const {
  return Sprintf("fetch models: status %d: %s", status, TrimSpace(body));
}

Error modelFetchStatusError::ToError() const {
  return Error::Typed(*this, Text());
}

Result<std::vector<std::string>> FetchModelsWithOptions(const Context& ctx, std::string_view url,
                                                        std::string_view api_key, const modelFetchOptions& options) {
  TW_ASSIGN_OR_RETURN(std::vector<ModelInfo> catalog, FetchModelCatalogWithOptions(ctx, url, api_key, options));
  std::vector<std::string> ids;
  ids.reserve(catalog.size());
  for (ModelInfo& m : catalog) ids.push_back(std::move(m.id));
  return ids;
}

bool IsModelFetchEndpointMiss(const Error& err) {
  const modelFetchStatusError* e = As<modelFetchStatusError>(err);
  return e != nullptr && (e->status == 404 || e->status == 405);
}

std::optional<std::vector<std::string>> decodeModalities(std::string_view raw_json) {
  Result<json::Value> v = json::Value::Parse(raw_json);
  if (!v.ok()) return std::nullopt;
  return decodeModalitiesValue(*v);
}

Result<std::vector<ModelInfo>> FetchModelCatalogWithOptions(const Context& ctx, std::string_view raw_url,
                                                            std::string_view api_key,
                                                            const modelFetchOptions& options) {
  Result<std::shared_ptr<netclient::Transport>> transport = netclient::NewTransport({}, options.proxy);
  if (!transport.ok()) return Errorf("fetch models: network: %w", transport.error());
  const netclient::Client client(*transport, std::chrono::seconds(10));

  // Both forms of URL end up alike: "/v1//" and "/v1/models/" each become "/v1/models".
  std::string target(raw_url);
  while (!target.empty() && target.back() == '/') target.pop_back();
  if (!HasSuffix(target, "/models")) target += "/models";

  Result<url::URL> parsed = url::Parse(target);
  if (!parsed.ok()) return Errorf("fetch models: build request: %w", parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Errorf("fetch models: build request: %w", Errorf("unsupported protocol scheme %q", parsed->scheme));
  }
  netclient::Request req{.method = "GET", .url = target};
  applyModelFetchAPIKeyHeader(req.header, raw_url, api_key, options.auth_mode);
  req.header.Set("Accept", "application/json");
  // Custom headers go last, and since cleaning drops accept and authorization, those names cannot
  // undo the values set above.
  applyCustomHeaders(req.header, &options.headers);

  Result<netclient::Response> resp = client.Do(ctx, std::move(req));
  if (!resp.ok()) return Errorf("fetch models: request failed: %w", resp.error());
  // Asks for one byte beyond the limit, so that a body of exactly the limit can be told from a
  // longer one.
  Result<std::string> body = resp->ReadAll(kMaxModelListBytes + 1);
  resp->Close();
  if (!body.ok()) return Errorf("fetch models: read response: %w", body.error());
  // Comes before the status check, so an oversized error page is reported as too large, not by its
  // status.
  if (body->size() > kMaxModelListBytes) {
    return Errorf("fetch models: response too large (exceeds %d bytes)", static_cast<long long>(kMaxModelListBytes));
  }
  if (resp->status != 200) return modelFetchStatusError{resp->status, truncateFetchBody(*body)}.ToError();

  Result<json::Value> doc = json::Value::Parse(*body);
  if (!doc.ok()) return Errorf("fetch models: decode response: %w", doc.error());
  // A null document passes and, like a missing or null "data", gives an empty list without an
  // error.
  if (!doc->IsObject() && !doc->IsNull()) {
    return Errorf("fetch models: decode response: %w", json::TypeMismatch(*doc, "object"));
  }
  std::vector<ModelInfo> out;
  std::optional<json::Value> data = doc->IsObject() ? doc->Find("data") : std::nullopt;
  if (!data || data->IsNull()) return out;
  if (!data->IsArray()) return Errorf("fetch models: decode response: %w", json::TypeMismatch(*data, "array"));

  // The map's ordering is what sorts the result by id.
  std::map<std::string, ModelInfo> merged;
  std::set<std::string> conflicting;
  for (size_t i = 0; i < data->size(); ++i) {
    ModelInfo entry = parseModelInfo(data->At(i), raw_url);
    if (entry.id.empty()) continue;
    auto it = merged.find(entry.id);
    if (it == merged.end()) {
      merged.emplace(entry.id, std::move(entry));
      continue;
    }
    const ModelInfo& earlier = it->second;
    if (entry.name.empty()) entry.name = earlier.name;
    // Once two entries for an id disagree, its modalities stay empty. Given ["text"],
    // ["text","image"], ["text"], the second entry clears them; without this set the third would
    // find an empty earlier value and bring ["text"] back.
    if (conflicting.count(entry.id)) {
      entry.input_modalities.clear();
    } else if (!entry.input_modalities.empty()) {
      if (!earlier.input_modalities.empty() && !SameSet(earlier.input_modalities, entry.input_modalities)) {
        conflicting.insert(entry.id);
        entry.input_modalities.clear();
      }
    } else {
      entry.input_modalities = earlier.input_modalities;
    }
    // The later entry wins, with its missing name or modalities already filled from the earlier
    // one.
    it->second = std::move(entry);
  }
  out.reserve(merged.size());
  for (auto& [id, info] : merged) out.push_back(std::move(info));
  return out;
}

}  // namespace tw::provider::openai

// The model capability resolver and its shared cache file.

#include "config/capability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/credentials.h"
#include "config/paths.h"
#include "config/presets.h"
#include "config/tables.h"
#include "fileutil/atomic_write.h"
#include "identitylock/identitylock.h"
#include "provider/model_catalog.h"
#include "provider/opencode_go.h"
#include "provider/opencode_go_contract.h"
#include "provider/vendor_hosts.h"

namespace tw::config {
namespace {

using Json = nlohmann::ordered_json;

// Hashed as the first field of each provider fingerprint, so changing this text makes the entries
// already cached impossible to find.
constexpr std::string_view kFingerprintLabel = "tarnwick-model-capabilities-v2";
constexpr auto kEntryLife = std::chrono::hours(24);
constexpr auto kLockWait = std::chrono::seconds(2);

Clock& ClockOf(Clock* c) {
  return c ? *c : RealClock();
}

// The NUL marks where the fingerprint ends, so "ab" with "c" and "a" with "bc" give different
// keys.
std::string EntryKey(std::string_view fingerprint, std::string_view model) {
  std::string key(fingerprint);
  key.push_back('\0');
  key.append(model);
  return key;
}

// An absent list means nothing is known; a list that lacks "image" is a definite no.
CapabilityState StateOf(const std::optional<std::vector<std::string>>& modalities) {
  if (!modalities) return "unknown";
  return std::find(modalities->begin(), modalities->end(), "image") != modalities->end() ? "supported" : "unsupported";
}

bool OnOfficialDeepSeek(std::string_view url) {
  const auto hosts = provider::CurrentVendorHosts();
  return provider::MatchesVendorHost(url, hosts->deepseek_domain, {hosts->deepseek_api_host});
}

std::optional<std::vector<std::string>> Modalities(const provider::ModelInfo& info) {
  return normalizeInputModalities(info.input_modalities);
}

// The shared fingerprint key: 32 random bytes in the cache root, created
// once. Without a usable file the process's own key serves (cached lists
// are then found only by this process).
std::string CacheFingerprintKey(const std::string& dir) {
  if (dir.empty()) return ProcessFingerprintKey();
  const std::string path = (std::filesystem::path(dir) / std::string(kModelCapabilityKeyFile)).string();
  auto read_key = [&path]() -> std::optional<std::string> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    // One byte more than a key: a longer file reads as 33 bytes and is refused instead of being
    // cut to a valid-looking key.
    char buf[33];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    if (n != 32) return std::nullopt;
    return std::string(buf, 32);
  };
  if (std::optional<std::string> key = read_key()) return *key;
  std::error_code ec;
  // create_directories returns true when it made the directory, so the permissions of an existing
  // one are left alone.
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  // Only one process's key is ever published; a loser reads the winner's.
  (void)fileutil::AtomicCreateFile(path, RandomBytes(32), 0600);
  // The result of the creation is ignored because this second read settles it, whether this
  // process or another one wrote the file.
  if (std::optional<std::string> key = read_key()) return *key;
  return ProcessFingerprintKey();
}

Json EncodeEntry(const ModelCapabilityCacheEntry& e) {
  Json j;
  if (!e.display_name.empty()) j["displayName"] = e.display_name;
  j["providerFingerprint"] = e.provider_fingerprint;
  j["modelID"] = e.model_id;
  if (e.input_modalities) {
    j["inputModalities"] = *e.input_modalities;
  } else {
    // Writes null for unknown modalities, which the reader turns back into an absent list; an
    // empty array would blur that meaning.
    j["inputModalities"] = nullptr;
  }
  j["source"] = e.source;
  j["fetchedAt"] = formatCapabilityTime(e.fetched_at);
  j["expiresAt"] = formatCapabilityTime(e.expires_at);
  return j;
}

// Newest first, at most the limit, encoded as the cache file.
std::string EncodeFile(std::vector<ModelCapabilityCacheEntry>& entries) {
  // Also sorts and shortens the caller's vector, so positions noted before the call are stale
  // afterwards. Entries of equal age keep their order, and the oldest are the ones cut.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.fetched_at > b.fetched_at; });
  if (entries.size() > kMaxModelCapabilityEntries) entries.resize(kMaxModelCapabilityEntries);
  Json doc;
  doc["version"] = 2;
  doc["entries"] = Json::array();
  for (const ModelCapabilityCacheEntry& e : entries) doc["entries"].push_back(EncodeEntry(e));
  return doc.dump(2) + "\n";
}

// Shared by all resolvers of the process. persist() takes it before any resolver's mu_, and that
// order must be kept to avoid a deadlock.
std::mutex& PersistMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Writes local time with its UTC offset and as many fraction digits as needed. 250 ms gives
// ".250000000", which is shortened to ".25", and an offset of -12600 seconds gives "-03:30".
std::string formatCapabilityTime(WallTime t) {
  using namespace std::chrono;
  // Rounding down keeps the fraction non-negative before the epoch too: -0.25 s becomes second -1
  // plus 750000000 ns.
  const auto secs = floor<seconds>(t);
  const int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm lt{};
  localtime_r(&tt, &lt);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &lt);
  std::string out = buf;
  // A whole second gets no fraction. Otherwise some digit is not zero, so the loop that strips
  // zeros stops before the dot.
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof(frac), ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = lt.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  char zone[48];
  std::snprintf(zone, sizeof(zone), "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + zone;
}

bool ResolvedModelCapability::AcceptsImages(bool has_vision_model) const {
  if (state == "supported") return true;
  // An unknown model is given images when there is no vision model to take them instead.
  if (state == "unknown") return !has_vision_model;
  return false;
}

// Both sides are trimmed but case counts. A blank model matches nothing, even if the list holds a
// blank item.
bool HasVisionModel(const ProviderEntry& entry, std::string_view model) {
  const std::string_view id = TrimSpace(model);
  if (id.empty()) return false;
  for (const std::string& v : entry.vision_models) {
    if (TrimSpace(v) == id) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> normalizeInputModalities(const std::vector<std::string>& in) {
  if (in.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& m : in) {
    std::string v = ToLowerASCII(TrimSpace(m));
    // One unknown word voids the whole list instead of being skipped: {"text", "audio"} gives
    // nullopt, while {" Image", "image"} gives {"image"}. A partial list would pass for full
    // knowledge of the model.
    if (v != "text" && v != "image") return std::nullopt;
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

std::optional<provider::ModelInfo> presetModelInfo(const ProviderEntry& entry, std::string_view model) {
  // A custom request URL means the entry no longer talks to the preset's endpoint, so the preset's
  // knowledge is not applied.
  if (!entry.request_url.empty() || TrimSpace(entry.preset_id).empty()) return std::nullopt;
  auto [preset, found] = CuratedProviderPreset(entry.preset_id);
  if (!found) return std::nullopt;
  for (const ProviderEntry& pe : preset.entries) {
    // Name, kind and base URL must match exactly; an entry whose base URL was edited gets nothing
    // from the preset.
    if (pe.name != entry.name || pe.kind != entry.kind || pe.base_url != entry.base_url) continue;
    const std::vector<std::string> models = pe.ModelList();
    // Goes on to the next entry, since the model may be listed under another one that matches as
    // well.
    if (std::find(models.begin(), models.end(), model) == models.end()) continue;
    provider::ModelInfo info;
    info.id = std::string(model);
    info.name = std::string(model);
    info.input_modalities = {"text"};
    if (HasVisionModel(pe, model) ||
        (OnOfficialDeepSeek(entry.base_url) && provider::IsOfficialDeepSeekImageModel(model))) {
      info.input_modalities.push_back("image");
    }
    return info;
  }
  return std::nullopt;
}

// An HMAC-SHA256 over the settings that identify a provider, as hex. Each field is preceded by its
// length, so "a", "bc" becomes "1:a2:bc" and "ab", "c" becomes "2:ab1:c"; without the lengths both
// would hash alike. The order of the fields is part of the result: moving, adding or dropping one
// orphans the cached entries.
std::string providerFingerprintForCredentialRevision(std::string_view key, std::string_view revision,
                                                     const ProviderEntry& e) {
  std::string data;
  auto field = [&data](std::string_view v) {
    data += std::to_string(v.size());
    data += ':';
    data += v;
  };
  field(kFingerprintLabel);
  for (const std::string* s : {&e.name, &e.kind, &e.base_url, &e.request_url, &e.models_url, &e.api_key_env}) {
    field(*s);
  }
  field(e.auth_header ? "true" : "false");
  field(e.no_proxy ? "true" : "false");
  // A new credential revision changes the fingerprint, so model lists fetched with earlier
  // credentials are no longer found.
  field(revision);
  std::vector<std::pair<std::string, std::string>> headers;
  // Names are trimmed, folded and sorted so that spelling and order of the headers do not matter;
  // the values are hashed as they are.
  for (const auto& [name, value] : e.headers) headers.emplace_back(ToLowerASCII(TrimSpace(name)), value);
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : headers) {
    field(name);
    field(value);
  }
  return HexEncode(HmacSha256(key, data));
}

// All or nothing: an unreadable or oversized file, another version, or one malformed entry gives
// nullopt, and callers then go on as if there were no cache file.
std::optional<std::vector<ModelCapabilityCacheEntry>> readModelCapabilityCacheFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[65536];
  // Stops soon after the limit is passed, so a huge file costs at most one buffer beyond it before
  // being refused below.
  while (bytes.size() <= kMaxModelCapabilityFileBytes) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kMaxModelCapabilityFileBytes) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // at() and get() throw on a missing field or a wrong type; the handler turns that into nullopt.
  try {
    if (doc.at("version").get<int64_t>() != 2) return std::nullopt;
    const nlohmann::json& list = doc.at("entries");
    if (!list.is_array() || list.size() > kMaxModelCapabilityEntries) return std::nullopt;
    std::vector<ModelCapabilityCacheEntry> out;
    for (const nlohmann::json& j : list) {
      ModelCapabilityCacheEntry e;
      e.display_name = j.value("displayName", "");
      e.provider_fingerprint = j.at("providerFingerprint").get<std::string>();
      e.model_id = std::string(TrimSpace(j.at("modelID").get<std::string>()));
      if (e.provider_fingerprint.empty() || e.model_id.empty()) return std::nullopt;
      if (j.contains("inputModalities") && !j["inputModalities"].is_null()) {
        // Unknown words leave the modalities absent but keep the entry, whose display name is
        // still of use.
        e.input_modalities = normalizeInputModalities(j["inputModalities"].get<std::vector<std::string>>());
      }
      e.source = j.value("source", "");
      Result<WallTime> fetched = ParseRFC3339(j.at("fetchedAt").get<std::string>());
      Result<WallTime> expires = ParseRFC3339(j.at("expiresAt").get<std::string>());
      if (!fetched.ok() || !expires.ok()) return std::nullopt;
      e.fetched_at = *fetched;
      e.expires_at = *expires;
      out.push_back(std::move(e));
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Starts without a path, so load() and persist() do nothing and the entries live in memory until
// the factory sets one.
ModelCapabilityResolver::ModelCapabilityResolver(std::string credentials_revision, Clock* clock)
    : clock_(clock), credentials_revision_(std::move(credentials_revision)), key_(ProcessFingerprintKey()) {}

std::shared_ptr<ModelCapabilityResolver> NewModelCapabilityResolver(Clock* clock) {
  auto r = std::make_shared<ModelCapabilityResolver>(CredentialStoreRevision(), clock);
  // The path and the shared key must be in place before load() and before the first fingerprint.
  // With no cache directory the resolver stays in memory, with the process's own key.
  if (const std::string dir = userCacheDir(); !dir.empty()) {
    r->path_ = (std::filesystem::path(dir) / std::string(kModelCapabilityCacheFile)).string();
    r->key_ = CacheFingerprintKey(dir);
    r->load();
  }
  return r;
}

std::string ModelCapabilityResolver::revision() const {
  // An empty revision is looked up afresh on each call, so credential changes are noticed; a given
  // one stays fixed.
  return credentials_revision_.empty() ? CredentialStoreRevision() : credentials_revision_;
}

std::string ModelCapabilityResolver::fingerprint(const ProviderEntry& entry, std::string_view revision) const {
  return providerFingerprintForCredentialRevision(key_, revision, entry);
}

std::optional<ModelCapabilityCacheEntry> ModelCapabilityResolver::lookup(const std::string& key) const {
  const WallTime now = ClockOf(clock_).Now();
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  // Expiry is exclusive: an entry whose time is exactly now is already gone. A copy is returned,
  // so the caller needs no lock.
  if (it == entries_.end() || !(now < it->second.expires_at)) return std::nullopt;
  return it->second;
}

void ModelCapabilityResolver::load() {
  if (path_.empty()) return;
  std::optional<std::vector<ModelCapabilityCacheEntry>> file = readModelCapabilityCacheFile(path_);
  if (!file) return;
  const WallTime now = ClockOf(clock_).Now();
  std::unique_lock lock(mu_);
  for (ModelCapabilityCacheEntry& e : *file) {
    if (!(e.expires_at > now)) continue;
    // Replaces the stored source, so a result can show that it came from disk and not from a fetch
    // of this process.
    e.source = "cache";
    entries_[EntryKey(e.provider_fingerprint, e.model_id)] = std::move(e);
  }
}

void ModelCapabilityResolver::PutCatalog(const std::vector<provider::ModelInfo>& models, const ProviderEntry& entry) {
  PutCatalogAt(models, ClockOf(clock_).Now(), entry);
}

void ModelCapabilityResolver::PutCatalogAt(const std::vector<provider::ModelInfo>& models, WallTime fetched_at,
                                           const ProviderEntry& entry) {
  const WallTime now = ClockOf(clock_).Now();
  const std::string fp = fingerprint(entry, revision());
  {
    std::unique_lock lock(mu_);
    for (const provider::ModelInfo& m : models) {
      const std::string id(TrimSpace(m.id));
      if (id.empty()) continue;
      const std::string key = EntryKey(fp, id);
      // A list that is no newer than the known entry changes nothing, so a slow, late answer
      // cannot undo a fresher one.
      if (auto it = entries_.find(key); it != entries_.end() && !(fetched_at > it->second.fetched_at)) continue;
      ModelCapabilityCacheEntry e;
      e.display_name = std::string(TrimSpace(m.name));
      e.provider_fingerprint = fp;
      e.model_id = id;
      e.input_modalities = normalizeInputModalities(m.input_modalities);
      e.source = "adapter";
      e.fetched_at = fetched_at;
      // The life counts from now and not from fetched_at, which decides between competing entries.
      e.expires_at = now + kEntryLife;
      entries_[key] = std::move(e);
    }
  }
  // Called after the block has released mu_, because persist() locks it again and a thread must
  // not do that while still holding it.
  persist();
}

// Writes this resolver's live entries merged with those in the file, and takes over entries that
// other processes have added. It works on a snapshot, so mu_ is not held while waiting for the
// file lock or doing I/O. Failures are silent: the cache is an aid, and the entries in memory
// remain usable.
void ModelCapabilityResolver::persist() {
  if (path_.empty()) return;
  std::lock_guard persist_lock(PersistMutex());
  const WallTime now = ClockOf(clock_).Now();
  std::vector<ModelCapabilityCacheEntry> collected;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, e] : entries_) {
      if (e.expires_at > now) collected.push_back(e);
    }
  }
  // Serves as the content if no valid file exists. The call also cuts the snapshot to the limit
  // before positions in it are indexed below.
  std::string encoded = EncodeFile(collected);
  const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  if (ec) return;

  // A lock that ends with its holder: a crashed process leaves no lock
  // behind that would turn every later persist away.
  const std::string lock_path = path_ + ".lock";
  // Creates the lock file if needed and closes it at once; the lock itself is taken by the next
  // call.
  if (int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  Result<identitylock::Release> held = identitylock::AcquireWithExternalTimeout(Background(), lock_path, kLockWait);
  // After two seconds without the lock the file is left as it is. Writing anyway could drop
  // another process's entries.
  if (!held.ok()) return;
  identitylock::Release release = std::move(*held);

  // Read again under the lock, because another process may have written since load().
  if (std::optional<std::vector<ModelCapabilityCacheEntry>> file = readModelCapabilityCacheFile(path_)) {
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < collected.size(); ++i) {
      index[EntryKey(collected[i].provider_fingerprint, collected[i].model_id)] = i;
    }
    for (ModelCapabilityCacheEntry& e : *file) {
      if (!(e.expires_at > now)) continue;
      const std::string key = EntryKey(e.provider_fingerprint, e.model_id);
      if (auto it = index.find(key); it != index.end()) {
        // The newer fetch wins, and on equal times this process's entry stays.
        if (e.fetched_at > collected[it->second].fetched_at) collected[it->second] = std::move(e);
      } else {
        // Records the position the entry is about to get, so a repeated key later in the file is
        // compared with it and not appended twice.
        index[key] = collected.size();
        collected.push_back(std::move(e));
      }
    }
    encoded = EncodeFile(collected);
    std::unique_lock lock(mu_);
    for (const ModelCapabilityCacheEntry& e : collected) {
      const std::string key = EntryKey(e.provider_fingerprint, e.model_id);
      auto it = entries_.find(key);
      // Compared again because mu_ was free since the snapshot, and another thread may have stored
      // something newer.
      if (it == entries_.end() || e.fetched_at > it->second.fetched_at) entries_[key] = e;
    }
  }
  // The reader refuses a file above this size, so writing one would lose the whole cache; the old
  // file is kept instead.
  if (encoded.size() <= kMaxModelCapabilityFileBytes) (void)fileutil::AtomicWriteFile(path_, encoded, 0600);
  // Released after the write, so the next holder reads the merged file.
  if (release) release();
}

namespace {

// Finds what is known without the user's overrides, taking the first source that answers: the
// curated preset, then the catalogue or built-in table, then the cached list. If none does, the
// result keeps its default state with the model filled in. A missing entry or blank model returns
// even earlier.
ResolvedModelCapability resolveAutomatic(
    const ProviderEntry* entry, std::string_view revision, const ModelCapabilityResolver* resolver,
    const std::function<std::optional<ModelCapabilityCacheEntry>(const std::string&)>& cached) {
  ResolvedModelCapability out;
  if (entry == nullptr) return out;
  const std::string model(TrimSpace(entry->model));
  if (model.empty()) return out;
  out.model = model;
  // The catalogue is searched by the URL that requests really go to: the custom request URL before
  // the base URL, and a matching contract's route before both.
  std::string lookup_url = entry->request_url.empty() ? entry->base_url : entry->request_url;
  if (std::optional<provider::OpenCodeGoContract> c =
          provider::LookupOpenCodeGoContract(entry->kind, entry->base_url, entry->request_url, model)) {
    lookup_url = provider::routeURL(c->request_route);
  }
  std::optional<provider::ModelInfo> catalog =
      provider::CatalogModelInfoForProvider(entry->name, entry->kind, lookup_url, model);
  if (!catalog) catalog = provider::BuiltinModelInfo(entry->kind, lookup_url, model);

  if (std::optional<provider::ModelInfo> preset = presetModelInfo(*entry, model)) {
    out.input_modalities = Modalities(*preset);
    out.state = StateOf(out.input_modalities);
    out.source = "preset";
    // The preset decides the modalities, but the catalogue's description of the model is preferred
    // when there is one.
    out.model_info = catalog ? *catalog : *preset;
    return out;
  }
  if (catalog) {
    out.input_modalities = Modalities(*catalog);
    out.state = StateOf(out.input_modalities);
    out.source = "adapter";
    out.model_info = *catalog;
    return out;
  }
  // A cached hit fills in modalities, state and source; the caller adds the model's id and name.
  if (resolver != nullptr && cached) {
    if (std::optional<ModelCapabilityCacheEntry> e = cached(model)) {
      out.input_modalities = e->input_modalities;
      out.state = StateOf(out.input_modalities);
      out.source = e->source;
      return out;
    }
  }
  (void)revision;
  return out;
}

}  // namespace

// Builds the final answer in layers, where a later one replaces an earlier one: the automatic
// result, the user's vision override, then the protocol's own limit. Names are settled last. A
// null entry returns right after the first layer.
ResolvedModelCapability resolveWithCredentialRevision(const ProviderEntry* entry, std::string_view revision,
                                                      const ModelCapabilityResolver* resolver) {
  std::string fp;
  auto cached = [&](const std::string& model) -> std::optional<ModelCapabilityCacheEntry> {
    if (resolver == nullptr || entry == nullptr) return std::nullopt;
    // Computed on first need and reused, since the cache may be asked twice here: for the state
    // and for the display name.
    if (fp.empty()) fp = resolver->fingerprint(*entry, revision);
    return resolver->lookup(EntryKey(fp, model));
  };
  ResolvedModelCapability r = resolveAutomatic(entry, revision, resolver, cached);
  // Saved before the overrides are applied, so the result shows what would hold without them.
  r.automatic_state = r.state;
  r.automatic_source = r.source;
  if (entry == nullptr) return r;
  r.image_input_enable_allowed = true;

  std::optional<bool> vision;
  // Once an entry has any per-model override, its entry-wide vision_override no longer counts,
  // even for a model without an override of its own.
  if (!entry->model_overrides.empty()) {
    if (const ProviderModelOverride* o = entry->modelOverrideForModel(entry->model)) vision = o->vision;
  } else {
    vision = entry->vision_override;
  }
  // An explicit false is a decision too; an absent value leaves the automatic result in place.
  if (vision) {
    r.input_modalities = *vision ? std::vector<std::string>{"text", "image"} : std::vector<std::string>{"text"};
    r.state = *vision ? "supported" : "unsupported";
    r.source = "override";
  }
  // Comes after the override so that the user cannot switch images on for these models. The
  // automatic fields are rewritten as well, and the block reason tells callers why.
  if ((OnOfficialDeepSeek(entry->base_url) || OnOfficialDeepSeek(entry->request_url)) &&
      provider::IsOfficialDeepSeekTextModel(r.model)) {
    r.state = r.automatic_state = "unsupported";
    r.source = r.automatic_source = "protocol";
    r.input_modalities = std::vector<std::string>{"text"};
    r.image_input_enable_allowed = false;
    r.image_input_block_reason = "official_deepseek_text_model";
  }
  r.model_info.id = r.model;
  if (!r.model.empty()) {
    // The cached name replaces the one from the catalogue or preset, and the user's own display
    // name below replaces both.
    if (std::optional<ModelCapabilityCacheEntry> e = cached(r.model); e && !e->display_name.empty()) {
      r.model_info.name = e->display_name;
    }
  }
  if (const ProviderModelOverride* o = entry->modelOverrideForModel(entry->model); o && !o->display_name.empty()) {
    r.model_info.name = o->display_name;
  }
  // Unknown modalities become an empty list here, so the state is what tells unknown apart.
  r.model_info.input_modalities = r.input_modalities.value_or(std::vector<std::string>{});
  return r;
}

ResolvedModelCapability ModelCapabilityResolver::Resolve(const ProviderEntry* entry) const {
  return resolveWithCredentialRevision(entry, revision(), this);
}

// A digest of the vision model, each provider's fingerprint and the state of each of its models;
// comparing two digests shows whether any of these changed. A changed display name alone leaves it
// the same.
std::string ModelCapabilitySnapshot(const Config& cfg, const ModelCapabilityResolver* resolver) {
  const std::string rev = resolver ? resolver->revision() : CredentialStoreRevision();
  // Without a resolver the shared key is used, so the fingerprints match those of a resolver that
  // loaded the same key file.
  const std::string key = resolver ? resolver->key_ : CacheFingerprintKey(userCacheDir());
  std::string data = Quote(cfg.agent.vision_model);
  for (const ProviderEntry& p : cfg.providers) {
    data += Quote(providerFingerprintForCredentialRevision(key, rev, p));
    for (const std::string& model : p.ModelList()) {
      // The resolver reads the model from the entry, so each listed model needs a copy with that
      // field set.
      ProviderEntry copy = p;
      copy.model = model;
      data += Quote(model) + ":" + Quote(resolveWithCredentialRevision(&copy, rev, resolver).state);
    }
  }
  return Sha256Hex(data);
}

std::string VisionCapabilityForModel(const ProviderEntry* entry) {
  if (entry == nullptr) return "unknown";
  // Each call builds a resolver and so reads the cache file again; code that asks about many
  // models should keep one and call Resolve().
  return NewModelCapabilityResolver()->Resolve(entry).state;
}

}  // namespace tw::config

// `.env` files that feed the configuration: a workspace's own `.env`, whose
// values only fill ${VAR} references of that workspace's declarations, and
// the credential store of the data home, which is loaded into the process
// environment so that providers find their keys.

#include "base/dotenv.h"
#include "base/environment.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/internal.h"
#include "config/paths.h"
#include "textenc/textenc.h"

namespace tw::config {

std::optional<DotEnvFile> readDotEnvFile(std::string_view path) {
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) return std::nullopt;
  Result<std::vector<dotenv::Entry>> entries = dotenv::Parse(*text);
  if (!entries.ok()) return std::nullopt;
  DotEnvFile file;
  file.path = std::string(path);
  for (dotenv::Entry& e : *entries) file.entries.emplace_back(std::move(e.key), std::move(e.value));
  return file;
}

std::optional<StringMap> DotEnvFile::filtered(const std::function<bool(std::string_view)>& accept) const {
  StringMap out;
  for (const auto& [key, value] : entries) {
    std::string k(TrimSpace(key));
    if (k.empty() || (accept && !accept(k))) continue;
    out[k] = value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool isProjectDotEnvControlKey(std::string_view key) {
  const std::string k = ToUpperASCII(TrimSpace(key));
  if (k.empty() || HasPrefix(k, "TARNWICK_")) return true;
  for (std::string_view control :
       {"HOME", "APPDATA", "USERPROFILE", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
    if (k == control) return true;
  }
  return false;
}

std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root) {
  const bool here = root.empty() || root == ".";
  const std::string path = here ? ".env" : JoinPath(CleanPath(root), ".env");
  if (std::string store = UserCredentialsPath(); !store.empty()) {
    if (samePath(store, path)) return std::nullopt;
    // A link must not turn the credential store into a project file either.
    Result<std::string> real_store = resolveSymlinksAllowMissing(store);
    Result<std::string> real_path = resolveSymlinksAllowMissing(path);
    if (real_store.ok() && real_path.ok() && *real_store == *real_path) return std::nullopt;
  }
  std::optional<DotEnvFile> file = readDotEnvFile(path);
  if (!file) return std::nullopt;
  return file->filtered([](std::string_view k) { return !isProjectDotEnvControlKey(k); });
}

std::optional<StringMap> loadDotEnvForRoot(std::string_view root) {
  std::optional<StringMap> project = loadProjectDotEnvForExpansion(root);
  loadCredentialStoreForRoot(root);
  return project;
}

void loadDotEnvFileAs(std::string_view path, std::string_view kind, std::string_view label) {
  std::optional<DotEnvFile> file = readDotEnvFile(path);
  if (!file) return;
  // A repeated key takes its last value, like the reader's own map.
  StringMap values;
  for (const auto& [key, value] : file->entries) {
    std::string k(TrimSpace(key));
    if (!k.empty()) values[k] = value;
  }
  for (const auto& [key, value] : values) {
    if (env::Set(key, value)) continue;
    recordCredentialSource(key, value, kind, path, label);
  }
}

std::optional<std::string> envFileValue(std::string_view path, std::string_view key) {
  std::optional<DotEnvFile> file = readDotEnvFile(path);
  if (!file) return std::nullopt;
  std::optional<std::string> out;
  for (const auto& [k, v] : file->entries) {
    if (k == key) out = v;
  }
  return out;
}

}  // namespace tw::config

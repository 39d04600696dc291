#include "cli/machine_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/context.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "identitylock/identitylock.h"

namespace tw::cli {

namespace {

constexpr size_t kKeySize = 32;
constexpr std::string_view kKeyFile = "machine-id.key";
// The label hashed in front of every session id, with its zero byte.
constexpr std::string_view kSessionLabel{"tarnwick-machine-session-v1\0", 28};

}  // namespace

Result<std::string> loadMachineIdentityKey() {
  return loadMachineIdentityKeyIn(config::userSupportDir());
}

Result<std::string> loadMachineIdentityKeyIn(std::string_view raw_dir) {
  const std::string dir(TrimSpace(raw_dir));
  if (dir.empty()) return Error::New("machine identity: Tarnwick state directory is unavailable");
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  struct cancelOnExit {
    std::function<void()> f;
    ~cancelOnExit() { f(); }
  } release_ctx{cancel};
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("machine identity: create state directory: %s", ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  const std::string path = JoinPath(dir, kKeyFile);
  Result<identitylock::Release> lock = identitylock::AcquireMode(ctx, path + ".lock", identitylock::Mode::kExclusive);
  if (!lock.ok()) return Errorf("machine identity: initialize key: %w", lock.error());
  struct releaseOnExit {
    identitylock::Release r;
    ~releaseOnExit() {
      if (r) r();
    }
  } unlock{*lock};
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string key((std::istreambuf_iterator<char>(in)), {});
    if (key.size() != kKeySize)
      return Errorf("machine identity: invalid key length %d", static_cast<int64_t>(key.size()));
    return key;
  }
  if (errno != ENOENT && std::filesystem::exists(path, ec)) return ErrnoError("open", path, errno);
  std::string key = RandomBytes(kKeySize);
  if (Error err = fileutil::AtomicWriteFile(path, key, 0600)) return Errorf("machine identity: persist key: %w", err);
  return key;
}

std::string machineSessionIDWithKey(std::string_view session_id, std::string_view key) {
  std::string_view id = TrimSpace(session_id);
  if (id.empty() || key.size() != kKeySize) return "";
  const std::string mac = HmacSha256(key, std::string(kSessionLabel) + std::string(id));
  return "session_" + HexEncode(mac.substr(0, 16));
}

}  // namespace tw::cli

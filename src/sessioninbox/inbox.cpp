#include "sessioninbox/inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attachment/collect_refs.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "identitylock/identitylock.h"

namespace tw::sessioninbox {
namespace {

bool isHashText(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A stem names a file inside "blobs": no separators, no dot-only names.
bool isStem(std::string_view s) {
  if (s.empty() || s.size() > 200 || s == "." || s == "..") return false;
  for (char c : s) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// Reads at most `limit` bytes; a larger file fails.
Result<std::string> readLimited(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return ErrnoError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return Errorf("sessioninbox: %s exceeds %d bytes", path, limit);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::function<void()>> FreezeSnapshot(const Context& ctx, std::string_view inbox_dir) {
  const std::string dir(inbox_dir);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::function<void()>([] {});
    return ErrnoError("lstat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("sessioninbox: snapshot source is not a directory");
  TW_ASSIGN_OR_RETURN(identitylock::Release release, identitylock::AcquireMode(ctx, JoinPath(dir, "transaction.lock"),
                                                                               identitylock::Mode::kExclusive));
  return std::function<void()>(std::move(release));
}

Result<std::vector<sessioncontent::Ref>> FrozenContentRefs(std::string_view inbox_dir) {
  const std::string dir(inbox_dir);
  auto data = readLimited(JoinPath(dir, "manifest.json"), kManifestLimit);
  if (!data.ok()) {
    if (Is(data.error(), kErrNotExist)) return std::vector<sessioncontent::Ref>{};
    return data.error();
  }
  TW_ASSIGN_OR_RETURN(json::Value doc, json::Value::Parse(*data));
  if (!doc.IsObject()) return Error::New("sessioninbox: decode manifest: not an object");
  if (auto v = doc.Find("schemaVersion")) {
    auto n = v->AsInt64();
    if (!n.ok()) return Errorf("sessioninbox: decode manifest: %w", n.error());
    if (*n > kSchemaVersion) return Error::New("inbox schema is newer and is read-only");
  }
  std::vector<sessioncontent::Ref> out;
  auto items = doc.Find("items");
  if (!items || items->IsNull()) return out;
  if (!items->IsArray()) return Error::New("sessioninbox: decode manifest: items is not a list");
  for (size_t i = 0; i < items->size(); ++i) {
    const json::Value item = items->At(i);
    if (!item.IsObject()) return Error::New("sessioninbox: decode manifest: item is not an object");
    auto field = [&](std::string_view key) -> std::string {
      auto v = item.Find(key);
      return v && v->IsString() ? std::string(v->AsString()) : std::string();
    };
    std::string stem = field("blobName");
    if (stem.empty()) stem = field("id");
    if (!isStem(stem)) return Error::New("invalid inbox item blob name");
    const std::string checksum = field("checksum");
    if (!checksum.empty() && !isHashText(checksum)) return Error::New("invalid inbox item checksum");
    TW_ASSIGN_OR_RETURN(std::string body, readLimited(JoinPath(JoinPath(dir, "blobs"), stem + ".json"), kItemLimit));
    if (!checksum.empty() && Sha256Hex(body) != checksum) {
      return Errorf("sessioninbox: inbox item %s checksum mismatch", stem);
    }
    TW_ASSIGN_OR_RETURN(std::string compact, json::Compact(body));
    for (auto& ref : attachment::CollectJSONRefs(compact)) out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace tw::sessioninbox

/*
 * Feeds the secrets stored in a bot connection directory to the process-wide mask. The first
 * Install for a directory registers a watched source; when the mask polls it, both snapshot files
 * are read and decoded afresh, and their secrets are handed over under BOT_ labels. The last
 * release withdraws the source. The installation counts are the shared state here and sit behind
 * one mutex, while reading and decoding keep nothing between calls.
 */
#include "botcredentials/botcredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "secrets/host_paths.h"
#include "secrets/mask.h"

namespace tw::botcredentials {
namespace {

constexpr size_t kMaxSnapshotBytes = 1 << 20;

struct registry {
  std::mutex mu;
  std::map<std::string, int> counts;  // guarded by mu
};

// Allocated once and never freed, so a release function that runs during static destruction still
// finds a live mutex and map.
registry& installs() {
  static registry* r = new registry();
  return *r;
}

// Reads at most limit + 1 bytes, so that an oversized file is told apart
// without reading it whole.
Result<std::string> readBounded(int fd, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() <= limit) {
    // Capped at what is left up to limit + 1: with a limit of 1048576 and 1048570 bytes held, at
    // most 7 are asked for.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("invalid bot credential snapshot");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error readSource(const std::string& dir, std::vector<secrets::Labeled>& out) {
  // The mask polls this on every use, and most data homes have no bot
  // connections at all: one look at the directory answers for both files.
  struct stat st;
  // Other stat failures fall through to the reads, which can report them instead of passing for an
  // empty directory.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return Error();
  for (const char* name : {"connections.json", "connections.pre-members.json"}) {
    Result<std::vector<Credential>> creds = ReadCredentialSnapshot(JoinPath(dir, name));
    if (!creds.ok()) return creds.error();
    for (Credential& c : *creds) out.push_back({"BOT_" + c.id, std::move(c.secret)});
  }
  return Error();
}

}  // namespace

std::string SourceKey(std::string_view dir) {
  return "bot-channels:" + std::string(dir);
}

Result<std::vector<Credential>> DecodeCredentialSnapshot(std::string_view text) {
  const Error invalid = Error::New("invalid bot credential snapshot");
  if (text.size() > kMaxSnapshotBytes) return invalid;
  Result<json::Value> parsed = json::Value::Parse(text);
  if (!parsed.ok()) return invalid;
  std::vector<Credential> out;
  // As the store reads it, `null` is an empty list.
  if (parsed->IsNull()) return out;
  if (!parsed->IsArray()) return invalid;
  for (size_t i = 0; i < parsed->size(); ++i) {
    const json::Value v = parsed->At(i);
    if (!v.IsObject()) return invalid;
    Credential c;
    for (auto [key, into] : {std::pair{"id", &c.id}, std::pair{"secret", &c.secret}}) {
      std::optional<json::Value> f = v.Find(key);
      // An absent or null member leaves the field empty and is accepted; a number or boolean
      // refuses the whole file.
      if (!f || f->IsNull()) continue;
      if (!f->IsString()) return invalid;
      *into = std::string(f->AsString());
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<Credential>> ReadCredentialSnapshot(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<Credential>{};
    return Error::New("cannot read bot credential snapshot");
  }
  Result<std::string> text = readBounded(fd, kMaxSnapshotBytes);
  ::close(fd);
  if (!text.ok()) return text.error();
  return DecodeCredentialSnapshot(*text);
}

std::function<void()> Install(const std::string& dir) {
  secrets::RegisterHostSecretPath(dir);
  registry& r = installs();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    int& count = r.counts[dir];
    // Registered under the lock, so the count and the source's presence cannot disagree between
    // threads.
    if (count == 0) {
      secrets::WatchValuesChecked(SourceKey(dir),
                                  [dir](std::vector<secrets::Labeled>& out) { return readSource(dir, out); });
    }
    ++count;
  }
  // Copies of the returned function share this flag through the pointer, so releasing through two
  // copies counts down once.
  auto done = std::make_shared<std::once_flag>();
  return [dir, done] {
    std::call_once(*done, [&] {
      registry& r = installs();
      std::lock_guard<std::mutex> lock(r.mu);
      auto it = r.counts.find(dir);
      if (it == r.counts.end()) return;
      // With two installations the first release goes from 2 to 1 and stops here; the second
      // reaches 0 and goes on.
      if (--it->second > 0) return;
      r.counts.erase(it);
      secrets::UnwatchValues(SourceKey(dir));
    });
  };
}

}  // namespace tw::botcredentials

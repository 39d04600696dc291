// Retention of turn records and collection of unreferenced blobs.

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "base/log.h"
#include "base/path.h"
#include "checkpoint/store.h"

namespace tw::checkpoint {

namespace {

// Both sides stay referenced: compensation and undo write the forward blob back, and in an undo
// transaction the restore blob becomes the forward side.
void keepTargets(const TransactionManifest& m, std::set<std::string>& keep) {
  for (const auto& t : m.targets) {
    if (validBlobRef(t.restore_blob)) keep.insert(t.restore_blob);
    if (validBlobRef(t.forward_blob)) keep.insert(t.forward_blob);
  }
}

}  // namespace

// Answers from turn_bytes_ when the turn was measured before; otherwise it walks the folder and
// caches the sizes. A failed walk caches nothing, so the next call measures again.
Result<int64_t> Store::turnBytesLocked(int64_t turn) {
  if (auto it = turn_bytes_.find(turn); it != turn_bytes_.end()) return it->second.Total();
  // The bytes of all regular files below turns/<n> (a missing folder is 0),
  // by part, so that the store's later writes keep the sum.
  namespace fs = std::filesystem;
  fs::path root = fs::path(dir_) / "turns" / std::to_string(turn);
  TurnBytes sizes;
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    if (ec) return ErrnoError("stat", root.string(), ec.value());
    turn_bytes_[turn] = sizes;
    return int64_t{0};
  }
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return ErrnoError("walk", root.string(), ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) return ErrnoError("walk", root.string(), ec.value());
    std::error_code e2;
    // symlink_status does not follow links, so neither a link nor the file it points at is
    // counted.
    auto st = it->symlink_status(e2);
    if (e2) {
      // A file removed between the listing and this call is skipped, not treated as a failure.
      if (e2 == std::errc::no_such_file_or_directory) continue;
      return ErrnoError("stat", it->path().string(), e2.value());
    }
    if (!fs::is_regular_file(st)) continue;
    auto size = it->file_size(e2);
    if (e2) {
      if (e2 == std::errc::no_such_file_or_directory) continue;
      return ErrnoError("stat", it->path().string(), e2.value());
    }
    const int64_t n = static_cast<int64_t>(size);
    const fs::path rel = it->path().lexically_relative(root);
    const std::string name = rel.filename().string();
    size_t index = 0;
    if (rel == "meta.json") {
      sizes.meta = n;
    } else if (rel.parent_path() == "files" && name.size() > 7 && name.ends_with(".before") &&
               std::from_chars(name.data(), name.data() + name.size() - 7, index).ptr ==
                   name.data() + name.size() - 7) {
      sizes.SetBefore(index, n);
    } else {
      sizes.other += n;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check. Without this one a walk cut short would be cached as the full size.
  if (ec) return ErrnoError("walk", root.string(), ec.value());
  const int64_t total = sizes.Total();
  turn_bytes_[turn] = std::move(sizes);
  return total;
}

void Store::forgetTurnLocked(int64_t turn) {
  turn_bytes_.erase(turn);
}

void Store::collectLocked() {
  pruneV3TurnsLocked();
  pruneBlobsLocked();
}

// Deletes turns in the order allLocked gives them until both limits are met. With 12 candidates
// and retain_n_ at 10, excess is 2, so two turns go; after that more go only while total is above
// blob_quota_.
void Store::pruneV3TurnsLocked() {
  if (dir_.empty() || retain_n_ <= 0) return;
  std::vector<Checkpoint*> cands;
  for (Checkpoint* c : allLocked())
    if (c->schema_version > 2) cands.push_back(c);
  std::vector<int64_t> sizes(cands.size(), 0);
  int64_t total = 0;
  bool measured = true;
  for (size_t i = 0; i < cands.size(); i++) {
    auto n = turnBytesLocked(cands[i]->turn);
    if (!n.ok()) {
      // One unknown size makes total useless, so the quota is ignored and the count limit alone
      // decides.
      measured = false;
      break;
    }
    sizes[i] = *n;
    total += *n;
  }
  int64_t excess = static_cast<int64_t>(cands.size()) - retain_n_;
  auto mayGoOn = [&] { return excess > 0 || (measured && blob_quota_ > 0 && total > blob_quota_); };
  if (!mayGoOn()) return;
  std::set<int64_t> removed;
  for (size_t i = 0; i < cands.size(); i++) {
    if (!mayGoOn()) break;
    // The open turn counts towards both limits but is not deleted itself.
    if (cur_ && cands[i] == &*cur_) continue;
    std::error_code ec;
    // The cached size goes first, so a removal that fails halfway leaves no stale sum behind.
    forgetTurnLocked(cands[i]->turn);
    std::filesystem::remove_all(JoinPath(JoinPath(dir_, "turns"), std::to_string(cands[i]->turn)), ec);
    // A turn that could not be removed keeps its record and lowers neither counter, so the next
    // candidate is tried instead.
    if (ec) continue;
    removed.insert(cands[i]->turn);
    if (excess > 0) excess--;
    total -= sizes[i];
  }
  if (removed.empty()) return;
  // The records are erased after the loop because cands holds pointers to them.
  std::erase_if(done_, [&](const Checkpoint& c) { return removed.contains(c.turn); });
  pruneBlobsLocked();
}

void Store::pruneBlobsLocked() {
  if (!blobs_) return;
  std::set<std::string> keep;
  if (last_undo_) keepTargets(*last_undo_, keep);
  if (!dir_.empty()) {
    // A manifest is decoded again only when its file changed (every write
    // replaces it), so collecting after each capture stays cheap however
    // many large transactions the store holds.
    std::map<std::string, ManifestRefs> seen;
    std::error_code ec;
    for (const auto& ent : std::filesystem::directory_iterator(txDir(), ec)) {
      std::error_code e2;
      if (ent.is_directory(e2)) continue;
      std::string name = ent.path().filename().string();
      if (!name.ends_with(".json")) continue;
      std::string path = ent.path().string();
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
      ManifestRefs id{.dev = st.st_dev,
                      .ino = st.st_ino,
                      .size = st.st_size,
                      .mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      auto it = manifest_refs_.find(name);
      if (it != manifest_refs_.end() && it->second.SameFile(id)) {
        // The refs can be moved out because manifest_refs_ is replaced as a whole after the loop.
        id.refs = std::move(it->second.refs);
      } else {
        TransactionManifest m;
        if (readJSONFile(path, m)) continue;
        std::set<std::string> refs;
        keepTargets(m, refs);
        id.refs.assign(refs.begin(), refs.end());
      }
      keep.insert(id.refs.begin(), id.refs.end());
      seen.emplace(std::move(name), std::move(id));
    }
    // The swap also drops the entries of manifests that are gone.
    manifest_refs_ = std::move(seen);
  }
  if (Error e = blobs_->Prune(keep)) log::Warn("checkpoint: prune blobs", {{"err", e}});
}

}  // namespace tw::checkpoint

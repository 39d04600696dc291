/*
 * Serves the compiled-in byte arrays through the FileSystem interface, so the loader treats them
 * like any other folder; a lookup scans the entries by name and copies the bytes it finds.
 */
#include "base/error.h"
#include "productdocs/catalog.h"
#include "productdocs/embedded_data.h"

namespace tw::productdocs {

namespace {

// The stored size sets the length, so a zero byte would not end the text early.
std::string_view bytesOf(const embedded::File& f) {
  return {reinterpret_cast<const char*>(f.data), f.size};
}

// A flat folder of compiled-in files, read without copying until asked.
class embeddedFS final : public FileSystem {
 public:
  embeddedFS(const embedded::File* files, size_t count) : files_(files), count_(count) {}

  Result<std::vector<DirEntry>> List() const override {
    std::vector<DirEntry> out;
    for (size_t i = 0; i < count_; ++i) out.push_back(DirEntry{files_[i].name, false});
    return out;
  }
  Result<std::string> ReadFile(std::string_view name) const override {
    for (size_t i = 0; i < count_; ++i) {
      if (name == files_[i].name) return std::string(bytesOf(files_[i]));
    }
    return Errorf("open %s: file does not exist", std::string(name));
  }

 private:
  const embedded::File* files_;
  size_t count_;
};

}  // namespace

const FileSystem& EmbeddedDocs() {
  static const embeddedFS fs(embedded::kDocs, embedded::kDocsCount);
  return fs;
}

const FileSystem& EmbeddedReleaseNotes() {
  // The single file is passed as an array of one.
  static const embeddedFS fs(&embedded::kReleases, 1);
  return fs;
}

}  // namespace tw::productdocs

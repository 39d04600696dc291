#include "cli/upgrade/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/error.h"

namespace tw::cli::upgrade {

namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

Error archiveError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Errorf("%s: %s", what, text && *text ? text : "unknown archive error");
}

Result<std::string> readEntryData(struct archive* a, archive_entry* entry, std::string_view format) {
  std::string out;
  // The listed size is only a hint (it comes from the archive itself).
  if (archive_entry_size_is_set(entry)) {
    la_int64_t size = archive_entry_size(entry);
    if (size > 0 && size <= (la_int64_t{1} << 30)) out.reserve(static_cast<size_t>(size));
  }
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return archiveError(a, format);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

ArchivePtr newReader(bool zip) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return a;
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

std::string_view baseName(std::string_view path) {
  while (path.ends_with("/")) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> extractFromTarGz(std::string_view archive, std::string_view file_name) {
  ArchivePtr a = newReader(false);
  if (!a) return Error::New("tar: cannot allocate a reader");
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return archiveError(a.get(), "gzip");
  }
  const std::string suffix = "/" + std::string(file_name);
  bool checked_filter = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (!checked_filter) {
      // libarchive reads uncompressed input too; a release archive must be gzip.
      checked_filter = true;
      if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Error::New("gzip: invalid header");
    }
    if (r == ARCHIVE_EOF) return Errorf("%q not found in archive", file_name);
    if (r < ARCHIVE_WARN) return archiveError(a.get(), "tar");
    const char* p = archive_entry_pathname(entry);
    std::string_view name = p ? std::string_view(p) : std::string_view();
    if (archive_entry_filetype(entry) == AE_IFREG && (name == file_name || name.ends_with(suffix))) {
      return readEntryData(a.get(), entry, "tar");
    }
  }
}

Result<std::string> extractFromZip(std::string_view archive, std::string_view file_name) {
  ArchivePtr a = newReader(true);
  if (!a) return Error::New("zip: cannot allocate a reader");
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return archiveError(a.get(), "zip");
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Errorf("%q not found in zip archive", file_name);
    if (r < ARCHIVE_WARN) return archiveError(a.get(), "zip");
    const char* p = archive_entry_pathname(entry);
    std::string_view name = p ? std::string_view(p) : std::string_view();
    if (archive_entry_filetype(entry) == AE_IFDIR || name.ends_with("/")) continue;
    if (baseName(name) == file_name) return readEntryData(a.get(), entry, "zip");
  }
}

Result<std::string> extractBinary(std::string_view archive, std::string_view asset_name, std::string_view file_name) {
  if (asset_name.ends_with(".zip")) return extractFromZip(archive, file_name);
  return extractFromTarGz(archive, file_name);
}

}  // namespace tw::cli::upgrade

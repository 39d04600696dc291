/*
 * Pulls one named file out of an archive held in memory, using libarchive through a table of
 * functions loaded at run time. Both extractors follow the same path: load the library, make a
 * reader for a single format, open the bytes, walk the headers to the first match and read that
 * entry's data. The caller's bytes are read in place, so they must outlive the reader.
 */
#include "cli/upgrade/archive.h"

#include <memory>

#include "base/error.h"
#include "cli/upgrade/archive_library.h"

namespace tw::cli::upgrade {

namespace {

using internal::ArchiveLibrary;
using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// The text belongs to the reader, so the error has to be built before the reader is freed.
Error archiveError(const ArchiveLibrary& lib, struct archive* a, std::string_view what) {
  const char* text = lib.error_string(a);
  return Errorf("%s: %s", what, text && *text ? text : "unknown archive error");
}

Result<std::string> readEntryData(const ArchiveLibrary& lib, struct archive* a, archive_entry* entry,
                                  std::string_view format) {
  std::string out;
  // The listed size is only a hint (it comes from the archive itself).
  if (lib.entry_size_is_set(entry)) {
    la_int64_t size = lib.entry_size(entry);
    // A size above 1 GiB only skips the reservation; the loop below still reads to the end of the
    // entry.
    if (size > 0 && size <= (la_int64_t{1} << 30)) out.reserve(static_cast<size_t>(size));
  }
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = lib.read_data(a, buf, sizeof buf);
    // ARCHIVE_WARN is negative too, so a mere warning fails here, unlike in the header loops.
    if (n < 0) return archiveError(lib, a, format);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Enables just the expected format, so a zip is not accepted as a tar or the other way round. Null
// when the library cannot allocate a reader.
ArchivePtr newReader(const ArchiveLibrary& lib, bool zip) {
  ArchivePtr a(lib.read_new(), lib.read_free);
  if (!a) return a;
  if (zip) {
    lib.read_support_format_zip(a.get());
  } else {
    lib.read_support_filter_gzip(a.get());
    lib.read_support_format_tar(a.get());
  }
  return a;
}

// "a/b" and "a/b/" both give "b"; a path without a slash is returned whole.
std::string_view baseName(std::string_view path) {
  while (path.ends_with("/")) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> extractFromTarGz(std::string_view archive, std::string_view file_name) {
  TW_ASSIGN_OR_RETURN(const ArchiveLibrary* loaded, internal::LoadArchive());
  const ArchiveLibrary& lib = *loaded;
  ArchivePtr a = newReader(lib, false);
  if (!a) return Error::New("tar: cannot allocate a reader");
  if (lib.read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return archiveError(lib, a.get(), "gzip");
  }
  // The leading slash makes the match cover a whole path element: for "x", "bin/x" matches but
  // "bin/ax" does not.
  const std::string suffix = "/" + std::string(file_name);
  bool checked_filter = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = lib.read_next_header(a.get(), &entry);
    if (!checked_filter) {
      // libarchive reads uncompressed input too; a release archive must be gzip.
      checked_filter = true;
      // Tested before r, so input that is not gzip gets this error rather than a tar one.
      if (lib.filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Error::New("gzip: invalid header");
    }
    if (r == ARCHIVE_EOF) return Errorf("%q not found in archive", file_name);
    // ARCHIVE_FAILED and ARCHIVE_FATAL rank below ARCHIVE_WARN; after a warning the entry is still
    // usable.
    if (r < ARCHIVE_WARN) return archiveError(lib, a.get(), "tar");
    const char* p = lib.entry_pathname(entry);
    std::string_view name = p ? std::string_view(p) : std::string_view();
    if (lib.entry_filetype(entry) == AE_IFREG && (name == file_name || name.ends_with(suffix))) {
      return readEntryData(lib, a.get(), entry, "tar");
    }
  }
}

Result<std::string> extractFromZip(std::string_view archive, std::string_view file_name) {
  TW_ASSIGN_OR_RETURN(const ArchiveLibrary* loaded, internal::LoadArchive());
  const ArchiveLibrary& lib = *loaded;
  ArchivePtr a = newReader(lib, true);
  if (!a) return Error::New("zip: cannot allocate a reader");
  if (lib.read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return archiveError(lib, a.get(), "zip");
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = lib.read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Errorf("%q not found in zip archive", file_name);
    if (r < ARCHIVE_WARN) return archiveError(lib, a.get(), "zip");
    const char* p = lib.entry_pathname(entry);
    std::string_view name = p ? std::string_view(p) : std::string_view();
    // Zip marks a directory by a trailing slash in its name, so the name is tested as well as the
    // type.
    if (lib.entry_filetype(entry) == AE_IFDIR || name.ends_with("/")) continue;
    if (baseName(name) == file_name) return readEntryData(lib, a.get(), entry, "zip");
  }
}

Result<std::string> extractBinary(std::string_view archive, std::string_view asset_name, std::string_view file_name) {
  if (asset_name.ends_with(".zip")) return extractFromZip(archive, file_name);
  return extractFromTarGz(archive, file_name);
}

}  // namespace tw::cli::upgrade

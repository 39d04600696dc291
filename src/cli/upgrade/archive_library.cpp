/*
 * Fills a table of libarchive function pointers from the shared library at run time instead of
 * calling the functions by linked name. LoadArchive hands the soname and resolveArchive to
 * LoadTable and keeps the outcome in a function-local static that later calls share.
 */
#include "cli/upgrade/archive_library.h"

#include "base/sharedlib.h"

namespace tw::cli::upgrade::internal {

namespace {

// The soname of the libarchive ABI the headers describe.
constexpr const char* kArchiveSoname = "libarchive.so.13";

// The && chain stops at the first symbol that does not resolve, so e is left describing that one.
// The table is complete only when this returns true.
bool resolveArchive(const SharedLibrary& so, ArchiveLibrary& a, Error& e) {
  return so.Resolve("archive_read_new", a.read_new, e) && so.Resolve("archive_read_free", a.read_free, e) &&
         so.Resolve("archive_read_support_format_zip", a.read_support_format_zip, e) &&
         so.Resolve("archive_read_support_format_tar", a.read_support_format_tar, e) &&
         so.Resolve("archive_read_support_filter_gzip", a.read_support_filter_gzip, e) &&
         so.Resolve("archive_read_open_memory", a.read_open_memory, e) &&
         so.Resolve("archive_read_next_header", a.read_next_header, e) &&
         so.Resolve("archive_read_data", a.read_data, e) && so.Resolve("archive_filter_code", a.filter_code, e) &&
         so.Resolve("archive_error_string", a.error_string, e) &&
         so.Resolve("archive_entry_pathname", a.entry_pathname, e) &&
         so.Resolve("archive_entry_filetype", a.entry_filetype, e) &&
         so.Resolve("archive_entry_size", a.entry_size, e) &&
         so.Resolve("archive_entry_size_is_set", a.entry_size_is_set, e);
}

}  // namespace

Result<const ArchiveLibrary*> LoadArchive() {
  static const LoadedTable<ArchiveLibrary> once =
      LoadTable<ArchiveLibrary>(kArchiveSoname, "archive extraction", resolveArchive);
  return once.Get();
}

}  // namespace tw::cli::upgrade::internal

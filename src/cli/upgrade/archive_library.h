#pragma once

// libarchive, loaded when the upgrade first unpacks a release rather than
// when the program starts: it brings compression and ACL libraries of its
// own that no other command needs. Only archive.cpp calls libarchive, and
// only through this table.

#include <archive.h>
#include <archive_entry.h>

#include "base/result.h"

namespace tw::cli::upgrade::internal {

struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_format_zip) read_support_format_zip;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_filter_code) filter_code;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_size_is_set) entry_size_is_set;
};

// Loads the library once (thread-safe); every later call returns the same
// table, or the same error ("archive extraction is unavailable: ...") when
// the library or one of its functions could not be found.
Result<const ArchiveLibrary*> LoadArchive();

}  // namespace tw::cli::upgrade::internal

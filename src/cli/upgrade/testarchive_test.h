/*
 * Builds small archives in memory through libarchive's writer. TarGz, Tar and Zip differ only in
 * the flags they pass to internal::make, which writes the entries in the order given and collects
 * the output in a string through the append callback.
 */
#pragma once

// Release archives made in memory for the tests and benchmarks of the
// upgrade: gzip-compressed tar and zip, with regular files, directories and
// links.

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace tw::cli::upgrade::testarchive {

// Tests fill this by position, so the order of the members matters. content is used for regular
// files and link for symbolic links; other types ignore both.
struct Entry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK
  std::string link;          // the target of a link
};

namespace internal {
// The write callback: libarchive passes back the string given at open as out, and takes the return
// value as the number of bytes consumed.
inline la_ssize_t append(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}
inline std::string make(const std::vector<Entry>& entries, bool zip, bool gzip) {
  std::string out;
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    // Filter and format have to be chosen before the archive is opened.
    if (gzip) archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // Keeps the last block from being padded to the full block size, so the string ends where the
  // data does.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.type == AE_IFDIR ? 0755 : 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    // The size goes into the entry's header, so it must be set before the header is written and
    // must equal what is written after it.
    if (e.type == AE_IFREG) archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, en);
    if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes the end of the archive and flushes buffered bytes through append, so out is
  // complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}
}  // namespace internal

inline std::string TarGz(const std::vector<Entry>& entries) {
  return internal::make(entries, false, true);
}
inline std::string Tar(const std::vector<Entry>& entries) {
  return internal::make(entries, false, false);
}
inline std::string Zip(const std::vector<Entry>& entries) {
  return internal::make(entries, true, false);
}

}  // namespace tw::cli::upgrade::testarchive

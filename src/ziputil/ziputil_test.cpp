/*
 * Checks the writer from outside: one test writes an archive to a temporary file and reads it back
 * with libzip, the other feeds it bad names and a failing sink. An Error counts as true when it
 * holds a failure, so ASSERT_FALSE means success.
 */
#include "ziputil/ziputil.h"

#include <zip.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/temp_home.h"

namespace tw::ziputil {
namespace {

// Reads every entry back with libzip: names in order, method, contents.
struct Read {
  std::vector<std::string> names;
  std::vector<std::string> data;
  std::vector<int> methods;
};
Read readBack(const std::string& path) {
  Read r;
  int err = 0;
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, so headers that disagree with the
  // directory make the open fail.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
  EXPECT_NE(z, nullptr) << "libzip error " << err;
  if (!z) return r;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(z, i, 0, &st), 0);
    r.names.push_back(st.name);
    r.methods.push_back(st.comp_method);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_NE(f, nullptr);
    std::string out(st.size, '\0');
    if (f) {
      EXPECT_EQ(zip_fread(f, out.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    r.data.push_back(std::move(out));
  }
  zip_close(z);
  return r;
}

TEST(ZipWriterTest, EntriesReadBackWithLibzip) {
  testing::TempDir dir;
  const std::string path = dir.Join("b.zip");
  std::ofstream out(path, std::ios::binary);
  size_t peak_chunk = 0;
  Writer w(
      [&](std::string_view b) {
        peak_chunk = std::max(peak_chunk, b.size());
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
        return out ? Error() : Error::New("write");
      },
      1797427445);
  std::string big;
  // The product peaks near 1.58 billion, within a 32-bit int.
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";
  ASSERT_FALSE(w.Begin("doctor.json"));
  ASSERT_FALSE(w.Write("{\"a\":1}\n"));
  ASSERT_FALSE(w.Begin("session-diagnostics.json", EntryOptions{false, false}));
  for (size_t at = 0; at < big.size(); at += 4096) ASSERT_FALSE(w.Write(std::string_view(big).substr(at, 4096)));
  // No Write follows, so this entry is finished by the next Begin with an empty Deflate stream.
  ASSERT_FALSE(w.Begin("manifest.json"));
  ASSERT_FALSE(w.Begin("empty/"));  // an empty entry
  ASSERT_FALSE(w.Close());
  ASSERT_FALSE(w.Close());
  out.close();
  // Compressed data arrives in pieces of at most 16384 bytes. The directory is one piece too, here
  // 4 * 46 + 54 name bytes = 238.
  EXPECT_LE(peak_chunk, 16384u + 64u) << "the writer streams; it never holds an entry";
  const Read r = readBack(path);
  EXPECT_EQ(r.names, (std::vector<std::string>{"doctor.json", "session-diagnostics.json", "manifest.json", "empty/"}));
  for (int m : r.methods) EXPECT_EQ(m, ZIP_CM_DEFLATE);
  ASSERT_EQ(r.data.size(), 4u);
  EXPECT_EQ(r.data[0], "{\"a\":1}\n");
  EXPECT_EQ(r.data[1], big);
  EXPECT_EQ(r.data[2], "");
}

TEST(ZipWriterTest, RefusesBadNamesAndSinkErrors) {
  Writer w([](std::string_view) { return Error(); }, 0);
  for (const char* bad : {"", "/abs", "a/../b", "..", "a\\b"}) EXPECT_TRUE(w.Begin(bad)) << bad;
  // The refusals above left no stored error, so this failure comes from having no open entry.
  EXPECT_TRUE(w.Write("x"));  // no entry
  int calls = 0;
  Writer failing(
      [&](std::string_view) {
        ++calls;
        return Error::New("disk full");
      },
      0);
  EXPECT_EQ(failing.Begin("a").Message(), "disk full");
  EXPECT_EQ(failing.Write("x").Message(), "disk full");
  EXPECT_EQ(failing.Close().Message(), "disk full");
  // The sink fails on the first local header; the later calls return the stored error without
  // reaching it.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tw::ziputil

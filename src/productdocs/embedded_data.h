#pragma once

// The corpus compiled into the program: a source generated at build time
// from the repository's docs/*.md and release-notes/releases.json (see
// CMakeLists.txt) defines these. Only embedded.cpp reads them.

#include <cstddef>

namespace tw::productdocs::embedded {

struct File {
  const char* name;
  const unsigned char* data;
  size_t size;
};

// The Markdown files in name order (kDocsCount of them, then an empty entry).
extern const File kDocs[];
extern const size_t kDocsCount;
// releases.json.
extern const File kReleases;

}  // namespace tw::productdocs::embedded

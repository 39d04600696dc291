#pragma once

// `tarnwick docs-manifest`: a check of the documentation compiled into the
// program, left out of the help. It prints the embedded corpus's manifest
// (version, revision, digest and counts) as one JSON line, and refuses
// when the corpus was built for another program version, another expected
// version or revision, or, given a source tree, differs from that tree's
// docs and release-notes folders.

#include <cstdio>
#include <string>
#include <vector>

namespace tw::cli {

// The words after the command word and the program's version text; the
// exit code (0 matched, 1 a mismatch or load failure, 2 wrong usage).
int docsManifestCommand(const std::vector<std::string>& args, const std::string& version, std::FILE* out,
                        std::FILE* err);

}  // namespace tw::cli

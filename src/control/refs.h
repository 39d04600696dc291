#pragma once

// @-references of a prompt: the token grammar, the classified reference
// record, the confinement of referenced paths to a root, the reading of
// referenced files and folders, and the referenced-context block that a
// turn's input is given (refs_*.cpp).

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw {
class Context;
}  // namespace tw
namespace tw::memory {
struct Set;
}  // namespace tw::memory
namespace tw::instruction {
struct Diagnostic;
}  // namespace tw::instruction

namespace tw::control {

class ExternalFolderRefs;

// ---- tokens and references

inline constexpr std::string_view kAttachmentRefPrefix = ".tarnwick/attachments/";

enum refKind : int {
  refMCPResource = 0,
  refFile = 1,
  refImageAttachment = 2,
  refImageURL = 3,
  refImageFileID = 4,
};

// One classified token.
struct ref {
  refKind kind = refFile;
  std::string server;       // MCP server (refMCPResource)
  std::string uri;          // resource address on it (refMCPResource)
  std::string path;         // relative path, address or file identifier
  std::string baseDir;      // outside references: the directory path is read against
  std::string displayPath;  // outside references: the absolute path shown
  std::string raw;          // the token as written
  bool operator==(const ref&) const = default;
};

// The tokens of a text (without "@"), in order of first occurrence, once.
std::vector<std::string> parseRefTokens(std::string_view text);
// Whether the last element of the path has an image extension (any case).
bool isImageAttachmentRef(std::string_view path);
// An http(s) image address or a provider image file identifier.
bool classifyVisionToken(std::string_view token, ref* out);
// The image addresses and file identifiers standing as bare words.
std::vector<ref> bareVisionRefs(std::string_view text);

// ---- confinement

struct absRef {
  std::string abs;
  std::string root;
};
// The path made absolute under the root (lexically inside it); an empty root
// gives the path unchanged.
std::optional<absRef> resolveAbsRef(std::string_view path, std::string_view root);
struct relRef {
  std::string rel;
  std::string abs;
  std::string root;
};
std::optional<relRef> workspaceRel(std::string_view path, std::string_view root);
// The relative path of an existing entry inside the root, looked up so that
// neither ".." nor a link can leave it.
std::optional<std::string> workspaceRefPath(std::string_view token, std::string_view root);
bool fileRefExists(std::string_view path, std::string_view root);
std::string cleanAbsPath(std::string_view path);
// Relative, non-empty and not climbing with ".." once cleaned.
bool isLocalPath(std::string_view path);

// A directory opened so that lookups beneath it cannot leave it, neither by
// ".." nor by a symbolic link pointing outside; links that stay inside are
// followed. Errors keep the platform's identity (kErrNotExist, ...).
class confinedRoot {
 public:
  static Result<confinedRoot> Open(std::string_view dir);
  // The status of `rel` (links inside the root followed).
  Result<struct stat> Stat(std::string_view rel) const;
  // The entry's own status (a final link reported as a link).
  Result<struct stat> Lstat(std::string_view rel) const;
  // `rel` opened with open(2) flags; O_CLOEXEC is always added.
  Result<fileutil::UniqueFd> OpenAt(std::string_view rel, int flags) const;
  const std::string& path() const { return path_; }

 private:
  fileutil::UniqueFd fd_;
  std::string path_;
};

// ---- classification

// What classification needs of the controller.
struct refEnv {
  std::string workspaceRoot;
  std::vector<std::string> serverNames;
  const ExternalFolderRefs* outside = nullptr;
};
// The classified references of a text in token order.
std::vector<ref> detectRefsMode(const refEnv& env, std::string_view text, bool scoped);
// Classification without workspace root; `exists` tests a path relative to
// the working directory.
std::optional<ref> classifyRef(std::string_view token, const std::set<std::string, std::less<>>& servers,
                               const std::function<bool(std::string_view)>& exists);

// ---- pasted lines

std::optional<std::string> FileRefLine(std::string_view line);
bool SlashCodeCommentLine(std::string_view line);
std::optional<std::string> SlashPathLineRef(std::string_view line, std::string_view root);
bool SlashPathLikeLine(std::string_view line);

// ---- reading (refs_read.cpp)

inline constexpr size_t kRefFileShowBytes = 65536;
inline constexpr int kRefDirMaxEntries = 100;
inline constexpr int kRefDirMaxDepth = 16;

struct fileRefText {
  std::string text;
  bool isDir = false;
};
// Reads one reference against the root (empty: the working directory).
// On failure the error, with isDir set for a folder whose walk failed.
Result<fileRefText> readFileRefWithVision(std::string_view path, std::string_view root, bool image_input,
                                          bool* is_dir = nullptr);
Result<fileRefText> readFileRefUnscoped(std::string_view path, bool image_input, bool* is_dir = nullptr);
std::string imageMime(std::string_view head, std::string_view path);
std::string imageFileRefNote(std::string_view path, std::string_view mime, int64_t size, bool scoped, bool attached);
std::string readPDFRef(std::string_view path, int64_t size, int fd = -1);

// Output kept up to 65,536 bytes; writes never fail.
class limitedBuffer {
 public:
  size_t Write(std::string_view chunk);
  const std::string& String() const { return buf_; }
  bool Truncated() const { return truncated_; }

 private:
  std::string buf_;
  bool truncated_ = false;
};

struct pdfText {
  std::string text;
  std::string engine;
  bool truncated = false;
};
// The PDF extractor: the file is given as a path and, when fd >= 0, as an
// open descriptor that the programs read as /dev/fd/3.
using pdfExtractor = std::function<Result<pdfText>(std::string_view path, int fd)>;
Result<pdfText> extractPDFTextDefault(std::string_view path, int fd);
// The current extractor (replaceable in tests; null restores the default).
void setPDFExtractorForTest(pdfExtractor fn);
// The PDF programs' deadline (tests shorten it; zero restores 8 seconds).
void setPDFDeadlineForTest(int64_t millis);
Result<std::string> findPython();
// A program found on the absolute entries of PATH only.
std::optional<std::string> lookPathAbsolute(std::string_view name);
struct commandOutput {
  std::string out;
  bool truncated = false;
};
Result<commandOutput> runPDFTextCommand(const std::string& program, const std::vector<std::string>& args, int fd = -1);

void appendRefBlock(std::string& b, std::string_view tag, std::string_view attrs, std::string_view body);

struct instructionBlock {
  std::string block;
  std::vector<std::string> diagnostics;  // messages
};
// The instruction files that apply to a workspace reference and were not
// shown yet (by cleaned path or identical body); both sets are updated.
instructionBlock resolveReferencedInstructions(const std::shared_ptr<const memory::Set>& set,
                                               std::string_view workspace_root, std::set<std::string>& seen_paths,
                                               std::set<std::string>& seen_bodies, const ref& r);

}  // namespace tw::control

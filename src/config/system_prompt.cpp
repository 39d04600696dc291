/*
 * Turns the configured prompt settings into prompt text or one typed error.
 * ResolveSystemPromptForRoot picks the route: no file means the inline or built-in text, a project
 * file is read beneath the workspace only, and a user file is tried at each candidate in turn.
 * File text is trimmed, while inline text is returned as written. Once a file is configured, a
 * failure to read it is returned as an error and does not fall back to the inline prompt.
 */
#include "config/system_prompt.h"

#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/paths.h"
#include "fileutil/dir_handle.h"
#include "fileutil/open_beneath.h"
#include "textenc/textenc.h"

namespace tw::config {
namespace {

std::string effectiveRoot(std::string_view root) {
  if (root.empty() || root == ".") return ".";
  return CleanPath(root);
}

Result<std::string> absolutePath(const std::string& p) {
  if (IsAbs(p)) return CleanPath(p);
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ErrnoError("getcwd", "", errno);
  // The buffer is 4096 bytes padded with zeros; going through c_str() cuts it at the end of the
  // path.
  return JoinPath(std::string(buf.c_str()), p);
}

Result<std::string> readAll(int fd) {
  std::string out;
  char buf[1 << 15];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return ErrnoError("read", "", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Error newSystemPromptFileError(std::string_view configured, std::vector<std::string> candidates,
                               std::vector<Error> errors) {
  SystemPromptFileError e;
  e.configured = std::string(configured);
  e.candidates = std::move(candidates);
  e.errors = std::move(errors);
  // Starts false for an empty list, so "not found" needs at least one error and every one must be
  // kErrNotExist. One missing file and one unreadable file give "could not be read".
  bool all_missing = !e.errors.empty();
  for (const Error& err : e.errors) {
    if (!Is(err, kErrNotExist)) all_missing = false;
  }
  e.all_missing = all_missing;
  std::string msg =
      "system_prompt_file " + Quote(e.configured) + " " +
      (all_missing ? "not found at any configured location" : "could not be read from any configured location") + ": " +
      Join(e.candidates, ", ");
  std::vector<Error> present;
  for (const Error& err : e.errors) {
    if (err) present.push_back(err);
  }
  if (!all_missing && !present.empty()) {
    msg += ": ";
    for (size_t i = 0; i < present.size(); ++i) {
      if (i) msg += "\n";
      msg += present[i].Message();
    }
  }
  return Error::Typed(std::move(e), std::move(msg), std::move(present));
}

Result<std::string> readProjectSystemPromptFile(std::string_view root, std::string_view file) {
  Result<std::string> abs = absolutePath(effectiveRoot(root));
  if (!abs.ok()) return Errorf("resolve workspace root: %w", abs.error());
  Result<fileutil::DirHandle> dir = fileutil::DirHandle::Open(*abs);
  if (!dir.ok()) return Errorf("open workspace root %q: %w", *abs, dir.error());
  // The name is cleaned before opening, so "prompts/../system.md" opens "system.md" even when
  // there is no "prompts" directory.
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, fileutil::OpenFileBeneath(*abs, CleanPath(file)));
  TW_ASSIGN_OR_RETURN(std::string bytes, readAll(fd.get()));
  return textenc::DetectAndDecode(bytes).text;
}

std::string Config::InlineSystemPrompt() const {
  // Trimming only decides whether the prompt counts as set; the text itself keeps its outer
  // blanks.
  if (!TrimSpace(agent.system_prompt).empty()) return agent.system_prompt;
  return std::string(kBuiltinSystemPrompt);
}

Result<std::string> Config::ResolveSystemPrompt() const {
  return ResolveSystemPromptForRoot(".");
}

Result<std::string> Config::ResolveSystemPromptForRoot(std::string_view root) const {
  const std::string& configured = agent.system_prompt_file;
  if (configured.empty()) return InlineSystemPrompt();
  const std::string base = effectiveRoot(root);
  if (system_prompt_file_source == PromptFileSource::kProject) {
    const std::string cleaned = CleanPath(configured);
    // The cleaned form exposes a climb hidden in the middle: "a/../../p.md" becomes "../p.md" and
    // is refused.
    if (HasPrefix(configured, "/") || cleaned == ".." || HasPrefix(cleaned, "../")) {
      return Errorf("project system_prompt_file %q must be a relative path within the workspace", configured);
    }
    Result<std::string> text = readProjectSystemPromptFile(base, configured);
    if (text.ok()) return std::string(TrimSpace(*text));
    return newSystemPromptFileError(configured, {JoinPath(base, configured)}, {text.error()});
  }
  if (HasPrefix(configured, "/")) {
    Result<std::string> text = textenc::ReadFileUTF8(configured);
    if (text.ok()) return std::string(TrimSpace(*text));
    return newSystemPromptFileError(configured, {configured}, {text.error()});
  }
  std::vector<std::string> candidates = {JoinPath(base, configured)};
  const std::string home = tarnwickHomeDir();
  if (!home.empty()) {
    std::string second = JoinPath(home, configured);
    // With the data home as the workspace both paths are the same, and the error should name the
    // place once.
    if (CleanPath(second) != candidates.front()) candidates.push_back(std::move(second));
  }
  std::vector<Error> errors;
  // The first readable candidate wins. Any failure, not only a missing file, moves on to the next
  // one.
  for (const std::string& c : candidates) {
    Result<std::string> text = textenc::ReadFileUTF8(c);
    if (text.ok()) return std::string(TrimSpace(*text));
    // %w keeps the cause visible to Is, which newSystemPromptFileError needs to tell missing files
    // from unreadable ones.
    errors.push_back(Errorf("%s: %w", c, text.error()));
  }
  return newSystemPromptFileError(configured, std::move(candidates), std::move(errors));
}

}  // namespace tw::config

/*
 * Passes single lines of code to a highlighter in a shared library found at run time, and falls
 * back to the plain line whenever that fails. One process-wide state holds the outcome of the
 * search, which runs on first need and is not repeated until the path is set anew.
 */
#include "cli/render/highlight.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/render/highlight_module.h"
#include "cli/render/theme.h"
#include "termtext/termtext.h"

namespace tw::cli::render {

namespace {

constexpr char kModuleName[] = "tarnwick-highlight.so";

// `tried` with a null `line` records a failed search, so later lines do not search the disk again.
struct moduleState {
  bool tried = false;
  tw_highlight_line_fn line = nullptr;
  std::string path;  // "" for the default places
};

moduleState& module() {
  static moduleState m;
  return m;
}

std::vector<std::string> candidatePaths() {
  if (!module().path.empty()) return {module().path};
  std::vector<std::string> out;
  char exe[4096];
  // readlink adds no terminating zero; the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    out.push_back(dir + kModuleName);
  }
#ifdef TW_HIGHLIGHT_MODULE
  out.emplace_back(TW_HIGHLIGHT_MODULE);
#endif
  return out;
}

// Loads the module once. A handle is never closed: Qt does not unload.
tw_highlight_line_fn loadModule() {
  moduleState& m = module();
  if (m.tried) return m.line;
  m.tried = true;
  for (const std::string& path : candidatePaths()) {
    if (access(path.c_str(), R_OK) != 0) continue;
    // RTLD_NOW makes unresolved symbols fail here, where the next candidate can be tried, instead
    // of at a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    auto abi = reinterpret_cast<tw_highlight_abi_fn>(dlsym(handle, "tw_highlight_abi"));
    auto line = reinterpret_cast<tw_highlight_line_fn>(dlsym(handle, "tw_highlight_line"));
    // The version is checked before the line function is ever called through its assumed
    // signature.
    if (abi == nullptr || line == nullptr || abi() != TW_HIGHLIGHT_ABI_VERSION) continue;
    m.line = line;
    break;
  }
  return m.line;
}

void appendTo(void* ctx, const char* data, size_t len) {
  static_cast<std::string*>(ctx)->append(data, len);
}

}  // namespace

bool highlighterAvailable() {
  return loadModule() != nullptr;
}

void setHighlightModulePath(std::string_view path) {
  moduleState& m = module();
  m.path = std::string(path);
  m.tried = false;
  m.line = nullptr;
}

std::string highlightCode(std::string_view path, std::string_view line) {
  if (line.empty()) return {};
  std::string code = termtext::Visible(line);
  tw_highlight_line_fn fn = loadModule();
  if (fn == nullptr) return code;
  std::string out;
  out.reserve(code.size() * 2);
  const int light = activePalette().name == "light" ? 1 : 0;
  // On failure whatever reached `out` is dropped.
  if (fn(path.data(), path.size(), code.data(), code.size(), light, appendTo, &out) != 0) return code;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string highlightClamped(std::string_view line, std::string_view path, int width) {
  // Cut before highlighting, so that no escape is counted as text or cut in two.
  std::string cut = termtext::clampPlain(line, width);
  if (!colorAllowed()) return cut;
  return highlightCode(path, cut);
}

}  // namespace tw::cli::render

// Plug-in manifests: the native "tarnwick-plugin.json" and the manifest of
// Claude- and Codex-style packages. A text is read or refused, never both;
// a package that reads has a valid name, paths that stay inside the package
// and a runtime priority within its range, whatever the text.

#include <stdlib.h>

#include <string>

#include "base/strings.h"
#include "fuzz.h"
#include "pluginpkg/internal.h"

namespace tw::fuzz {
namespace {

// An empty package folder: the declared paths of a fuzzed manifest are
// looked up below it and never found.
const std::string& emptyRoot() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/tw-fuzz-plugin-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made ? made : "/nonexistent");
  }();
  return root;
}

// A kept path is what the rule gave: the rule trims the text it is given but
// not the names inside it ("./ ki" keeps " ki"), so a kept path validates as
// it stands and, written between "./" and "/.", reads back to itself.
void checkPaths(const pluginpkg::Manifest& m) {
  for (const std::vector<std::string>* list : {&m.skills, &m.agents, &m.commands, &m.prompts, &m.themes}) {
    for (const std::string& p : *list) {
      TW_FUZZ_CHECK(!pluginpkg::validateRelativePath(p), "a kept path breaks the path rule: " + Show(p));
      Result<std::string> again = pluginpkg::cleanPortableRelativePath("./" + p + "/.");
      TW_FUZZ_CHECK(again.ok() && *again == p, "a kept path is not in its clean form: " + Show(p));
    }
  }
}

TW_FUZZ_TARGET(plugin_manifest) {
  const std::string_view text = in.Text();
  Result<pluginpkg::ParsedPackage> native = pluginpkg::parseNativeText(text, emptyRoot());
  if (native.ok()) {
    const pluginpkg::Manifest& m = native->package.manifest;
    TW_FUZZ_CHECK(pluginpkg::IsValidName(m.name), "a native package with an invalid name: " + Show(m.name));
    TW_FUZZ_CHECK_EQ(m.api_version, std::string("tarnwick/plugin/v2"), "api version");
    TW_FUZZ_CHECK_EQ(native->package.compatibility.status, std::string("full"), "native status");
    if (m.runtime) {
      TW_FUZZ_CHECK(m.runtime->priority >= -1000 && m.runtime->priority <= 1000, "priority out of range");
      TW_FUZZ_CHECK(!m.runtime->command.empty(), "a runtime without a command");
    }
    for (const auto& [event, hooks] : m.hooks) {
      for (const pluginpkg::Hook& h : hooks) {
        TW_FUZZ_CHECK(!h.command.empty() || !h.context_file.empty(), "a hook without command or context file");
      }
    }
    checkPaths(m);
  } else {
    TW_FUZZ_CHECK(!native.error().Message().empty(), "a native refusal without a message");
  }

  Result<pluginpkg::Manifest> compat = pluginpkg::decodeCodexLikeManifest(text);
  if (compat.ok()) {
    checkPaths(*compat);
    TW_FUZZ_CHECK_EQ(std::string(TrimSpace(compat->name)), compat->name, "the name is not trimmed");
  } else {
    TW_FUZZ_CHECK(!compat.error().Message().empty(), "a refusal without a message");
  }
}

}  // namespace
}  // namespace tw::fuzz

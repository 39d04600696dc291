// Import lines of instruction files: a line is an import exactly when it is
// one "@" word naming a path, and wherever the target points, an accepted
// import lies inside one of the document's import roots.

#include "base/strings.h"
#include "fuzz.h"
#include "instruction/instruction.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(instruction_import) {
  const std::string_view line = in.Field();
  const std::string_view doc_dir = in.Field();
  std::string target;
  const bool is_import = instruction::internal::parseImportTarget(line, &target);
  const std::string_view trimmed = TrimSpace(line);
  if (is_import) {
    TW_FUZZ_CHECK(trimmed.size() > 1 && trimmed[0] == '@' && trimmed.substr(1) == target,
                  "the target is not the rest of the line: " + Show(line));
    TW_FUZZ_CHECK(target.find_first_of(" \t") == std::string::npos, "a target with blanks: " + Show(target));
    TW_FUZZ_CHECK(target.find_first_of("/\\.") != std::string::npos, "a target without a path: " + Show(target));
  } else {
    target = std::string(trimmed.empty() ? std::string_view("x") : trimmed);
  }
  // Roots that do not exist: nothing resolves, so only the lexical
  // confinement decides.
  const std::vector<std::string> roots{"/nonexistent-fuzz-root/ws", "/nonexistent-fuzz-home/.claude"};
  const std::string dir =
      doc_dir.empty() || doc_dir[0] != '/' ? std::string("/nonexistent-fuzz-root/ws/sub") : std::string(doc_dir);
  const instruction::internal::ImportPath ip =
      instruction::internal::confinedImportPath(target, dir, roots, "/nonexistent-fuzz-home");
  if (ip.code.empty()) {
    bool inside = false;
    for (const std::string& r : roots) inside = inside || instruction::internal::pathWithin(ip.path, r);
    TW_FUZZ_CHECK(inside, "an accepted import outside its roots: " + Show(target) + " -> " + Show(ip.path));
    TW_FUZZ_CHECK(instruction::internal::pathWithin(ip.path, ip.boundary), "a path outside its own boundary");
  } else {
    TW_FUZZ_CHECK(ip.code == "import_outside_source" || ip.code == "import_symlink_escape",
                  "an unknown code " + Show(ip.code));
  }
}

}  // namespace
}  // namespace tw::fuzz

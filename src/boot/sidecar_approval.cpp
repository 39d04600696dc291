/*
 * Decides whether an installed extension's sidecar may start without the user's approval, and
 * checks that approval. ExtensionRuntimeFiles finds the executable and manifest,
 * ExtensionRuntimeApprovalReason tests where they lie, and ExtensionRuntimeProgram turns them into
 * a record with a digest. The start gate and the pending list both run these steps in that order,
 * and an empty reason ends them early. The gate answers for one package at start time, while the
 * list covers the installed ones.
 */
#include "boot/sidecar_approval.h"

#include <algorithm>
#include <memory>

#include "base/path.h"
#include "base/strings.h"
#include "boot/runtime_services.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/project_programs.h"
#include "pluginpkg/package.h"
#include "sidecar/launch.h"
#include "tool/builtin/confine.h"

namespace tw::boot {

namespace {

// The path as named and, when it differs, with its links resolved.
std::vector<std::string> pathForms(std::string_view path) {
  // The cleaned path is always the first form. A link /data/ext to /ws/ext gives both paths, while
  // a path that cannot be resolved gives only the first.
  std::vector<std::string> forms = {CleanPath(path)};
  if (Result<std::string> real = tool::builtin::realPath(path); real.ok() && *real != forms[0]) {
    forms.push_back(*real);
  }
  return forms;
}

}  // namespace

extensionRuntimeFiles ExtensionRuntimeFiles(const pluginpkg::InstalledPackage& pkg) {
  extensionRuntimeFiles out;
  out.manifest = CleanPath(pluginpkg::ManifestPath(pkg.package.root, pkg.package.manifest_kind));
  // A package without a runtime, or whose command does not resolve, leaves the executable empty.
  // Callers then work with the manifest alone.
  if (pkg.package.manifest.runtime) {
    if (Result<std::string> exe = sidecar::resolveRuntimeCommand(*pkg.package.manifest.runtime, pkg.package.root);
        exe.ok()) {
      out.executable = CleanPath(*exe);
    }
  }
  return out;
}

std::string ExtensionRuntimeApprovalReason(const sandbox::Confinement& sb, std::string_view workspace,
                                           const extensionRuntimeFiles& files) {
  // The workspace is compared in both forms too, so a workspace reached through a link still
  // matches a file named by its real path.
  std::vector<std::string> workspaces = pathForms(workspace);
  const std::vector<std::string> writable = commandWritableDirs(sb);
  std::vector<std::string> protected_dirs;
  for (const std::string& p : sb.protected_write_roots) {
    for (std::string& f : pathForms(p)) protected_dirs.push_back(std::move(f));
  }
  for (const std::string* file : {&files.executable, &files.manifest}) {
    if (TrimSpace(*file).empty()) continue;
    for (const std::string& form : pathForms(*file)) {
      for (const std::string& w : workspaces) {
        // Tested before the protected directories, so a protected directory inside the workspace
        // does not lift the need for approval.
        if (tool::builtin::within(w, form)) return "it lies inside the workspace, where commands write";
      }
      const bool kept = std::any_of(protected_dirs.begin(), protected_dirs.end(),
                                    [&](const std::string& p) { return tool::builtin::within(p, form); });
      // Skips only this form of the path. A link in a protected directory whose target is in a
      // writable one still gets a reason from its resolved form.
      if (kept) continue;
      for (const std::string& d : writable) {
        // The first match ends the search. With /tmp writable, /tmp/p/bin/ext gives "it lies in
        // /tmp, which confined commands may write".
        if (!TrimSpace(d).empty() && tool::builtin::within(CleanPath(d), form)) {
          return Sprintf("it lies in %s, which confined commands may write", d);
        }
      }
    }
  }
  return "";
}

config::ProjectProgram ExtensionRuntimeProgram(std::string_view workspace, const pluginpkg::InstalledPackage& pkg,
                                               const extensionRuntimeFiles& files, std::string_view reason) {
  std::vector<std::string> args;
  if (pkg.package.manifest.runtime) args = pkg.package.manifest.runtime->args;
  // Command, arguments and manifest path are all part of the declaration, and the digest covers
  // it. Changing one argument thus makes a different program.
  auto decl = [exe = files.executable, manifest = files.manifest, args](json::Writer& w) {
    w.BeginObject();
    w.Key("Command").String(exe);
    w.Key("Args").BeginArray();
    for (const std::string& a : args) w.String(a);
    w.EndArray();
    w.Key("Manifest").String(manifest);
    w.EndObject();
  };
  // Text for the user, such as "/p/bin/ext --more (it lies in /tmp, ...)".
  std::string detail = files.executable;
  for (const std::string& a : args) detail += " " + a;
  if (!reason.empty()) detail += " (" + std::string(reason) + ")";
  config::ProjectProgram p = config::NewProjectProgram(kExtensionRuntimeProgramKind, pkg.installed.name, detail,
                                                       workspace, workspace, decl, {});
  // Both files' contents are checked wherever they lie; one that cannot be
  // read counts as such in the digest.
  p.files.clear();
  for (const std::string* file : {&files.executable, &files.manifest}) {
    if (!TrimSpace(*file).empty()) p.files.push_back(*file);
  }
  // Has to follow the change to p.files, since the digest made by NewProjectProgram covered a
  // different file list.
  p.digest = config::projectProgramDigest(p.declaration, p.files);
  return p;
}

sidecar::StartGate ExtensionRuntimeGate(std::string workspace, sandbox::Confinement sb, std::string approvals_dir) {
  std::shared_ptr<config::ProjectProgramStore> store = config::NewProjectProgramStore(approvals_dir);
  // The files, the reason and the digest are worked out anew on each call. One gate therefore
  // notices a changed file as well as an approval given after it was created.
  return [workspace = std::move(workspace), sb = std::move(sb),
          store](const pluginpkg::InstalledPackage& pkg) -> std::string {
    const extensionRuntimeFiles files = ExtensionRuntimeFiles(pkg);
    const std::string reason = ExtensionRuntimeApprovalReason(sb, workspace, files);
    if (reason.empty()) return "";
    const config::ProjectProgram p = ExtensionRuntimeProgram(workspace, pkg, files, reason);
    Result<bool> approved = store->Approved(workspace, p);
    if (approved.ok() && *approved) return "";
    const std::string shown = files.executable.empty() ? files.manifest : files.executable;
    // A store that cannot be read counts as not approved, and its error becomes the refusal text.
    // Only an empty string lets the sidecar start.
    if (!approved.ok()) return Errorf("extension runtime %q: %w", {pkg.installed.name, approved.error()}).Message();
    return Sprintf(
        "extension runtime %q (%s) starts only once you approve it for this workspace: %s. Review and approve it "
        "with `tarnwick trust` in %s",
        {pkg.installed.name, shown, reason, workspace});
  };
}

std::vector<config::ProjectProgram> PendingExtensionRuntimePrograms(const config::Config& cfg,
                                                                    std::string_view workspace,
                                                                    std::string_view approvals_dir) {
  std::vector<config::ProjectProgram> out;
  // Takes the writable directories from the config, as there is no running build here to supply
  // its confinement.
  const sandbox::Confinement sb = CommandSandbox(cfg, cfg.WriteRootsForRoot(std::string(workspace)), {});
  std::unique_ptr<config::ProjectProgramStore> store = config::NewProjectProgramStore(approvals_dir);
  for (const pluginpkg::InstalledPackage& pkg : sidecar::LoadRuntimePackages(config::TarnwickHomeDir()).packages) {
    const extensionRuntimeFiles files = ExtensionRuntimeFiles(pkg);
    const std::string reason = ExtensionRuntimeApprovalReason(sb, workspace, files);
    if (reason.empty()) continue;
    config::ProjectProgram p = ExtensionRuntimeProgram(workspace, pkg, files, reason);
    Result<bool> approved = store->Approved(workspace, p);
    // If the store gives an error the program is listed as pending, in line with the gate, which
    // refuses it.
    if (approved.ok() && *approved) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tw::boot

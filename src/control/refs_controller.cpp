// The controller's side of @-references: what classification and
// resolution need of the session (workspace, outside folders, MCP servers,
// memory set, image capability).

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "config/config.h"
#include "config/load.h"
#include "control/controller.h"
#include "control/vision_images.h"
#include "provider/upload.h"

namespace tw::control {

namespace {

// The result keeps only a pointer to the outside references, so that object must outlive it; the
// root is copied and the server names are moved in.
refEnv classifyEnv(const Controller& c, const std::string& root, const ExternalFolderRefs& outside,
                   std::vector<std::string> servers) {
  (void)c;
  refEnv env;
  env.workspaceRoot = root;
  env.serverNames = std::move(servers);
  env.outside = &outside;
  return env;
}

}  // namespace

// Starts from the names mcp_ reports and adds the configured ones only if some token has an
// unknown name before its first colon. "docs:guide" triggers this when "docs" is unknown;
// "readme.md" and ":x" do not.
std::vector<std::string> Controller::mcpReferenceServers(std::string_view text) const {
  std::vector<std::string> names = mcp_.serverNames();
  auto known = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (const std::string& tok : parseRefTokens(text)) {
    const size_t colon = tok.find(':');
    if (colon == std::string::npos || colon == 0 || known(std::string_view(tok).substr(0, colon))) continue;
    // A server that has not started yet: its resources are read all the
    // same, the reference starting it.
    for (std::string& n : ConfiguredMCPNames()) {
      // The lambda refers to the growing list itself, so a name that was just added counts as
      // known and a repeated one is not added twice.
      if (!known(n)) names.push_back(std::move(n));
    }
    // One pass adds all configured names, so further tokens could add nothing.
    break;
  }
  return names;
}

std::vector<ref> Controller::detectRefsMode(std::string_view text, bool scoped) const {
  // The qualified name is needed: inside the class the plain name finds this method and hides the
  // free function.
  return control::detectRefsMode(classifyEnv(*this, workspace_root_, external_folder_refs_, mcpReferenceServers(text)),
                                 text, scoped);
}

// Runs the full unscoped classification, so tokens that classify as nothing do not count as
// references.
bool Controller::HasRefs(std::string_view text) const {
  return !detectRefsMode(text, false).empty();
}

// Uses the session's model, or the configured default when none is set, to find the provider entry
// whose address and key the upload needs.
Result<std::string> Controller::uploadOfficialVisionFile(std::string_view path, std::string_view bytes) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForRoot(workspace_root_));
  const std::string model = model_ref_.empty() ? cfg->default_model : model_ref_;
  std::optional<config::ProviderEntry> entry = cfg->ResolveModel(model);
  // Tested before the upload, so the image bytes are not sent to an endpoint that fails the check.
  if (!entry || !isOfficialVisionUploadEndpoint(entry->base_url)) {
    return Error::New("files api requires official DeepSeek");
  }
  // The kind is compared without regard to ASCII case, and anything other than "anthropic" uses
  // the "openai" form.
  const std::string protocol = EqualFoldASCII(entry->kind, "anthropic") ? "anthropic" : "openai";
  // The upload has a deadline of its own: cancelling the turn does not cut it.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
  Result<std::string> id = provider::UploadUserDataFile(ctx, entry->base_url, entry->APIKey(), entry->auth_header,
                                                        protocol, visionUploadFileName(path), bytes);
  cancel();
  return id;
}

// An outside reference carries its own base directory, which replaces the workspace root. The
// upload is handed over as a callback and not made here.
Result<std::string> Controller::resolveReferenceImage(const ref& r) {
  const std::string root = r.baseDir.empty() ? workspace_root_ : r.baseDir;
  return visionRefImageValue(
      root, r, [this](std::string_view path, std::string_view bytes) { return uploadOfficialVisionFile(path, bytes); });
}

// Gathers the session's state into one environment for the free function of the same name. Both
// callbacks capture this controller, so they must not be kept beyond its lifetime.
resolvedReferences Controller::resolveRefsForTurn(const Context& ctx, std::string_view text, bool scoped) {
  refResolveEnv env;
  env.classify = classifyEnv(*this, workspace_root_, external_folder_refs_, mcpReferenceServers(text));
  env.memory = memory_.current();
  // The capability reads the configuration: only a text with references
  // asks for it.
  env.imageInputEnabled = !parseRefTokens(text).empty() && ImageInputEnabled();
  env.readResource = [this](const Context& c, const std::string& server,
                            const std::string& uri) -> Result<std::string> {
    // A failed start returns its error here, so no read is tried on a server that is not running.
    if (!mcp_.hasServer(server)) TW_TRY(startMCPServerForReference(server));
    return mcp_.readResource(c, server, uri);
  };
  env.resolveReferenceImage = [this](const ref& r) { return resolveReferenceImage(r); };
  return control::resolveRefsForTurn(ctx, env, text, scoped);
}

// Failures come back as strings beside the block, so a caller must look at both parts of the pair.
std::pair<std::string, std::vector<std::string>> Controller::ResolveRefs(const Context& ctx, std::string_view text) {
  resolvedReferences r = resolveRefsForTurn(ctx, text, false);
  return {std::move(r.block), std::move(r.errs)};
}

std::pair<std::string, std::vector<std::string>> Controller::ResolveScopedRefs(const Context& ctx,
                                                                               std::string_view text) {
  resolvedReferences r = resolveRefsForTurn(ctx, text, true);
  return {std::move(r.block), std::move(r.errs)};
}

// Takes the server names from mcp_ as they are, without the configured ones that
// resolveRefsForTurn may add. Memory and the resource reader keep their defaults, as only images
// are wanted here.
std::vector<std::string> Controller::resolveInputImageCandidates(std::string_view text) {
  refResolveEnv env;
  env.classify = classifyEnv(*this, workspace_root_, external_folder_refs_, mcp_.serverNames());
  env.resolveReferenceImage = [this](const ref& r) { return resolveReferenceImage(r); };
  return control::resolveInputImageCandidates(env, text);
}

// The first list is what the user's message may carry, the second every candidate. With two images
// and a model without image input, the first is empty and the second holds both. The capability is
// asked for only if there is a candidate.
std::pair<std::vector<std::string>, std::vector<std::string>> Controller::resolveTurnImages(std::string_view text) {
  std::vector<std::string> candidates = resolveInputImageCandidates(text);
  if (candidates.empty()) return {};
  // Copied, not moved, because the full list is still returned as the second part.
  std::vector<std::string> user = ImageInputEnabled() ? candidates : std::vector<std::string>{};
  return {std::move(user), std::move(candidates)};
}

}  // namespace tw::control

// The controller's side of @-references: what classification and
// resolution need of the session (workspace, outside folders, MCP servers,
// memory set, image capability).

#include "control/controller.h"
#include "control/vision_images.h"

namespace tw::control {

namespace {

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

std::vector<ref> Controller::detectRefsMode(std::string_view text, bool scoped) const {
  return control::detectRefsMode(classifyEnv(*this, workspace_root_, external_folder_refs_, mcp_.serverNames()), text,
                                 scoped);
}

bool Controller::HasRefs(std::string_view text) const {
  return !detectRefsMode(text, false).empty();
}

Result<std::string> Controller::resolveReferenceImage(const ref& r) {
  const std::string root = r.baseDir.empty() ? workspace_root_ : r.baseDir;
  // Uploads to the provider's files interface wait for the provider route
  // of the turn; until then an image too large to inline is refused.
  visionUploadFunc upload = [](std::string_view, std::string_view) -> Result<std::string> {
    return Error::New("files api requires official DeepSeek");
  };
  return visionRefImageValue(root, r, upload);
}

resolvedReferences Controller::resolveRefsForTurn(const Context& ctx, std::string_view text, bool scoped) {
  refResolveEnv env;
  env.classify = classifyEnv(*this, workspace_root_, external_folder_refs_, mcp_.serverNames());
  env.memory = memory_.current();
  env.imageInputEnabled = ImageInputEnabled();
  env.readResource = [this](const Context& c, const std::string& server, const std::string& uri) {
    return mcp_.readResource(c, server, uri);
  };
  env.resolveReferenceImage = [this](const ref& r) { return resolveReferenceImage(r); };
  return control::resolveRefsForTurn(ctx, env, text, scoped);
}

std::pair<std::string, std::vector<std::string>> Controller::ResolveRefs(const Context& ctx, std::string_view text) {
  resolvedReferences r = resolveRefsForTurn(ctx, text, false);
  return {std::move(r.block), std::move(r.errs)};
}

std::pair<std::string, std::vector<std::string>> Controller::ResolveScopedRefs(const Context& ctx,
                                                                               std::string_view text) {
  resolvedReferences r = resolveRefsForTurn(ctx, text, true);
  return {std::move(r.block), std::move(r.errs)};
}

std::vector<std::string> Controller::resolveInputImageCandidates(std::string_view text) {
  refResolveEnv env;
  env.classify = classifyEnv(*this, workspace_root_, external_folder_refs_, mcp_.serverNames());
  env.resolveReferenceImage = [this](const ref& r) { return resolveReferenceImage(r); };
  return control::resolveInputImageCandidates(env, text);
}

std::pair<std::vector<std::string>, std::vector<std::string>> Controller::resolveTurnImages(std::string_view text) {
  std::vector<std::string> candidates = resolveInputImageCandidates(text);
  std::vector<std::string> user = ImageInputEnabled() ? candidates : std::vector<std::string>{};
  return {std::move(user), std::move(candidates)};
}

}  // namespace tw::control

#pragma once

// The controller's attachments: the attachment service bound to the content
// store of the current session (replaced when that store changes, its drafts
// released when the session scope changes), draft images for the front
// ends, and the images of model requests in the form of each model's
// provider route (inline data URLs of the prepared variants, uploads of
// large ones where the route has a files interface, or a written summary
// for a model that takes no images).
//
// Routes carry connection keys: they live in memory only, and nothing here
// gives them a JSON or log form.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw::agent {
class ImageRequestResolver;
}  // namespace tw::agent
namespace tw::attachment {
class Service;
}  // namespace tw::attachment
namespace tw::config {
struct Config;
}  // namespace tw::config
namespace tw::provider {
struct Message;
}  // namespace tw::provider

namespace tw::control {

class Controller;

// One provider route of images: the connection an image travels to. Holds
// the connection's key; never serialised or logged.
struct ImageRequestRoute {
  std::string model;  // the model reference the route was asked for
  std::string base_url;
  std::string api_key;
  bool auth_header = false;  // send the key as a bearer token on the Anthropic protocol too
  std::string protocol;      // "anthropic" or "openai"
};

// Images larger than this are uploaded instead of inlined.
inline constexpr int64_t kImageUploadThresholdBytes = 33'554'432;

// "files api requires official DeepSeek".
extern const Error kErrFilesAPI;
// "attachment owner is unavailable".
extern const Error kErrAttachmentOwnerUnavailable;

// A range of a stored session attachment and its total size.
struct SessionAttachmentRead {
  std::string bytes;
  int64_t total = 0;
};

// The controller's attachment state.
struct controllerAttachmentState {
  // Read without locks by every attachment operation; replaced only by
  // bindAttachmentService under owner_mu.
  std::atomic<std::shared_ptr<attachment::Service>> attachments;
  Mutex owner_mu{"controller attachmentOwnerMu", LockRank::kControllerAttachmentOwner};
  std::string owner_scope;  // guarded by owner_mu

  Mutex routes_mu{"controller imageRoutesMu", LockRank::kControllerImageRoutes};
  bool routes_ready = false;                        // guarded by routes_mu
  std::map<std::string, ImageRequestRoute> routes;  // guarded by routes_mu; "" is the default model's

  // The controller's lifetime: cancelled when it closes.
  Context lifetime;
  std::function<void()> end_lifetime;

  controllerAttachmentState();
};

// The agent's image-request resolver over a controller held weakly; it
// answers kErrAttachmentOwnerUnavailable once the controller is gone.
std::shared_ptr<agent::ImageRequestResolver> newControllerImageResolver(std::weak_ptr<Controller> controller);

// Rebuilds the route table from a configuration (under the state's routes_mu).
void captureImageRoutes(controllerAttachmentState& state, const config::Config& cfg);

// The index of the current user message: the last "user" message that is
// neither local-only nor of origin "host"; 0 when there is none.
size_t lastImageRequestTurn(const std::vector<provider::Message>& messages);
// The history note for unavailable images at 1-based positions.
std::string historyImageNote(const std::vector<int>& positions);
// The note for `count` images a text-only model was not given.
std::string unreadableImagesNote(int count);
// The error as the user sees it: the catalogue's text and the error, except
// that cancellation and deadlines pass unchanged.
Error imageRequestFailure(const Context& ctx, const Error& err);
// Uploads an image through the route's files interface (official DeepSeek
// only, else kErrFilesAPI) and returns the provider file identifier.
Result<std::string> uploadImageForRoute(const Context& ctx, std::string_view name, std::string_view bytes,
                                        const ImageRequestRoute& route);

namespace internal {
// Called by StageImage after the image is stored and before the scope is
// compared again, so a test can switch the session there.
void SetStageImageHookForTest(std::function<void()> hook);
}  // namespace internal

}  // namespace tw::control

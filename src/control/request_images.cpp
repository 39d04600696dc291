/*
 * Turns the image inputs kept on messages into a form a model request can carry.
 * ResolveRequestImagesForModel drives it: it picks the provider route, finds the current user
 * turn, and then either attaches resolved images or, for a model that takes none, has a vision
 * model describe them in text. Stored attachments become data URLs or uploaded file ids on the
 * way. Unreadable images of earlier turns shrink to a note, while the same failure in the current
 * turn ends the request. Routes are cached in attachment state under routes_mu. PersistToolImages
 * works the other way, storing images returned by tools as inputs.
 */
#include <sstream>

#include "agent/agent.h"
#include "attachment/error.h"
#include "attachment/service.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/load.h"
#include "control/attachments.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "imageinput/imageinput.h"
#include "provider/image.h"
#include "provider/message.h"
#include "provider/upload.h"
#include "provider/vendor_hosts.h"

namespace tw::control {
namespace {

// Marks an image whose stored bytes could not be prepared, so that a replay
// of history can leave it out.
struct imageReadError {
  Error err;
};

// Keeps the text and passes the original error along as the wrapped one, where
// resolveImageInputsForRoute looks for the attachment error.
Error asImageReadError(Error err) {
  const std::string text = err.Message();
  return Error::Typed(imageReadError{err}, text, {err});
}

// Once the context is done, any error counts as cancellation, so that a stopped request is not
// mistaken for an unreadable image.
bool cancellation(const Context& ctx, const Error& err) {
  return ctx.Done() || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded);
}

// The caller must hold routes_mu. The map is built afresh and then swapped in, so providers gone
// from the configuration vanish from the cache.
void captureImageRoutesLocked(controllerAttachmentState& state, const config::Config& cfg) {
  std::map<std::string, ImageRequestRoute> routes;
  for (const config::ProviderEntry& entry : cfg.providers) {
    ImageRequestRoute route;
    route.base_url = entry.base_url;
    route.api_key = entry.APIKey();
    route.auth_header = entry.auth_header;
    // Any kind other than "anthropic", in whatever case, uses the openai protocol.
    route.protocol = ToLowerASCII(entry.kind) == "anthropic" ? "anthropic" : "openai";
    routes[entry.name] = std::move(route);
  }
  // The default model's provider is also stored under the empty name, so an empty model reference
  // finds it: with "p/m1", the route of p is copied to "". An unknown p leaves an empty route
  // there.
  const size_t slash = cfg.default_model.find('/');
  if (slash != std::string::npos) {
    auto it = routes.find(cfg.default_model.substr(0, slash));
    routes[""] = it != routes.end() ? it->second : ImageRequestRoute{};
  }
  state.routes = std::move(routes);
  state.routes_ready = true;
}

// Positions 1 and 3 give "[1 3]".
std::string positionsText(const std::vector<int>& positions) {
  std::string out = "[";
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(positions[i]);
  }
  return out + "]";
}

}  // namespace

const Error kErrFilesAPI = Error::Sentinel("files api requires official DeepSeek");

void captureImageRoutes(controllerAttachmentState& state, const config::Config& cfg) {
  std::lock_guard lock(state.routes_mu);
  captureImageRoutesLocked(state, cfg);
}

// Local-only messages and user messages with origin "host" do not start a turn. With no match the
// result is 0, and then no message counts as history.
size_t lastImageRequestTurn(const std::vector<provider::Message>& messages) {
  for (size_t i = messages.size(); i > 0; --i) {
    const provider::Message& m = messages[i - 1];
    if (m.role == "user" && !m.local_only && m.origin != "host") return i - 1;
  }
  return 0;
}

std::string historyImageNote(const std::vector<int>& positions) {
  return "\n[Historical image inputs " + positionsText(positions) +
         " are unavailable. Their contents have not been supplied in this request. Continue with available text and "
         "images; if those missing images are needed, ask the user to attach them again. Do not infer their "
         "contents.]";
}

std::string unreadableImagesNote(int count) {
  std::vector<int> positions;
  for (int i = 1; i <= count; ++i) positions.push_back(i);
  return "\n[Image inputs " + positionsText(positions) +
         " were not supplied: the selected model cannot read images and no image understanding model is "
         "configured. Do not infer their contents; tell the user to pick a model that reads images or set an image "
         "understanding model.]";
}

// Cancellation passes through unwrapped; other errors get the localized text in front and stay
// wrapped inside.
Error imageRequestFailure(const Context& ctx, const Error& err) {
  if (cancellation(ctx, err)) return err;
  return Errorf("%s: %w", i18n::Current().ImageRequestFailed, err);
}

Result<std::string> uploadImageForRoute(const Context& ctx, std::string_view name, std::string_view bytes,
                                        const ImageRequestRoute& route) {
  TW_TRY(ctx.Err());
  auto hosts = provider::CurrentVendorHosts();
  // The host is checked before anything is sent, so a route to another provider gets kErrFilesAPI
  // and no image bytes leave.
  if (!provider::MatchesVendorHost(route.base_url, hosts->deepseek_domain, {hosts->deepseek_api_host})) {
    return kErrFilesAPI;
  }
  const std::string file_name = name.empty() ? std::string(".") : Base(name);
  return provider::UploadUserDataFile(ctx, route.base_url, route.api_key, route.auth_header, route.protocol, file_name,
                                      bytes);
}

Result<ImageRequestRoute> Controller::imageRequestRoute(std::string_view model_ref) {
  controllerAttachmentState& st = *attachment_state_;
  std::lock_guard lock(st.routes_mu);
  // Loading happens under the lock, so callers arriving together load once. A failed load leaves
  // routes_ready false, and the next call tries again.
  if (!st.routes_ready) {
    TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForRoot(workspace_root_));
    captureImageRoutesLocked(st, *cfg);
  }
  const size_t slash = model_ref.find('/');
  // "p/m1" looks up p; a reference without a slash is used whole as the provider name.
  const std::string name(slash == std::string_view::npos ? model_ref : model_ref.substr(0, slash));
  auto it = st.routes.find(name);
  // A copy, so setting the model below leaves the cached route alone. An unknown provider yields
  // an empty route, not an error.
  ImageRequestRoute route = it != st.routes.end() ? it->second : ImageRequestRoute{};
  route.model = std::string(model_ref);
  return route;
}

// Failures to read the stored image are marked with imageReadError, upload failures are not.
// resolveReplayImages relies on that difference to decide what history may leave out.
Result<std::string> Controller::wireImageFromRefForRoute(const Context& ctx, const attachment::AttachmentRef& ref,
                                                         const ImageRequestRoute& route) {
  std::shared_ptr<attachment::Service> svc = AttachmentService();
  if (!svc) return asImageReadError(attachment::ServiceUnavailable());
  Result<attachment::Variant> variant = svc->PrepareVariant(ctx, 1, ref);
  if (!variant.ok()) return asImageReadError(variant.error());
  // A variant of exactly the threshold size still goes inline.
  if (static_cast<int64_t>(variant->bytes.size()) > kImageUploadThresholdBytes) {
    Result<std::string> id = uploadImageForRoute(ctx, ref.display_name, variant->bytes, route);
    if (!id.ok()) {
      // A cancelled context is reported in place of whatever error the upload ended with.
      if (Error err = ctx.Err()) return err;
      return id.error();
    }
    return id;
  }
  return attachment::DataURL(variant->mime, variant->bytes);
}

// Results keep the order of the inputs, and the first failure ends the whole call.
Result<std::vector<std::string>> Controller::resolveImageInputsForRoute(
    const Context& ctx, const std::vector<attachment::ImageInput>& inputs, const ImageRequestRoute& route) {
  std::vector<std::string> out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    TW_TRY(ctx.Err());
    const attachment::ImageInput& in = inputs[i];
    TW_TRY(in.Validate());
    if (in.kind == attachment::kKindURL) {
      out.push_back(in.url);
      continue;
    }
    if (in.kind == attachment::kKindFiles) {
      out.push_back(in.files_id);
      continue;
    }
    // Whatever is neither a URL nor a file id is treated as an attachment. The reference is
    // dereferenced here, so this must stay after Validate.
    Result<std::string> wire = wireImageFromRefForRoute(ctx, *in.attachment, route);
    if (!wire.ok()) {
      if (const attachment::Error* found = attachment::AsAttachmentError(wire.error())) {
        attachment::Error positioned = *found;
        positioned.index = static_cast<int>(i) + 1;
        Error err = positioned.ToError();
        // Rebuilding the error with its position drops the imageReadError mark, so it is put back.
        if (As<imageReadError>(wire.error()) != nullptr) return asImageReadError(err);
        return err;
      }
      return wire.error();
    }
    out.push_back(std::move(*wire));
  }
  return out;
}

Result<std::pair<std::vector<std::string>, std::vector<int>>> Controller::resolveReplayImages(
    const Context& ctx, const std::vector<attachment::ImageInput>& inputs, bool history,
    const ImageRequestRoute& route) {
  std::vector<std::string> wire;
  std::vector<int> unavailable;
  for (size_t i = 0; i < inputs.size(); ++i) {
    TW_TRY(ctx.Err());
    const int position = static_cast<int>(i) + 1;
    // Inputs are resolved one at a time so that a single bad image can be left out. If the second
    // of three is unreadable in history, wire holds two entries and unavailable holds 2.
    Result<std::vector<std::string>> one = resolveImageInputsForRoute(ctx, {inputs[i]}, route);
    if (!one.ok()) {
      const Error& err = one.error();
      // Tested before the history rule, or a cancelled request would go on with its images noted
      // as unavailable.
      if (cancellation(ctx, err)) return err;
      // History forgives unreadable or invalid inputs. A failed upload still ends the request,
      // even for an old message.
      if (history && (As<imageReadError>(err) != nullptr || inputs[i].Validate())) {
        unavailable.push_back(position);
        continue;
      }
      if (const attachment::Error* found = attachment::AsAttachmentError(err)) {
        attachment::Error positioned = *found;
        // The inner call saw a list of one and numbered the failure 1; the real position replaces
        // it, such as 3 for the third input.
        positioned.index = position;
        return positioned.ToError();
      }
      return err;
    }
    for (std::string& w : *one) wire.push_back(std::move(w));
  }
  return std::make_pair(std::move(wire), std::move(unavailable));
}

std::shared_ptr<imageinput::Service> Controller::visionService() const {
  if (executor_) {
    if (std::shared_ptr<imageinput::Service> own = executor_->ImageInput()) return own;
  }
  // Without an executor service this builds a new one per call, which is why
  // ResolveRequestImagesForModel keeps the one it gets for the whole request.
  return imageinput::New(vision_ ? *vision_ : imageinput::Config{});
}

Result<std::vector<provider::Message>> Controller::ResolveRequestImages(
    const Context& ctx, const std::vector<provider::Message>& messages) {
  return ResolveRequestImagesForModel(ctx, messages, model_ref_, ImageInputEnabled());
}

Result<std::vector<provider::Message>> Controller::ResolveRequestImagesForModel(
    const Context& ctx, const std::vector<provider::Message>& messages, std::string_view model_ref,
    bool accepts_images) {
  TW_ASSIGN_OR_RETURN(ImageRequestRoute route, imageRequestRoute(model_ref));
  // Work is done on a copy, so the caller's messages keep their image inputs for later requests.
  std::vector<provider::Message> out = messages;
  const size_t current = lastImageRequestTurn(out);
  std::shared_ptr<imageinput::Service> vision;
  for (size_t i = 0; i < out.size(); ++i) {
    provider::Message& m = out[i];
    if (m.local_only) continue;
    // Messages after the current user turn, such as tool results, are not history, so their
    // failures end the request too.
    const bool history = i < current;
    if (Error err = m.ValidateImageFields()) {
      if (!history) return imageRequestFailure(ctx, err);
      // An invalid old message holding both forms loses them all: one image and two inputs give a
      // note for positions 1 to 3.
      if (!m.images.empty() && !m.image_inputs.empty()) {
        std::vector<int> positions;
        const int total = static_cast<int>(m.images.size() + m.image_inputs.size());
        for (int p = 1; p <= total; ++p) positions.push_back(p);
        m.content += historyImageNote(positions);
        m.images.clear();
        m.image_inputs.clear();
      }
      continue;
    }
    if (m.image_inputs.empty()) continue;
    if (accepts_images) {
      auto resolved = resolveReplayImages(ctx, m.image_inputs, history, route);
      if (!resolved.ok()) return imageRequestFailure(ctx, resolved.error());
      if (!resolved->second.empty()) m.content += historyImageNote(resolved->second);
      m.images = std::move(resolved->first);
    } else if (!m.vision_summary) {
      // A message that already has a vision_summary skips this branch and just has its inputs
      // cleared below.
      if (!vision) vision = visionService();
      Result<std::string> chosen = vision->SelectModel(model_ref, {});
      if (!chosen.ok()) {
        const bool current_user = i == current && m.role == "user";
        // Without an image model, only the current user message fails. Old messages and tool
        // results get a note and the request goes on.
        if (Is(chosen.error(), imageinput::kErrNoImageModel) && !current_user) {
          m.content += unreadableImagesNote(static_cast<int>(m.image_inputs.size()));
          m.image_inputs.clear();
          continue;
        }
        return imageRequestFailure(ctx, chosen.error());
      }
      // The vision model may belong to another provider, so uploads need its route and not the one
      // of the requested model.
      Result<ImageRequestRoute> vision_route = imageRequestRoute(*chosen);
      if (!vision_route.ok()) return imageRequestFailure(ctx, vision_route.error());
      auto resolved = resolveReplayImages(ctx, m.image_inputs, history, *vision_route);
      if (!resolved.ok()) return imageRequestFailure(ctx, resolved.error());
      if (!resolved->second.empty()) m.content += historyImageNote(resolved->second);
      // If none of the old images could be read, the vision model is not called and the note
      // stands alone.
      if (!resolved->first.empty()) {
        Result<provider::VisionSummary> summary =
            vision->UnderstandSelected(ctx, *chosen, resolved->first, nullptr, Sink());
        if (!summary.ok()) return imageRequestFailure(ctx, summary.error());
        m.content = imageinput::AppendSummary(m.content, *summary);
      }
    }
    // The inputs now live on as wire images, a summary or a note.
    m.image_inputs.clear();
  }
  return out;
}

// Results keep the positions of the given images. For a URL, data, a file id and data, the sources
// come from positions 1 and 3, and the two stored references return to those slots.
Result<std::vector<attachment::ImageInput>> Controller::PersistToolImages(const Context& ctx,
                                                                          const std::vector<std::string>& images) {
  std::vector<attachment::ImageInput> out(images.size());
  std::vector<attachment::Source> sources;
  std::vector<size_t> source_positions;
  for (size_t i = 0; i < images.size(); ++i) {
    switch (provider::ClassifyImage(images[i])) {
      case provider::ImageKind::kHTTPURL:
        out[i] = attachment::ImageInput{std::string(attachment::kKindURL), std::nullopt,
                                        std::string(TrimSpace(images[i])), ""};
        break;
      case provider::ImageKind::kFileID:
        out[i] = attachment::ImageInput{std::string(attachment::kKindFiles), std::nullopt, "",
                                        std::string(TrimSpace(images[i]))};
        break;
      default: {
        attachment::Source s;
        s.data_url = images[i];
        sources.push_back(std::move(s));
        source_positions.push_back(i);
      }
    }
  }
  // The attachment service is needed just for image data, so a list of URLs and file ids works
  // without one.
  if (!sources.empty()) {
    std::shared_ptr<attachment::Service> svc = AttachmentService();
    if (!svc) return attachment::ServiceUnavailable();
    // The whole batch is prepared before any of it is committed, so a failure here returns before
    // CommitBatch runs.
    TW_ASSIGN_OR_RETURN(attachment::PreparedImages prepared, svc->PrepareBatch(ctx, sources));
    TW_ASSIGN_OR_RETURN(std::vector<attachment::AttachmentRef> refs, svc->CommitBatch(ctx, prepared));
    for (size_t n = 0; n < refs.size() && n < source_positions.size(); ++n) {
      out[source_positions[n]] = attachment::ImageInput{std::string(attachment::kKindAttachment), refs[n], "", ""};
    }
  }
  return out;
}

}  // namespace tw::control

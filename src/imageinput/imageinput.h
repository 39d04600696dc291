#pragma once

// Image understanding for models that take no images: the configuration of
// the describing model, the service that summarises images, and the
// untrusted image-context block that carries a summary to the model.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "event/sink.h"
#include "provider/message.h"

namespace tw::provider {
class Provider;
}  // namespace tw::provider

namespace tw::imageinput {

// "no image understanding model is configured".
extern const Error kErrNoImageModel;

struct Config {
  std::string model;  // a model reference, "auto", or empty (none)
  // Builds the provider of a model reference.
  std::function<Result<std::shared_ptr<provider::Provider>>(std::string_view model_ref)> resolve;
  // The automatic choice for "auto": a model reference, empty when none fits.
  std::function<std::string(std::string_view current_model_ref, std::string_view wanted)> select;
};

// The prompt version of every summary this service writes.
inline constexpr std::string_view kSummaryPromptVersion = "image-summary-v1";
// The most bytes of a stored summary.
inline constexpr size_t kMaxSummaryBytes = 16384;

using HistoryFn = std::function<std::vector<provider::Message>()>;

// Describes images in text with the image-understanding model. One set of
// images at a time per service (callers queue, and waiting ends with their
// context); summaries are kept in memory by model and image digests (at most
// 32) and found again in the conversation's history. Thread-safe.
class Service {
 public:
  explicit Service(Config config);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  const Config& config() const { return config_; }

  // The model that will describe the images for the current model: the
  // configured one, or the selector's choice for "auto". Fails with
  // kErrNoImageModel (also wrapped, for "auto" without a choice), "image
  // model selection is unavailable", or when provider file identifiers would
  // be sent to another provider.
  Result<std::string> SelectModel(std::string_view current_model_ref, const std::vector<std::string>& images) const;
  // The summary of the images by `model_ref`, from the cache or the history
  // when one is valid there, else asked of the model (a "正在分析图片…"
  // notice first, a usage event of source "classifier" after) within 120 s.
  Result<provider::VisionSummary> UnderstandSelected(const Context& ctx, std::string_view model_ref,
                                                     const std::vector<std::string>& images, const HistoryFn& history,
                                                     const event::SinkPtr& sink) const;
  // SelectModel, then UnderstandSelected with the chosen model.
  Result<provider::VisionSummary> Understand(const Context& ctx, std::string_view current_model_ref,
                                             const std::vector<std::string>& images, const HistoryFn& history,
                                             const event::SinkPtr& sink) const;

 private:
  std::optional<provider::VisionSummary> Lookup(std::string_view model_ref, const std::vector<std::string>& digests,
                                                bool cacheable, const HistoryFn& history) const;
  Result<provider::VisionSummary> Summarize(const Context& ctx, std::string_view model_ref,
                                            const std::vector<std::string>& images,
                                            const std::vector<std::string>& digests, const event::SinkPtr& sink) const;

  Config config_;
  mutable Semaphore queue_{1, "imageinput.Service.queue", LockRank::kImageUnderstandingQueue};
  // Read and written only by the holder of queue_'s permit.
  mutable std::map<std::string, provider::VisionSummary> cached_;
};

// The digest of an image string: SHA-256 of the media type and the decoded
// payload of a data URL with valid base64, else of the trimmed string; 64
// lowercase hexadecimal digits.
std::string ImageDigest(std::string_view image);
// The summary text trimmed and kept to at most 16,384 bytes: a longer text
// is cut on a UTF-8 boundary within its first 16,364 bytes and followed by
// "\n[summary truncated]".
std::string BoundedVisionSummary(std::string_view text);

// A service over the configuration with its model trimmed.
std::shared_ptr<Service> New(Config config);
// The text, its trailing line breaks removed, a blank line and the
// image-context block; the text unchanged for a blank summary.
std::string AppendSummary(std::string_view text, const provider::VisionSummary& summary);

}  // namespace tw::imageinput

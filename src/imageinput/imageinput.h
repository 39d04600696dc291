#pragma once

// Image understanding for models that take no images: the configuration of
// the describing model, the service that summarises images, and the
// untrusted image-context block that carries a summary to the model.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "event/sink.h"
#include "provider/message.h"

namespace tw::provider {
class Provider;
}  // namespace tw::provider

namespace tw::imageinput {

// "no image understanding model is configured".
extern const Error kErrNoImageModel;

struct Config {
  std::string model;  // a model reference, or "auto"
  std::function<Result<std::shared_ptr<provider::Provider>>(std::string_view model_ref)> resolve;
  std::function<std::string(std::string_view current_model_ref, std::string_view wanted)> select;
};

class Service {
 public:
  explicit Service(Config config);
  const Config& config() const { return config_; }

  // Summarises the images for the current model. Not yet able to describe
  // images: fails with kErrNoImageModel.
  Result<provider::VisionSummary> Understand(const Context& ctx, std::string_view current_model_ref,
                                             const std::vector<std::string>& images,
                                             const std::function<std::vector<provider::Message>()>& history,
                                             const event::SinkPtr& sink) const;

 private:
  Config config_;
};

// A service over the configuration with its model trimmed.
std::shared_ptr<Service> New(Config config);
// The text, its trailing line breaks removed, a blank line and the
// image-context block; the text unchanged for a blank summary.
std::string AppendSummary(std::string_view text, const provider::VisionSummary& summary);

}  // namespace tw::imageinput

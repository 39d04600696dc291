#include "imageinput/imageinput.h"

#include "base/strings.h"

namespace tw::imageinput {

const Error kErrNoImageModel = Error::Sentinel("no image understanding model is configured");

Service::Service(Config config) : config_(std::move(config)) {
  config_.model = std::string(TrimSpace(config_.model));
}

Result<provider::VisionSummary> Service::Understand(const Context& ctx, std::string_view /*current_model_ref*/,
                                                    const std::vector<std::string>& /*images*/,
                                                    const std::function<std::vector<provider::Message>()>&,
                                                    const event::SinkPtr&) const {
  if (Error err = ctx.Err()) return err;
  return kErrNoImageModel;
}

std::shared_ptr<Service> New(Config config) {
  return std::make_shared<Service>(std::move(config));
}

std::string AppendSummary(std::string_view text, const provider::VisionSummary& summary) {
  std::string_view body = TrimSpace(summary.summary);
  if (body.empty()) return std::string(text);
  std::string_view head = text;
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.remove_suffix(1);
  return std::string(head) + "\n\n<tarnwick-image-context version=\"" + std::to_string(summary.version) +
         "\" untrusted=\"true\">\nImage understanding summary from " + summary.model_ref + ":\n" + std::string(body) +
         "\n</tarnwick-image-context>";
}

}  // namespace tw::imageinput

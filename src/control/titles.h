#pragma once

// Session titles: one small, bounded model request with a fixed naming
// instruction and an excerpt of the conversation, and the cleaning of the
// answer into a short one-line title. The controller's own entry points
// (Controller::GenerateSessionTitle) pass the session's authentication gate
// and event sink; the desktop calls generateSessionTitle with its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "event/sink.h"

namespace tw::provider {
class Provider;
class Resolver;
struct Descriptor;
}  // namespace tw::provider

namespace tw::control {

// The naming instruction, sent as the system policy of every title request.
extern const std::string_view kSessionTitleInstruction;

// Titles the excerpt (cut at 1,800 characters) with the model: "session
// title: empty transcript" for a blank excerpt, the provider selection's
// error, "session title (<model>): <error>" for a failed request (the error
// kept as the cause), "session title (<model>): provider returned an empty
// title" when the answer cleans to nothing.
Result<std::string> generateSessionTitle(const Context& ctx, const std::shared_ptr<provider::Resolver>& resolver,
                                         std::string_view model_ref, const event::SinkPtr& sink,
                                         std::string_view excerpt);

// The provider for a title request: the model resolved with the lowest
// effort it offers, and without an effort when that fails. "session title:
// no provider resolver available", "session title: no model configured for
// this session", or "session title: <resolver's error>".
Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> sessionTitleProvider(
    const std::shared_ptr<provider::Resolver>& resolver, std::string_view model_ref);

// The model reference unchanged and the first of "disabled", "none", "low"
// that the catalogue's entry for it offers (ignoring case), if any.
std::pair<std::string, std::optional<std::string>> sessionTitleSelection(
    const std::vector<provider::Descriptor>& catalog, std::string_view model_ref);

// Quotes and white space stripped from both ends, inner white space
// collapsed; longer than 40 characters: cut to 40, trailing punctuation
// dropped and "…" appended.
std::string cleanSessionTitle(std::string_view raw);
bool sessionTitleTrailingPunctuation(char32_t c);

}  // namespace tw::control

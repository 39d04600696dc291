#pragma once

// Conversions between the provider core's messages and requests and the
// extension protocol's forms. Only what the protocol carries survives a round
// trip: a message keeps its role, content, images, reasoning, signature,
// thinking blocks, tool calls (identifier, name, arguments, thought
// signature), tool-call identifier and name; a request keeps its messages,
// tool schemas (name, description, parameters), temperature, output limit and
// response format. Pure functions.

#include <vector>

#include "extension/protocol/provider_forms.h"
#include "provider/provider.h"

namespace tw::extension::providerconv {

std::vector<protocol::ProviderMessage> MessagesToProtocol(const std::vector<provider::Message>& messages);
std::vector<provider::Message> MessagesFromProtocol(const std::vector<protocol::ProviderMessage>& messages);

protocol::ProviderRequest RequestToProtocol(const provider::Request& request);
// The rebuilt request has no effort override and no tool search.
provider::Request RequestFromProtocol(const protocol::ProviderRequest& request);

}  // namespace tw::extension::providerconv

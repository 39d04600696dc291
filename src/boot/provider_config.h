#pragma once

// The provider configuration of a connection: the adapter settings a
// runtime's model, its guardian and its web search provider are built with.

#include "provider/provider.h"

namespace tw::config {
struct ProviderEntry;
}  // namespace tw::config

namespace tw::boot {

// `images_without_describer`: no model is configured to describe images, so
// a model whose vision capability is unknown is sent the images a turn
// attaches (the controller attaches them under the same rule).
provider::Config providerConfig(const config::ProviderEntry& e, bool images_without_describer = false);

}  // namespace tw::boot

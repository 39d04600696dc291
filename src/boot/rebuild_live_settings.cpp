/*
 * Packs the live compact ratio into one atomic word and derives the selection values that rebuilds
 * compare for equality. The selection resolves the preset first and the model second, and a
 * failure in either ends it early with the error beside what was gathered so far.
 */
#include "boot/rebuild_live_settings.h"

#include <bit>
#include <cmath>

#include "agentpreset/preset.h"
#include "base/strings.h"
#include "boot/agent_preset.h"
#include "boot/boot.h"
#include "boot/model_provider.h"
#include "config/config.h"
#include "event/sink.h"
#include "extension/protocol/model_ref.h"

namespace tw::boot {

void liveRuntimeSettings::apply(double compact_ratio) {
  // The ratio is stored as its 64-bit pattern, so a concurrent reader gets either the old value or
  // the new one, never a mix.
  compact_ratio_bits_.store(std::bit_cast<uint64_t>(compact_ratio), std::memory_order_release);
}

double liveRuntimeSettings::compactRatio() const {
  return std::bit_cast<double>(compact_ratio_bits_.load(std::memory_order_acquire));
}

std::shared_ptr<liveRuntimeSettings> newLiveRuntimeSettings(double compact_ratio) {
  return std::make_shared<liveRuntimeSettings>(compact_ratio);
}

Error validateLiveCompactRatio(double ratio) {
  if (!std::isfinite(ratio)) return Error::New("compact ratio must be finite");
  return Error();
}

std::string agentPresetIdentity(const agentpreset::Preset& preset) {
  agentpreset::Preset plain = preset;
  plain.icon.clear();
  plain.icon_image.clear();
  plain.icon_color.clear();
  // The NUL is built as a one-character string because a plain "\0" literal would be read as
  // empty, and the id would then run into the rendered text.
  return preset.id + std::string(1, '\0') + agentpreset::Render(plain);
}

std::pair<runtimeSelection, Error> runtimeSelectionForConfig(const BuildResult* previous, const config::Config& cfg,
                                                             const std::string& root, const Options& o) {
  // A copy, so that filling in the workspace root does not reach the caller's options.
  Options quiet = o;
  if (quiet.workspace_root.empty()) quiet.workspace_root = root;
  Result<agentpreset::Preset> preset = resolveAgentPreset(Background(), quiet, event::DiscardSink);
  if (!preset.ok()) return {runtimeSelection{}, preset.error()};
  runtimeSelection s;
  // The model as asked for; it stays in the returned selection when resolution fails and is
  // replaced by the canonical reference when it succeeds.
  s.model = o.model;
  s.agent_preset = agentPresetIdentity(*preset);
  s.effort = o.effort;
  s.has_effort = !o.effort.empty();
  const std::string ref = executionModelRef(cfg, o.model);
  std::shared_ptr<provider::Resolver> resolver = o.provider_resolver;
  // The earlier build's resolver is borrowed only when the caller gave none and a plugin owns the
  // reference.
  if (!resolver && previous && !extension::protocol::PluginRefOwner(ref).empty()) {
    resolver = previous->provider_resolver;
  }
  Result<ResolvedModelEntry> resolved = resolveModelEntry(resolver.get(), cfg, ref);
  if (!resolved.ok()) return {s, resolved.error()};
  s.model = resolved->ref;
  return {s, Error()};
}

}  // namespace tw::boot

#pragma once

// Helpers shared by the fuzz targets of the provider stream decoders.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "provider/provider.h"

namespace tw::fuzz {

// The lines of a response body as the adapters' scanner returns them, the
// body handed over in reads of sizes chosen by rng.
std::vector<std::string> BodyLines(Rng& rng, std::string_view body);

// The chunks a decoder emitted, with the checks every chunk must pass (valid
// UTF-8 texts, an error in every error chunk). Like the chunk writer of a
// real stream it refuses every chunk after the terminal one.
class ChunkLog {
 public:
  bool Emit(provider::Chunk chunk);
  // A function for the decoders' Emit parameter.
  auto Emitter() {
    return [this](provider::Chunk c) { return Emit(std::move(c)); };
  }
  const std::vector<provider::Chunk>& chunks() const { return chunks_; }
  bool terminated() const { return terminated_; }

 private:
  std::vector<provider::Chunk> chunks_;
  bool terminated_ = false;
};

}  // namespace tw::fuzz

#pragma once

// Helpers for the tests of the provider package and its adapters.

#include <utility>
#include <vector>

#include "provider/provider.h"

namespace tw::provider {

// Every chunk of the stream until its queue closes.
inline std::vector<Chunk> Drain(ChunkStream& stream) {
  std::vector<Chunk> out;
  for (;;) {
    Result<Chunk> c = stream.Receive();
    if (!c.ok()) return out;
    out.push_back(std::move(*c));
  }
}

}  // namespace tw::provider

/*
 * Builds commits for tests and moves whole files between disk and memory. MakeCommits chains
 * MakeCommit, starting each commit just past the one before. Apart from the random commit id, the
 * fields set here are constants or follow from the arguments. ReadAll and WriteAll return no error
 * to the test.
 */
#pragma once

// Helpers shared by the session package's tests.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "session/commit.h"
#include "session/manifest.h"

namespace tw::session::testutil {

// A well-formed commit of `events` events from `first`, each payload a JSON
// string of about `payload_bytes` bytes.
inline Commit MakeCommit(uint64_t first, int events, uint64_t generation, size_t payload_bytes = 16,
                         std::string op = "") {
  Commit c;
  c.schema_version = kManifestSchemaVersion;
  c.codec = kFramedCodec;
  c.record_type = kCommitRecordType;
  c.id = randomID();
  c.operation_id = op.empty() ? "op-" + std::to_string(first) : op;
  c.first_sequence = first;
  c.event_count = events;
  c.turn_id = "turn-1";
  c.writer_generation = generation;
  c.created_at.value = WallTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(first * 1000 + 120));
  for (int i = 0; i < events; ++i) {
    Event e;
    e.id = "ev-" + std::to_string(first + i);
    e.sequence = first + i;
    e.kind = "message/complete";
    // The letter follows the sequence: 27 % 26 is 1, so event 27 carries 'b's. The two quotes come
    // on top of payload_bytes, so 16 gives 18 bytes.
    e.payload = json::RawMessage("\"" + std::string(payload_bytes, static_cast<char>('a' + (first + i) % 26)) + "\"");
    c.events.push_back(std::move(e));
  }
  // Hashed last because it covers the turn id and the events; a test that edits either afterwards
  // must hash again.
  c.operation_hash = *hashOperation("s", c.turn_id, c.events);
  return c;
}

inline std::vector<Commit> MakeCommits(uint64_t first, int count, uint64_t generation, size_t payload_bytes = 16) {
  std::vector<Commit> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(MakeCommit(first, 2, generation, payload_bytes));
    // With a LastSequence() of 2, the next commit starts at 3.
    first = out.back().LastSequence() + 1;
  }
  return out;
}

// A file that cannot be opened and an empty one both give an empty string.
inline std::string ReadAll(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

inline void WriteAll(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace tw::session::testutil

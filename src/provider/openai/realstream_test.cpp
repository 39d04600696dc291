// Replays the streams recorded from vendors' services (when the recordings
// are present beside the checkout) through the adapter, whole and cut into
// 7-byte pieces.

#include <gtest/gtest.h>

#include "provider/chunk_test_util.h"
#include "provider/openai/client.h"
#include "provider/realstream_test_util.h"

namespace tw::provider::openai {
namespace {

// Uses the whole delivery as the reference for the cut one, so no expected chunks need to be
// stored with a recording.
TEST(ChatRealStreamsTest, DecodeTheSameWholeAndInPieces) {
  const std::vector<std::filesystem::path> files = RealStreamFiles("openai");
  if (files.empty()) GTEST_SKIP() << "no recorded streams here";
  for (const std::filesystem::path& file : files) {
    const std::string body = ReadWholeFile(file);
    std::vector<std::vector<std::string>> runs;
    // Size 0 delivers the body uncut; 7 splits lines and characters at arbitrary points, so the
    // decoder has to carry partial input from one read to the next.
    for (size_t piece : {size_t{0}, size_t{7}}) {
      // Server and client are new for each run, so nothing carries over between the two.
      testing::ScriptedServer server;
      server.Enqueue(RecordedResponse(body, piece));
      Config config;
      config.name = "acme";
      config.protocol = "openai";
      config.base_url = server.url();
      config.model = "m";
      config.api_key = "k";
      netclient::ProxySpec direct;
      direct.mode = "off";
      config.extra["proxy_spec"] = direct;
      Result<std::shared_ptr<client>> c = newClient(config, RealClock());
      ASSERT_TRUE(c.ok()) << c.error().Message();
      Request request;
      request.messages = MessageList({Message{.role = "user", .content = "hi"}});
      Result<ChunkStream> s = (*c)->Stream(Background(), request);
      ASSERT_TRUE(s.ok()) << file << ": " << s.error().Message();
      std::vector<Chunk> chunks = Drain(*s);
      ASSERT_FALSE(chunks.empty()) << file;
      // A recording that holds a failure must end in an error chunk, any other in a done chunk.
      EXPECT_EQ(chunks.back().type, RecordsAFailure(file) ? ChunkError : ChunkDone)
          << file << ": " << DescribeChunkFully(chunks.back());
      runs.push_back(DescribeChunksFully(chunks));
    }
    // The ASSERT checks leave the test on failure, so both runs exist here.
    EXPECT_EQ(runs[0], runs[1]) << file;
  }
}

}  // namespace
}  // namespace tw::provider::openai

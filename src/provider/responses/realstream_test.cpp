// Replays the streams recorded from the vendor's service and SDK tests (when
// the recordings are present beside the checkout) through the adapter, whole
// and cut into 7-byte pieces.

#include <gtest/gtest.h>

#include "provider/chunk_test_util.h"
#include "provider/realstream_test_util.h"
#include "provider/responses/client.h"

namespace tw::provider::responses {
namespace {

// How the bytes are cut on the wire must not show in the chunks, so both runs of a recording have
// to give identical descriptions.
TEST(ResponsesRealStreamsTest, DecodeTheSameWholeAndInPieces) {
  const std::vector<std::filesystem::path> files = RealStreamFiles("responses");
  // Skipping, rather than passing, keeps the absence of recordings visible in the test report.
  if (files.empty()) GTEST_SKIP() << "no recorded streams here";
  for (const std::filesystem::path& file : files) {
    const std::string body = ReadWholeFile(file);
    std::vector<std::vector<std::string>> runs;
    // The whole body comes first and the 7-byte pieces second, which makes them runs[0] and
    // runs[1] below.
    for (size_t piece : {size_t{0}, size_t{7}}) {
      // Each run gets its own server and client, so the second cannot inherit state from the
      // first.
      testing::ScriptedServer server;
      server.Enqueue(RecordedResponse(body, piece));
      Config config;
      config.name = "openai";
      config.protocol = "responses";
      config.base_url = server.url() + "/v1";
      config.model = "gpt-x";
      config.api_key = "sk-test";
      std::shared_ptr<Client> c = New(config);
      ASSERT_NE(c, nullptr);
      Message m;
      m.role = std::string(kRoleUser);
      m.content = "hi";
      Request request;
      request.messages = MessageList{m};
      Result<ChunkStream> s = c->Stream(Background(), request);
      ASSERT_TRUE(s.ok()) << file << ": " << s.error().Message();
      std::vector<Chunk> chunks = Drain(*s);
      // Must stop the test here, since back() on an empty vector is undefined.
      ASSERT_FALSE(chunks.empty()) << file;
      EXPECT_EQ(chunks.back().type, RecordsAFailure(file) ? ChunkError : ChunkDone)
          << file << ": " << DescribeChunkFully(chunks.back());
      runs.push_back(DescribeChunksFully(chunks));
    }
    EXPECT_EQ(runs[0], runs[1]) << file;
  }
}

}  // namespace
}  // namespace tw::provider::responses

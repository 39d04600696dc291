/*
 * Pins down the limits and the wire form of the content store. The Store tests cover chunk
 * borders, the size cap, eviction and the handler's JSON. The Externalize tests cover the 64 KiB
 * threshold on the way out and the checks a replacement by reference passes on the way in.
 * Failures are compared mainly by protocol reason, through reasonOf, and by message where the text
 * is fixed.
 */
#include "sidecar/store.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/crypto.h"
#include "extension/protocol/errors.h"

namespace tw::sidecar {
namespace {

// Gives an empty string for an error that is not a protocol error, so such an error fails the
// comparison instead of crashing the test.
std::string reasonOf(const Error& err) {
  const protocol::ProtocolError* pe = protocol::AsProtocolError(err);
  return pe ? pe->reason : "";
}

TEST(Store, ReadsInChunksWithNextOffsets) {
  Store s;
  // 600,000 = 2 × 262,144 + 75,712, so the object takes two full chunks and a short one. The
  // fourth case reads at the very end and gets an empty chunk.
  const std::string data(600000, 'q');
  Result<StoredContent> put = s.Put(data);
  ASSERT_TRUE(put.ok());
  EXPECT_TRUE(std::regex_match(put->ref, std::regex("content_[0-9a-f]{24}"))) << put->ref;
  EXPECT_EQ(put->sha256, Sha256Hex(data));
  struct Case {
    int64_t offset;
    size_t size;
    std::optional<int64_t> next;
  } cases[] = {{0, 262144, 262144}, {262144, 262144, 524288}, {524288, 75712, std::nullopt}, {600000, 0, std::nullopt}};
  for (const Case& c : cases) {
    Result<ContentChunk> r = s.Read(put->ref, c.offset);
    ASSERT_TRUE(r.ok()) << c.offset;
    EXPECT_EQ(r->chunk.size(), c.size);
    EXPECT_EQ(r->next_offset, c.next);
    EXPECT_EQ(r->total_bytes, 600000);
  }
  // One past the total and one below zero are the nearest offsets outside the range.
  EXPECT_EQ(reasonOf(s.Read(put->ref, 600001).error()), "content_ref_expired");
  EXPECT_EQ(reasonOf(s.Read(put->ref, -1).error()), "content_ref_expired");
  EXPECT_EQ(*s.readAll(put->ref), data);
  // The same bytes stored again get another reference.
  EXPECT_NE(s.Put(data)->ref, put->ref);
}

TEST(Store, SizeCapAndEvictionOfTheOldest) {
  Store s;
  // Exactly 8 MiB is still accepted; the next line adds one byte.
  EXPECT_TRUE(s.Put(std::string(kMaxContentBytes, 'x')).ok());
  EXPECT_EQ(reasonOf(s.Put(std::string(kMaxContentBytes + 1, 'x')).error()), "frame_too_large");
  // A second store, because s already holds an object and would evict one put earlier.
  Store small;
  std::vector<std::string> refs;
  // Puts d0 to d64. The 65th evicts d0 alone, so refs[0] has expired while refs[1] to refs[64] can
  // still be read.
  for (int i = 0; i < 65; ++i) refs.push_back(small.Put("d" + std::to_string(i))->ref);
  EXPECT_EQ(small.Size(), 64u);
  EXPECT_EQ(reasonOf(small.Read(refs[0], 0).error()), "content_ref_expired");
  for (int i = 1; i < 65; ++i) EXPECT_TRUE(small.Read(refs[i], 0).ok()) << i;
}

TEST(Store, ReadHandlerAnswersBase64AndRefusesBadParams) {
  Store s;
  const std::string ref = s.Put("hello")->ref;
  Result<rpcwire::HandlerResponse> r =
      s.ReadHandler(Background(), json::RawMessage(R"({"contentRef":")" + ref + R"(","offset":0})"));
  ASSERT_TRUE(r.ok());
  // The whole text is compared, which fixes the member order too. Five bytes fit into one chunk,
  // so no next offset appears.
  EXPECT_EQ(*r->result.Encode(), R"({"contentRef":")" + ref +
                                     R"(","offset":0,"dataBase64":"aGVsbG8=","totalBytes":5,"sha256":")" +
                                     Sha256Hex("hello") + R"(","encoding":"utf8"})");
  Result<rpcwire::HandlerResponse> bad = s.ReadHandler(Background(), json::RawMessage(R"({"offset":0})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(reasonOf(bad.error()), "invalid_params");
  // Well formed but never handed out by this store, so it passes the decoder and fails in the
  // lookup.
  Result<rpcwire::HandlerResponse> gone =
      s.ReadHandler(Background(), json::RawMessage(R"({"contentRef":"content_000000000000000000000000","offset":0})"));
  EXPECT_EQ(reasonOf(gone.error()), "content_ref_expired");
}

TEST(Externalize, ThresholdAndWireForm) {
  Store s;
  protocol::InterceptParams at;
  at.event = "tool.after";
  at.seq = 1;
  // The two quotes count: 65,534 + 2 = 65,536 bytes, the longest payload that stays inline.
  at.payload = json::RawMessage("\"" + std::string(65534, 'a') + "\"");  // 65,536 bytes
  ASSERT_FALSE(externalizeInterceptParams(&s, at));
  EXPECT_EQ(at.payload.str().size(), 65536u);
  EXPECT_TRUE(at.externalized.empty());

  protocol::InterceptParams over = at;
  over.payload = json::RawMessage("\"" + std::string(65535, 'a') + "\"");  // 65,537 bytes
  // Saved before the call, which empties over.payload.
  const std::string bytes = over.payload.str();
  ASSERT_FALSE(externalizeInterceptParams(&s, over));
  ASSERT_EQ(over.externalized.size(), 1u);
  const protocol::ExternalizedField& d = over.externalized[0];
  // The emptied payload is written as null, next to its one descriptor.
  EXPECT_EQ(
      *json::Marshal(over),
      R"({"event":"tool.after","seq":1,"payload":null,"timeoutMillis":0,"externalized":[{"jsonPointer":"/payload","contentRef":")" +
          d.content_ref + R"(","totalBytes":65537,"sha256":")" + Sha256Hex(bytes) + R"("}]})");
  // The mask finds nothing to change in a run of one letter, so the stored bytes equal the input.
  // A payload holding a secret would differ here.
  EXPECT_EQ(*s.readAll(d.content_ref), bytes);

  // The payload has to be over the threshold, since a shorter one returns before the store is
  // looked at.
  EXPECT_EQ(MaybeExternalize(nullptr, "/payload", bytes).error().Message(),
            "sidecar: externalizing /payload requires a content store");
  EXPECT_EQ(externalizablePointer(protocol::RecordTypeOf<protocol::EventParams>(), "/replacement").error().Message(),
            "sidecar: EventParams has no externalizable /replacement field (schema drift)");
}

TEST(Externalize, ReplacementByReferenceIsCheckedBeforeUse) {
  Store s;
  const std::string bytes = R"({"name":"bash"})";
  StoredContent stored = *s.Put(bytes);
  // Builds a "replace" result from an inline text and descriptors, so that each case varies only
  // these two.
  auto result = [&](std::string inline_replacement, std::vector<protocol::ExternalizedField> ext) {
    protocol::InterceptResult r;
    r.decision = "replace";
    r.replacement = json::RawMessage(std::move(inline_replacement));
    r.externalized = std::move(ext);
    return r;
  };
  protocol::ExternalizedField good{"/replacement", stored.ref, stored.total_bytes, stored.sha256};

  // A null with spaces around it counts as absent, so the stored bytes take its place.
  protocol::InterceptResult ok = result(" null ", {good});
  ASSERT_FALSE(resolveExternalizedReplacement(s, ok));
  EXPECT_EQ(ok.replacement.str(), bytes);

  // Without descriptors the function returns at once and the inline replacement stays.
  protocol::InterceptResult untouched = result("[1]", {});
  ASSERT_FALSE(resolveExternalizedReplacement(s, untouched));
  EXPECT_EQ(untouched.replacement.str(), "[1]");

  // Each copy of the good descriptor has one field altered, so that a case fails at the check it
  // is meant for.
  protocol::ExternalizedField wrong_size = good;
  wrong_size.total_bytes = 3;
  protocol::ExternalizedField wrong_hash = good;
  wrong_hash.sha256 = std::string(64, '0');
  protocol::ExternalizedField wrong_pointer = good;
  wrong_pointer.json_pointer = "/payload";
  protocol::ExternalizedField huge = good;
  // The object really has 15 bytes. The claim of 8,388,609 is refused before any read, so the
  // reason is the cap and not a size mismatch.
  huge.total_bytes = kMaxContentBytes + 1;
  protocol::ExternalizedField other_ref = good;
  other_ref.content_ref = "content_ffffffffffffffffffffffff";
  struct Case {
    protocol::InterceptResult r;
    std::string reason;
    std::string message;
  } cases[] = {
      {result("{}", {good}), "protocol_error",
       "intercept result carries both an inline replacement and an externalized envelope"},
      {result("", {good, good}), "protocol_error",
       "intercept result externalized envelope must hold exactly the /replacement descriptor"},
      {result("", {wrong_pointer}), "protocol_error",
       "intercept result externalized envelope must hold exactly the /replacement descriptor"},
      {result("", {huge}), "frame_too_large",
       "externalized replacement is 8388609 bytes, above the 8388608 byte object cap"},
      {result("", {wrong_size}), "protocol_error", "externalized replacement reassembled to 15 bytes, want 3"},
      {result("", {wrong_hash}), "protocol_error", "externalized replacement SHA-256 mismatch"},
      {result("", {other_ref}), "content_ref_expired", ""},
  };
  for (Case& c : cases) {
    Error err = resolveExternalizedReplacement(s, c.r);
    EXPECT_EQ(reasonOf(err), c.reason) << err.Message();
    // An empty message means that only the reason is compared, as for the unknown reference, whose
    // error comes from Read.
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tw::sidecar

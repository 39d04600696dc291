/*
 * Checks the scope fence, release by family and the rebinding of copied drafts. Where a copy is
 * involved, one store plays the old owner and a second one receives its drafts through
 * CopyScopeTo. References are made up in memory, so no image file is needed.
 */
#include "attachment/drafts.h"

#include <gtest/gtest.h>

#include "attachment/error.h"

namespace tw::attachment {
namespace {

// Two calls with the same digest give equal references, which the Resolve check relies on.
AttachmentRef Ref(std::string digest) {
  AttachmentRef r{1, {}, 4, 3, "cat.png"};
  r.content.digest = std::move(digest);
  r.content.bytes = 10;
  r.content.media_type = "image/png";
  return r;
}

TEST(DraftStoreTest, CredentialsAreFencedByScope) {
  DraftStore store;
  DraftCredential cred = store.Issue("s:1", Ref("d"));
  EXPECT_EQ(cred.id.size(), 32u);
  EXPECT_EQ(cred.mime, "image/png");
  EXPECT_EQ(cred.bytes, 10);
  // Comparing the whole text also shows that the reference, with its digest, stays out of the
  // JSON.
  EXPECT_EQ(
      *json::Marshal(cred),
      R"({"id":")" + cred.id + R"(","displayName":"cat.png","mime":"image/png","width":4,"height":3,"bytes":10})");
  EXPECT_TRUE(store.Lookup("s:1", cred.id).has_value());
  EXPECT_FALSE(store.Lookup("s:2", cred.id).has_value());

  // The valid id comes first so that the failing one must report index 2, counted from 1.
  auto resolved = store.Resolve("s:1", {cred.id, "unknown"});
  ASSERT_FALSE(resolved.ok());
  const Error* e = As<Error>(resolved.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "missing");
  EXPECT_EQ(e->index, 2);
  EXPECT_EQ(e->name, "image");
  EXPECT_EQ(e->message, "draft credential is not valid");
  EXPECT_TRUE(e->retry);
  EXPECT_EQ(store.Resolve("s:1", {cred.id})->at(0), Ref("d"));
}

TEST(DraftStoreTest, ReleaseRemovesTheWholeFamilyOfTheScopeOnly) {
  DraftStore old_store, store;
  DraftCredential cred = old_store.Issue("s:1", Ref("d"));
  DraftCredential other = old_store.Issue("s:2", Ref("e"));
  old_store.CopyScopeTo("s:1", &store);
  auto rebound = store.RebindVerified("s:1", cred.id);
  ASSERT_TRUE(rebound.ok());
  store.Issue("s:2", Ref("e"));
  // The store holds three records here: the copied draft, its rebound twin and the one in s:2.
  // Releasing by the new id must also remove the old one, leaving 1.
  store.Release("s:1", rebound->id);
  EXPECT_FALSE(store.Lookup("s:1", cred.id).has_value());
  EXPECT_FALSE(store.Lookup("s:1", rebound->id).has_value());
  EXPECT_EQ(store.Size(), 1u);
  old_store.ReleaseScope("s:1");
  EXPECT_TRUE(old_store.Lookup("s:2", other.id).has_value());
  EXPECT_EQ(old_store.Size(), 1u);
}

TEST(DraftStoreTest, CopiedDraftsAreReboundOncePerFamily) {
  DraftStore old_store, store;
  DraftCredential cred = old_store.Issue("s:1", Ref("d"));
  old_store.CopyScopeTo("s:1", &store);
  auto first = store.RebindVerified("s:1", cred.id);
  // This call still passes the old id and must find the record made by the first call.
  auto second = store.RebindVerified("s:1", cred.id);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->id, cred.id);
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(store.RebindVerified("s:1", first->id)->id, first->id);
  // Rebinding adds a record and does not rename, so the old id still returns its own credential.
  EXPECT_EQ(store.Lookup("s:1", cred.id)->id, cred.id);
  // Copying marks the copies, not the originals, so the old store hands back the same id.
  EXPECT_EQ(old_store.RebindVerified("s:1", cred.id)->id, cred.id);
  EXPECT_EQ(As<Error>(store.RebindVerified("s:2", cred.id).error())->code, "missing");

  const size_t before = store.Size();
  store.CopyScopeTo("s:1", &store);
  store.CopyScopeTo("s:1", nullptr);
  EXPECT_EQ(store.Size(), before);
}

}  // namespace
}  // namespace tw::attachment

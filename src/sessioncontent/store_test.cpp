/*
 * Exercises the content store through its public calls and then inspects the files underneath, so
 * returned values and the on-disk layout are both checked. Tests put deterministic blobs, alter
 * files behind the store's back, and call it again to see what is reported, rebuilt or replaced.
 * An Error tests true when it holds a failure, so EXPECT_FALSE around Verify means the object is
 * good. Two helpers run in child processes and regenerate their blobs from size and seed, so
 * parent and child agree on digests without passing the bytes.
 */
#include "sessioncontent/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::sessioncontent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Fills n bytes from a linear congruential generator kept in 32 unsigned bits, where overflow
// wraps by definition. Equal size and seed give equal bytes in any process, which the child
// helpers depend on.
std::string Blob(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// XOR with 0x40 changes the byte whatever it was and leaves the file size alone, so a size check
// cannot notice the damage and a digest check must. The file has to be writable by the test. A
// failed ASSERT returns from this helper without stopping the calling test.
void FlipByte(const std::string& path, int64_t at) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char c;
  ASSERT_EQ(::pread(fd, &c, 1, at), 1);
  c ^= 0x40;
  ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
  ::close(fd);
}

// Puts one blob into the store at args[0] and prints the Ref's JSON.
TW_TEST_HELPER(PutBlob) {
  Store store(args.at(0));
  const std::string blob = Blob(3 << 20, 7);
  tw::testing::SignalReady();
  auto ref = store.PutBytes(Context(), blob, {"application/octet-stream", ""});
  if (!ref.ok()) return 1;
  auto text = json::Marshal(*ref);
  const int fd = ::open(args.at(1).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size())) return 2;
  ::close(fd);
  return 0;
}

// Stores a blob through a CacheBatch into the store at args[0] and dies
// (with status 3) at the batch's phase args[1].
TW_TEST_HELPER(BatchPutDies) {
  // The hook is a plain function pointer, so its lambda cannot capture; a static local can be used
  // without a capture.
  static std::string phase;
  phase = args.at(1);
  internal::cacheBatchKillPointHook = [](const char* at) {
    // _exit runs no destructors and no exit handlers, so the batch gets no chance to tidy up, as
    // with a kill.
    if (phase == at) ::_exit(3);
  };
  CacheBatch batch{Store(args.at(0))};
  // Reached when the hook never matched the phase; the parent expects status 3, so 0 or 1 here
  // fails its test.
  return batch.PutCacheBytes(Context(), Blob(70000, 81), {"application/json", ""}).ok() ? 0 : 1;
}

class ContentStoreTest : public ::testing::Test {
 protected:
  // Declared before store_, whose initialiser calls dir_.Join; members are built in declaration
  // order.
  tw::testing::TempDir dir_;
  Store store_{dir_.Join("content")};
  Context ctx_;
};

// An empty object still gets a Ref with a block size and an index, whose block list is null rather
// than an empty array. A block is added as soon as one byte spills over: 1048576 bytes make one
// block, 1048577 make two.
TEST_F(ContentStoreTest, EmptyAndBlockBoundaries) {
  auto empty = store_.PutBytes(ctx_, "", {});
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(empty->bytes, 0);
  EXPECT_EQ(empty->integrity_block, kIntegrityBlockBytes);
  EXPECT_THAT(dir_.ReadFile("content/" + std::string("indexes/") + empty->digest.substr(0, 2) + "/" +
                            empty->digest.substr(2, 2) + "/" + empty->digest + ".json"),
              HasSubstr(R"("blocks":null)"));
  EXPECT_FALSE(store_.Verify(ctx_, *empty));
  EXPECT_EQ(*store_.ReadRange(ctx_, 0, 0, *empty), "");

  for (auto [size, blocks] : {std::pair<size_t, int>{1048576, 1}, {1048577, 2}}) {
    auto ref = store_.PutBytes(ctx_, Blob(size, 1), {"application/json", "x"});
    ASSERT_TRUE(ref.ok());
    // ReadFile takes a path relative to the temporary directory, so the directory's own path and
    // the slash after it are cut from the absolute index path.
    auto index = json::Value::Parse(dir_.ReadFile(store_.IndexPath(ref->digest).substr(dir_.path().size() + 1)));
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->Find("blocks")->size(), static_cast<size_t>(blocks));
    EXPECT_EQ(ref->media_type, "application/json");
    EXPECT_EQ(ref->index_digest,
              Sha256Hex(dir_.ReadFile(store_.IndexPath(ref->digest).substr(dir_.path().size() + 1))));
  }
}

TEST_F(ContentStoreTest, PutTwiceStoresOnce) {
  const std::string blob = Blob(5000, 2);
  auto a = store_.PutBytes(ctx_, blob, {"a", ""});
  auto b = store_.PutBytes(ctx_, blob, {"b", "n"});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_EQ(a->index_digest, b->index_digest);
  EXPECT_EQ(a->integrity_block, b->integrity_block);
  EXPECT_EQ(a->digest, Sha256Hex(blob));
  // An iterator equal to the default-constructed end iterator means the staging directory is
  // empty.
  EXPECT_EQ(fs::directory_iterator(dir_.Join("content/.tmp")) == fs::directory_iterator(), true);
  auto fd = store_.Open(ctx_, *a);
  ASSERT_TRUE(fd.ok());
  char buf[10];
  EXPECT_EQ(::read(fd->get(), buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), blob.substr(0, 10));
}

// New bytes put from memory are staged with the digests computed before the
// put looked for them: the reference, the object and its index are those a
// put through a reader (which hashes as it writes) makes.
TEST_F(ContentStoreTest, BytesAndReaderPutsStoreTheSameObject) {
  // A root of its own keeps the second put from finding the object that the first one stored.
  Store streamed(dir_.Join("streamed"));
  // The sizes sit around the block edge: one byte, one short of a block, exactly one block, and
  // two blocks plus 3 bytes, which need a third.
  for (size_t size : {size_t{1}, size_t{1048575}, size_t{1048576}, size_t{2 * 1048576 + 3}}) {
    const std::string blob = Blob(size, static_cast<uint32_t>(size));
    auto from_bytes = store_.PutBytes(ctx_, blob, {"application/json", ""});
    BytesReader reader(blob);
    auto from_reader = streamed.Put(ctx_, &reader, {"application/json", ""});
    ASSERT_TRUE(from_bytes.ok() && from_reader.ok()) << size;
    EXPECT_EQ(*from_bytes, *from_reader) << size;
    EXPECT_EQ(from_bytes->digest, Sha256Hex(blob));
    EXPECT_FALSE(store_.Verify(ctx_, *from_bytes)) << size;
    EXPECT_EQ(dir_.ReadFile("content/" + store_.ObjectPath(from_bytes->digest).substr(store_.Root().size() + 1)), blob);
    EXPECT_EQ(dir_.ReadFile(store_.IndexPath(from_bytes->digest).substr(dir_.path().size() + 1)),
              dir_.ReadFile(streamed.IndexPath(from_reader->digest).substr(dir_.path().size() + 1)));
  }
}

// Permission bits of the stored object, or 0 when stat fails; 0 equals neither 0400 nor 0600, so a
// missing object fails the comparisons too.
mode_t ObjectMode(const Store& store, const Ref& ref) {
  struct stat st{};
  if (::stat(store.ObjectPath(ref.digest).c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// An object stored for a cache carries the unflushed mode until a durable Put
// of the same bytes (either form) finds it and flushes it; one stored durably
// first stays as it is.
TEST_F(ContentStoreTest, CacheObjectIsFlushedByTheFirstDurablePut) {
  const std::vector<std::function<Result<Ref>(const std::string&)>> durable_puts = {
      [&](const std::string& b) { return store_.PutBytes(ctx_, b, {"application/json", ""}); },
      [&](const std::string& b) {
        BytesReader r(b);
        return store_.Put(ctx_, &r, {"application/json", ""});
      },
  };
  uint32_t seed = 40;
  for (const auto& put : durable_puts) {
    // A new seed per round (41, then 42) gives the second durable form an object that is still at
    // 0400; the first round's object already ended at 0600.
    const std::string blob = Blob(70000, ++seed);
    auto cached = store_.PutCacheBytes(ctx_, blob, {"application/json", ""});
    ASSERT_TRUE(cached.ok()) << cached.error().Message();
    EXPECT_EQ(ObjectMode(store_, *cached), 0400u);
    EXPECT_FALSE(store_.Verify(ctx_, *cached));
    auto again = store_.PutCacheBytes(ctx_, blob, {"application/json", ""});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(ObjectMode(store_, *again), 0400u);
    auto durable = put(blob);
    ASSERT_TRUE(durable.ok()) << durable.error().Message();
    EXPECT_EQ(*durable, *cached);
    EXPECT_EQ(ObjectMode(store_, *durable), 0600u);
    ASSERT_TRUE(store_.PutCacheBytes(ctx_, blob, {"application/json", ""}).ok());
    EXPECT_EQ(ObjectMode(store_, *durable), 0600u);
  }
  const std::string first_durable = Blob(5000, 60);
  auto ref = store_.PutBytes(ctx_, first_durable, {});
  ASSERT_TRUE(ref.ok());
  ASSERT_TRUE(store_.PutCacheBytes(ctx_, first_durable, {}).ok());
  EXPECT_EQ(ObjectMode(store_, *ref), 0600u);
}

// A crash can leave a cache object short (its bytes were never flushed); a
// durable Put of the bytes then publishes a good, flushed copy.
TEST_F(ContentStoreTest, ShortCacheObjectIsReplacedByADurablePut) {
  const std::string blob = Blob(70000, 61);
  auto cached = store_.PutCacheBytes(ctx_, blob, {});
  ASSERT_TRUE(cached.ok());
  const std::string object = store_.ObjectPath(cached->digest);
  // Truncating by path needs write permission, which 0400 withholds, so the mode is widened and
  // then put back; the store must meet an empty object that still bears the unflushed mark.
  ASSERT_EQ(::chmod(object.c_str(), 0600), 0);
  ASSERT_EQ(::truncate(object.c_str(), 0), 0);
  ASSERT_EQ(::chmod(object.c_str(), 0400), 0);
  EXPECT_TRUE(store_.Verify(ctx_, *cached));
  auto durable = store_.PutBytes(ctx_, blob, {});
  ASSERT_TRUE(durable.ok()) << durable.error().Message();
  EXPECT_FALSE(store_.Verify(ctx_, *durable));
  EXPECT_EQ(ObjectMode(store_, *durable), 0600u);
}

TEST_F(ContentStoreTest, StoredBytesNeedNoStaging) {
  for (size_t size : {size_t{0}, size_t{700}, size_t{1048577}, size_t{3 << 20}}) {
    const std::string blob = Blob(size, 4);
    BytesReader reader(blob);
    auto first = store_.Put(ctx_, &reader, {"application/json", ""});
    ASSERT_TRUE(first.ok()) << first.error().Message();
    // With the staging directory gone and replaced by a file, only a put
    // that stages nothing can succeed.
    fs::remove_all(dir_.Join("content/.tmp"));
    dir_.WriteFile("content/.tmp", "not a directory");
    auto again = store_.PutBytes(ctx_, blob, {"application/json", ""});
    ASSERT_TRUE(again.ok()) << size << ": " << again.error().Message();
    EXPECT_EQ(*again, *first);
    // The next size puts new bytes and needs .tmp as a directory again, which a file of that name
    // would prevent.
    fs::remove(dir_.Join("content/.tmp"));
  }
}

// Megabytes are staged while they are hashed: new bytes are published, bytes
// found stored drop their staging copy, and a cancelled put leaves nothing.
TEST_F(ContentStoreTest, LargePutsLeaveNoStagingFiles) {
  auto staging_files = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.Join("content/.tmp"))) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  const std::string blob = Blob(3 << 20, 9);
  auto first = store_.PutBytes(ctx_, blob, {"application/json", ""});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->digest, Sha256Hex(blob));
  EXPECT_FALSE(store_.Verify(ctx_, *first));
  EXPECT_EQ(staging_files(), 0u);
  auto again = store_.PutBytes(ctx_, blob, {"application/json", ""});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(staging_files(), 0u);

  auto [cancelled, cancel] = WithCancel(ctx_);
  // Cancelled before the put starts, so the put has to fail and neither a staging file nor an
  // object may remain; the Verify below shows that nothing was published.
  cancel();
  EXPECT_TRUE(store_.PutBytes(cancelled, Blob(3 << 20, 10), {"application/json", ""}).error());
  EXPECT_EQ(staging_files(), 0u);
  EXPECT_TRUE(store_.Verify(ctx_, Ref{Sha256Hex(Blob(3 << 20, 10)), 3 << 20, "", "", "", 0}));
}

TEST_F(ContentStoreTest, DamagedObjectIsMovedAsideAndReplacedByAVerifiedCopy) {
  const std::string blob = Blob(4000, 3);
  auto ref = store_.PutBytes(ctx_, blob, {});
  ASSERT_TRUE(ref.ok());
  const std::string object = store_.ObjectPath(ref->digest);
  FlipByte(object, 100);
  Error verify = store_.Verify(ctx_, *ref);
  EXPECT_THAT(verify.Message(), HasSubstr("failed SHA-256 verification: got"));

  auto again = store_.PutBytes(ctx_, blob, {});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(store_.Verify(ctx_, *ref));
  // Exactly one file set aside is expected beside the object. It keeps the original size but
  // differs from the blob, so it is the damaged copy and not a duplicate of the good one.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(fs::path(object).parent_path())) {
    if (e.path().filename().string().find(".damaged-") != std::string::npos) {
      ++aside;
      std::string kept = dir_.ReadFile(e.path().string().substr(dir_.path().size() + 1));
      EXPECT_EQ(kept.size(), blob.size());
      EXPECT_NE(kept, blob);
    }
  }
  EXPECT_EQ(aside, 1);
}

// The integrity index is stored without a flush: every read rebuilds one
// that a crash left missing, empty or torn, and puts it back; a damaged
// object is still reported when its index is gone.
TEST_F(ContentStoreTest, LostOrTornIndexIsRebuiltFromTheObject) {
  const std::string blob = Blob(2 * 1048576 + 9, 5);
  auto ref = store_.PutBytes(ctx_, blob, {});
  ASSERT_TRUE(ref.ok());
  const std::string index = store_.IndexPath(ref->digest);
  // Kept to compare byte for byte: the Ref carries the index digest, so a rebuilt index that
  // differed in any byte would no longer match it.
  const std::string good = dir_.ReadFile(index.substr(dir_.path().size() + 1));
  struct Read {
    std::string name;
    std::function<Error()> run;
  };
  // Five calls that must leave the index restored, each run against three kinds of damage. The
  // 20-byte range from 1048570 crosses the block edge at 1048576, taking 6 bytes from block 0 and
  // 14 from block 1, so two block digests are needed.
  const std::vector<Read> reads = {
      {"verify", [&] { return store_.Verify(ctx_, *ref); }},
      {"open", [&] { return store_.Open(ctx_, *ref).error(); }},
      {"range", [&] { return store_.ReadRange(ctx_, 1048570, 20, *ref).error(); }},
      {"probe", [&] { return store_.Probe(ctx_, *ref).error(); }},
      {"put again", [&] { return store_.PutBytes(ctx_, blob, {}).error(); }},
  };
  for (const Read& r : reads) {
    for (const std::string damage : {"missing", "empty", "torn"}) {
      SCOPED_TRACE(r.name + ", index " + damage);
      if (damage == "missing") {
        ASSERT_EQ(::unlink(index.c_str()), 0);
      } else {
        ASSERT_EQ(::truncate(index.c_str(), damage == "empty" ? 0 : static_cast<off_t>(good.size() / 2)), 0);
      }
      EXPECT_FALSE(r.run());
      EXPECT_EQ(dir_.ReadFile(index.substr(dir_.path().size() + 1)), good);
    }
  }
  EXPECT_EQ(*store_.ReadRange(ctx_, 1048570, 20, *ref), blob.substr(1048570, 20));

  // With the index gone, a rebuild has to hash the whole object, so even the range read reports
  // the whole-object failure rather than a block failure. No index may be left behind that
  // describes the damaged bytes.
  ASSERT_EQ(::unlink(index.c_str()), 0);
  FlipByte(store_.ObjectPath(ref->digest), 7);
  EXPECT_THAT(store_.Verify(ctx_, *ref).Message(), HasSubstr("failed SHA-256 verification: got"));
  EXPECT_THAT(store_.ReadRange(ctx_, 1048570, 20, *ref).error().Message(),
              HasSubstr("failed SHA-256 verification: got"));
  EXPECT_FALSE(fs::exists(index));
  // A put of the good bytes repairs both.
  ASSERT_TRUE(store_.PutBytes(ctx_, blob, {}).ok());
  EXPECT_FALSE(store_.Verify(ctx_, *ref));
  EXPECT_EQ(dir_.ReadFile(index.substr(dir_.path().size() + 1)), good);
}

// The cases break one rule each: a negative size, an uppercase digest, a digest of 63 characters,
// a block size other than kIntegrityBlockBytes, and an index digest that is not hex. Nothing is
// stored under these digests, so getting the same message from Verify shows that the shape is
// checked before the object is looked up.
TEST_F(ContentStoreTest, RefValidation) {
  const std::string d(64, 'a');
  struct Case {
    Ref ref;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{d, -1, "", "", "", 0}, "session content byte size must be non-negative"},
      {{std::string(64, 'A'), 1, "", "", "", 0}, "invalid session content digest"},
      {{d.substr(1), 1, "", "", "", 0}, "invalid session content digest"},
      {{d, 1, "", "", d, 4096}, "invalid session content integrity index for"},
      {{d, 1, "", "", std::string(64, 'G'), kIntegrityBlockBytes}, "invalid session content index digest"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ValidateRef(c.ref).Message(), HasSubstr(c.want));
    EXPECT_THAT(store_.Verify(ctx_, c.ref).Message(), HasSubstr(c.want));
  }
  EXPECT_EQ(Store().PutBytes(ctx_, "x", {}).error().Message(), "session content store unavailable");
  EXPECT_EQ(store_.Put(ctx_, nullptr, {}).error().Message(), "session content reader is nil");
}

TEST_F(ContentStoreTest, RangesCheckOnlyTheirBlocks) {
  const std::string blob = Blob(5 * 1048576 + 17, 4);
  auto ref = store_.PutBytes(ctx_, blob, {});
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(*store_.ReadRange(ctx_, 1048570, 20, *ref), blob.substr(1048570, 20));
  // This length also runs past the 5242897-byte object, so the message shows that the budget is
  // checked before the object's size.
  EXPECT_EQ(store_.ReadRange(ctx_, 0, kReadRangeBudget + 1, *ref).error().Message(),
            "session content range 8388609 exceeds per-read budget 8388608");
  // A zero-length range may start exactly at the end; the next one asks for two bytes from the
  // last byte on and is refused for its end, not its start.
  EXPECT_TRUE(store_.ReadRange(ctx_, ref->bytes, 0, *ref).ok());
  EXPECT_EQ(
      store_.ReadRange(ctx_, ref->bytes - 1, 2, *ref).error().Message(),
      Sprintf("session content range [%d,%d) exceeds object size %d", ref->bytes - 1, ref->bytes + 1, ref->bytes));
  EXPECT_EQ(store_.ReadRange(ctx_, -1, 1, *ref).error().Message(), "session content range must be non-negative");

  // Damages byte 5 of block 3. A range in block 3 names that block in its error, a range in block
  // 0 still succeeds, and Open and Verify fail because they check the whole object.
  FlipByte(store_.ObjectPath(ref->digest), 3 * 1048576 + 5);
  auto bad = store_.ReadRange(ctx_, 3 * 1048576, 10, *ref);
  EXPECT_EQ(bad.error().Message(), "session content " + ref->digest + " block 3 failed SHA-256 verification");
  EXPECT_EQ(*store_.ReadRange(ctx_, 10, 10, *ref), blob.substr(10, 10));
  EXPECT_FALSE(store_.Open(ctx_, *ref).ok());
  EXPECT_TRUE(store_.Verify(ctx_, *ref));
}

// The limit is inclusive: 8388608 bytes, eight full blocks, come back in one read.
TEST_F(ContentStoreTest, BudgetSizedRangePassesTheBudgetCheck) {
  const std::string blob = Blob(static_cast<size_t>(kReadRangeBudget), 5);
  auto ref = store_.PutBytes(ctx_, blob, {});
  ASSERT_TRUE(ref.ok());
  auto all = store_.ReadRange(ctx_, 0, kReadRangeBudget, *ref);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, blob);
}

// The link's target holds the very same bytes, so their digest would match; the refusal comes from
// opening the link, not from a content check.
TEST_F(ContentStoreTest, SymlinkedObjectOutsideTheRootIsRefused) {
  auto ref = store_.PutBytes(ctx_, "secret-ish", {});
  ASSERT_TRUE(ref.ok());
  const std::string object = store_.ObjectPath(ref->digest);
  dir_.WriteFile("outside", "secret-ish");
  fs::remove(object);
  fs::create_symlink(dir_.Join("outside"), object);
  EXPECT_THAT(store_.Verify(ctx_, *ref).Message(), HasSubstr("open session content"));
  EXPECT_FALSE(store_.ReadRange(ctx_, 0, 3, *ref).ok());
}

TEST_F(ContentStoreTest, WitnessesTellAnUnchangedObject) {
  auto ref = store_.PutBytes(ctx_, "witness me", {});
  ASSERT_TRUE(ref.ok());
  auto a = store_.Probe(ctx_, *ref);
  auto b = store_.Probe(ctx_, *ref);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->Same(*b));
  EXPECT_FALSE(ObjectWitness().Same(*a));
  EXPECT_FALSE(a->Same(ObjectWitness()));
  const std::string object = store_.ObjectPath(ref->digest);
  // The first entry leaves the access time alone, the second sets the modification time to 1234 s
  // and 5678 ns. The bytes are unchanged, yet the witness must differ: a changed time counts as a
  // possible change of content.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234, 5678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, object.c_str(), times, 0), 0);
  auto c = store_.Probe(ctx_, *ref);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(a->Same(*c));
}

TEST_F(ContentStoreTest, TwoProcessesPutTheSameBlobOnce) {
  auto first = tw::testing::SpawnSelf("PutBlob", {store_.Root(), dir_.Join("ref1")});
  auto second = tw::testing::SpawnSelf("PutBlob", {store_.Root(), dir_.Join("ref2")});
  EXPECT_TRUE(first.Wait().success());
  EXPECT_TRUE(second.Wait().success());
  EXPECT_EQ(dir_.ReadFile("ref1"), dir_.ReadFile("ref2"));
  auto ref = store_.PutBytes(ctx_, Blob(3 << 20, 7), {"application/octet-stream", ""});
  ASSERT_TRUE(ref.ok());
  EXPECT_FALSE(store_.Verify(ctx_, *ref));
  EXPECT_EQ(*json::Marshal(*ref), dir_.ReadFile("ref1"));
  int objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_.Join("content/objects"))) {
    // Publication locks lie beside the objects and would otherwise be counted.
    if (e.is_regular_file() && e.path().extension() != ".lock") ++objects;
  }
  EXPECT_EQ(objects, 1);
}

// A batch stores the references PutCacheBytes would give, readable and
// unflushed; the integrity index it leaves out is made by the first read.
// Bytes found stored, or stored by PutCacheBytes after, are one object.
TEST_F(ContentStoreTest, CacheBatchStoresWhatPutCacheBytesWould) {
  const std::string blob = Blob(70000, 80);
  const std::string stored = Blob(300, 82);
  ASSERT_TRUE(store_.PutCacheBytes(ctx_, stored, {"application/json", ""}).ok());
  CacheBatch batch{store_};
  auto ref = batch.PutCacheBytes(ctx_, blob, {"application/json", ""});
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  auto found = batch.PutCacheBytes(ctx_, stored, {"application/json", ""});
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, *store_.PutCacheBytes(ctx_, stored, {"application/json", ""}));
  EXPECT_EQ(ObjectMode(store_, *ref), 0400u);
  EXPECT_FALSE(fs::exists(store_.IndexPath(ref->digest)));
  EXPECT_EQ(*store_.ReadRange(ctx_, 65530, 20, *ref), blob.substr(65530, 20));
  EXPECT_TRUE(fs::exists(store_.IndexPath(ref->digest)));
  auto again = store_.PutCacheBytes(ctx_, blob, {"application/json", ""});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *ref);
  auto durable = store_.PutBytes(ctx_, blob, {"application/json", ""});
  ASSERT_TRUE(durable.ok());
  EXPECT_EQ(*durable, *ref);
  EXPECT_EQ(ObjectMode(store_, *durable), 0600u);
  EXPECT_FALSE(store_.Verify(ctx_, *durable));
}

// A batch killed before it names an object leaves nothing behind; killed
// after, it leaves the object whole under its name.
TEST_F(ContentStoreTest, CacheBatchKilledLeavesTheObjectWholeOrNotThere) {
  const std::string blob = Blob(70000, 81);
  const std::string object = store_.ObjectPath(Sha256Hex(blob));
  auto staged = tw::testing::SpawnSelf("BatchPutDies", {store_.Root(), "staged"});
  // Status 3 proves that the hook was reached, so the missing object is due to the kill at that
  // phase and not to a put that failed early.
  EXPECT_EQ(staged.Wait().code, 3);
  EXPECT_FALSE(fs::exists(object));
  for (const auto& e : fs::recursive_directory_iterator(store_.Root())) {
    // Directories made on the way may remain; a regular file would be a leftover, be it a staging
    // file, a lock or an index.
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
  auto named = tw::testing::SpawnSelf("BatchPutDies", {store_.Root(), "object"});
  EXPECT_EQ(named.Wait().code, 3);
  ASSERT_TRUE(fs::exists(object));
  auto ref = store_.PutCacheBytes(ctx_, blob, {"application/json", ""});
  ASSERT_TRUE(ref.ok());
  EXPECT_FALSE(store_.Verify(ctx_, *ref));
}

}  // namespace
}  // namespace tw::sessioncontent

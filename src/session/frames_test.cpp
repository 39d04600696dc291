#include "session/frames.h"

#include <random>

#include "base/crypto.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "session/errors.h"
#include "session/frames_property.h"
#include "session/test_util.h"
#include "session/zstd_codec.h"
#include "testing/temp_home.h"

namespace tw::session {
namespace {

using ::testing::HasSubstr;
using testutil::MakeCommit;
using testutil::MakeCommits;

std::string Encode(const std::vector<Commit>& commits, const sessioncontent::Store* content = nullptr) {
  StringWriter w;
  auto sizes = encodeV4Commits(Context(), w, content, commits);
  EXPECT_TRUE(sizes.ok()) << sizes.error().Message();
  return w.out;
}

struct Scan {
  std::vector<Commit> commits;
  std::vector<int64_t> offsets;
  ScanEnd end;
  Error err;
};

Scan ScanBytes(std::string_view data, const sessioncontent::Store* content = nullptr, bool resolve = true) {
  Scan s;
  BytesSource src(data);
  s.err = scanV4CommitFileMode(
      Context(), src, 0, 1, content, nullptr, resolve,
      [&](int64_t off, const Commit& c) {
        s.commits.push_back(c);
        s.offsets.push_back(off);
        return true;
      },
      &s.end);
  return s;
}

// The frames of a log: offset, JSON record.
std::vector<std::pair<int64_t, std::string>> Frames(const std::string& log) {
  std::vector<std::pair<int64_t, std::string>> out;
  BytesSource src(log);
  auto dec = Decompressor::New();
  int64_t off = 0;
  while (true) {
    auto fr = readV4Frame(Context(), src, off, *dec);
    if (!fr.ok() || !fr->found) break;
    out.emplace_back(off, fr->json);
    off += fr->consumed;
  }
  return out;
}

// A log whose frame at `index` carries `json` instead (recompressed, lengths right).
std::string ReplaceFrame(const std::string& log, size_t index, const std::string& json) {
  auto frames = Frames(log);
  std::string out;
  StringWriter w;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_FALSE(writeV4RawRecord(Context(), w, i == index ? json : frames[i].second));
  }
  return w.out;
}

TEST(FramesTest, RoundTripKeepsEveryField) {
  auto commits = MakeCommits(1, 3, 7);
  commits[1].events[0].optional = true;
  commits[1].events[0].kind = "future/kind";
  commits[1].events[1].required = true;
  commits[2].turn_id.clear();
  commits[2].created_at = Time{};
  const std::string log = Encode(commits);
  Scan s = ScanBytes(log);
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.commits, commits);
  EXPECT_EQ(s.offsets[0], 0);
  EXPECT_EQ(s.end.durable_end, static_cast<int64_t>(log.size()));
  EXPECT_EQ(s.end.last_sequence, 6u);
  EXPECT_THAT(Frames(log)[0].second, HasSubstr(R"("createdAt":"2023-11-14T22:13:20.00000112Z")"));
  EXPECT_THAT(Frames(log).back().second, HasSubstr(R"("createdAt":"0001-01-01T00:00:00Z")"));
}

// A writer keeps one compressor across its appends: each batch comes out
// byte for byte as a fresh compressor makes it, whatever the batches before
// it held (larger ones leave larger buffers behind).
TEST(FramesTest, AKeptEncoderWritesWhatAFreshOneWrites) {
  auto encoder = Compressor::New();
  ASSERT_TRUE(encoder.ok());
  for (size_t payload : {60000, 16, 20000, 1, 60000, 300}) {
    const std::vector<Commit> batch = MakeCommits(1, 2, 7, payload);
    StringWriter kept;
    auto sizes = encodeV4Commits(Context(), kept, nullptr, batch, *encoder);
    ASSERT_TRUE(sizes.ok()) << sizes.error().Message();
    EXPECT_EQ(kept.out, Encode(batch)) << payload;
    EXPECT_EQ(ScanBytes(kept.out).commits, batch) << payload;
  }
}

TEST(FramesTest, EmptyAndShortLogsHaveNoCommits) {
  const std::string log = Encode({MakeCommit(1, 1, 1)});
  for (size_t n : {0, 1, 11, 12, 13}) {
    Scan s = ScanBytes(log.substr(0, n));
    EXPECT_FALSE(s.err) << n;
    EXPECT_TRUE(s.commits.empty()) << n;
  }
}

TEST(FramesTest, TruncationAnywhereInTheLastCommitScansToTheEarlierOnes) {
  const auto commits = MakeCommits(1, 3, 1);
  const std::string first_two = Encode({commits[0], commits[1]});
  const std::string log = Encode(commits);
  for (size_t cut = first_two.size(); cut < log.size(); ++cut) {
    Scan s = ScanBytes(std::string_view(log).substr(0, cut));
    ASSERT_FALSE(s.err) << "cut at " << cut << ": " << s.err.Message();
    ASSERT_EQ(s.commits.size(), 2u) << cut;
    EXPECT_EQ(s.end.durable_end, static_cast<int64_t>(first_two.size()));
  }
}

TEST(FramesTest, FlippedEventByteIsAChecksumMismatch) {
  const auto commits = MakeCommits(1, 3, 1);
  const std::string log = Encode(commits);
  auto frames = Frames(log);
  // Commit 1 is frames 4..7: begin, two events, end. Change one byte of the first event's id.
  std::string json = frames[5].second;
  const size_t at = json.find("ev-3");
  ASSERT_NE(at, std::string::npos);
  json[at + 3] = '9';
  const std::string bad = ReplaceFrame(log, 5, json);
  Scan s = ScanBytes(bad);
  ASSERT_TRUE(Is(s.err, ErrDamagedStore)) << s.err.Message();
  // The digest over the stored records as the scanner sees them.
  Sha256Hasher h;
  for (int i : {4, 5, 6}) {
    h.Update(i == 5 ? json : frames[i].second);
    h.Update(std::string_view("\0", 1));
  }
  auto end_record = json::Value::Parse(frames[7].second);
  ASSERT_TRUE(end_record.ok());
  const std::string stored(end_record->Find("sha256")->AsString());
  EXPECT_EQ(s.err.Message(), "damaged session store: v4 batch " + commits[1].id + " checksum is " + stored +
                                 ", expected " + HexEncode(h.Finish()));
  EXPECT_EQ(s.commits.size(), 1u);  // nothing after the damage
}

// A frame whose bytes decode but fail their content checksum is damage: the
// commit's digest reports it when it can, the frame's checksum otherwise, and
// a log that ends inside such a commit is not a torn tail.
TEST(FramesTest, ChecksumFailureInsideACommitIsDamage) {
  const auto commits = MakeCommits(1, 2, 2);
  const std::string log = Encode(commits);
  auto frames = Frames(log);
  ASSERT_EQ(frames.size(), 8u);  // two commits: begin, two events, end
  // The last byte of the second commit's first event frame belongs to the
  // frame's content checksum: the record itself is intact.
  const size_t event_end = static_cast<size_t>(frames[6].first);
  std::string bad = log;
  bad[event_end - 1] ^= 0x01;
  const std::string want = "damaged session store: decode v4 frame: Restored data doesn't match checksum";
  for (size_t cut : {bad.size(), event_end, static_cast<size_t>(frames[7].first)}) {
    SCOPED_TRACE(cut);
    Scan s = ScanBytes(std::string_view(bad).substr(0, cut));
    EXPECT_TRUE(Is(s.err, ErrDamagedStore)) << s.err.Message();
    EXPECT_EQ(s.err.Message(), want);
    EXPECT_EQ(s.commits.size(), 1u);
  }
}

TEST(FramesTest, DamagedFramesFailAtTheirOffset) {
  const auto commits = MakeCommits(1, 2, 1);
  const std::string log = Encode(commits);
  const int64_t second = static_cast<int64_t>(Encode({commits[0]}).size());
  struct Case {
    const char* name;
    std::function<void(std::string&)> mutate;
    const char* want;
  };
  auto set_be32 = [](std::string& s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v >> 24);
    s[at + 1] = static_cast<char>(v >> 16);
    s[at + 2] = static_cast<char>(v >> 8);
    s[at + 3] = static_cast<char>(v);
  };
  const std::vector<Case> cases = {
      {"magic", [&](std::string& s) { s[second + 2] = 'X'; }, "damaged session store: invalid v4 frame magic"},
      {"raw zero", [&](std::string& s) { set_be32(s, second + 8, 0); }, "invalid v4 frame sizes compressed="},
      {"raw too big", [&](std::string& s) { set_be32(s, second + 8, 8388609); }, "raw=8388609"},
      {"body", [&](std::string& s) { s[second + 20] ^= 0x5a; }, "damaged session store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = log;
    c.mutate(bad);
    Scan s = ScanBytes(bad);
    EXPECT_TRUE(Is(s.err, ErrDamagedStore)) << s.err.Message();
    EXPECT_THAT(s.err.Message(), HasSubstr(c.want));
    EXPECT_EQ(s.commits.size(), 1u);
  }
}

TEST(FramesTest, ZeroFilledTailIsTornButRealBytesAreDamage) {
  auto commits = MakeCommits(1, 2, 1);
  for (auto& e : commits[1].events) e.payload = json::RawMessage("\"" + RandomHex(1500) + "\"");
  const std::string one = Encode({commits[0]});
  const std::string log = Encode(commits);
  ASSERT_GT(log.size(), 4096u);
  // Zeros right after the last complete commit.
  Scan s = ScanBytes(one + std::string(5000, '\0'));
  EXPECT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.commits.size(), 1u);
  EXPECT_EQ(s.end.durable_end, static_cast<int64_t>(one.size()));
  // Zeros from a 4 KiB block boundary inside a frame of the second commit.
  std::string zeroed = log;
  const size_t block = (one.size() / 4096 + 1) * 4096;
  ASSERT_LT(block, log.size());
  std::fill(zeroed.begin() + static_cast<long>(block), zeroed.end(), '\0');
  s = ScanBytes(zeroed);
  EXPECT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.commits.size(), 1u);
  // Zeros that are not at the end are damage; so is a real frame with a bad byte.
  s = ScanBytes(one + std::string(64, '\0') + "x");
  EXPECT_TRUE(Is(s.err, ErrDamagedStore)) << s.err.Message();
  std::string flipped = log;
  flipped[flipped.size() - 10] ^= 0x01;
  s = ScanBytes(flipped);
  EXPECT_TRUE(Is(s.err, ErrDamagedStore)) << s.err.Message();
}

TEST(FramesTest, OperationIdsSequencesAndKinds) {
  auto a = MakeCommit(1, 1, 1, 16, "same");
  auto b = MakeCommit(2, 1, 1, 16, "same");
  b.operation_hash = a.operation_hash;
  Scan s = ScanBytes(Encode({a, b}));
  EXPECT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.commits.size(), 2u);

  b.operation_hash = std::string(64, 'f');
  s = ScanBytes(Encode({a, b}));
  EXPECT_EQ(s.err.Message(), "damaged session store: conflicting operation \"same\"");

  auto gap = MakeCommit(3, 1, 1);
  s = ScanBytes(Encode({a, gap}));
  EXPECT_EQ(s.err.Message(), "damaged session store: invalid v4 batch boundary at sequence 2");

  auto unknown = MakeCommit(1, 1, 1);
  unknown.events[0].kind = "future/thing";
  unknown.events[0].optional = true;
  s = ScanBytes(Encode({unknown}));
  EXPECT_FALSE(s.err);
  unknown.events[0].optional = false;
  s = ScanBytes(Encode({unknown}));
  EXPECT_TRUE(Is(s.err, ErrUnsupportedStorageVersion));
  EXPECT_THAT(s.err.Message(), HasSubstr("unknown required event \"future/thing\""));
}

TEST(FramesTest, EventWithPayloadAndReferenceIsInvalid) {
  const auto c = MakeCommit(1, 1, 1);
  const std::string log = Encode({c});
  auto frames = Frames(log);
  std::string json = frames[1].second;
  json.insert(json.rfind('}', json.size() - 2),
              R"(,"payloadRef":{"digest":")" + std::string(64, 'a') + R"(","bytes":1})");
  Scan s = ScanBytes(ReplaceFrame(log, 1, json));
  EXPECT_EQ(s.err.Message(), "damaged session store: invalid v4 event at sequence 1");
}

TEST(FramesTest, LargePayloadsGoToTheContentStore) {
  testing::TempDir dir;
  sessioncontent::Store content(dir.Join("content"));
  auto c = MakeCommit(1, 2, 1);
  c.events[0].payload = json::RawMessage("\"" + std::string(65534, 'x') + "\"");  // exactly 65536 bytes
  c.events[1].payload = json::RawMessage("\"" + std::string(65535, 'y') + "\"");  // 65537 bytes
  const std::string log = Encode({c}, &content);
  auto frames = Frames(log);
  EXPECT_THAT(frames[1].second, ::testing::Not(HasSubstr("payloadRef")));
  EXPECT_THAT(frames[2].second, HasSubstr("payloadRef"));
  Scan resolved = ScanBytes(log, &content);
  ASSERT_FALSE(resolved.err) << resolved.err.Message();
  EXPECT_EQ(resolved.commits[0].events[1].payload, c.events[1].payload);
  Scan refs = ScanBytes(log, &content, false);
  ASSERT_TRUE(refs.commits[0].events[1].payload_ref.has_value());
  EXPECT_EQ(refs.commits[0].events[1].payload_ref->bytes, 65537);

  StringWriter w;
  auto no_store = encodeV4Commits(Context(), w, nullptr, {c});
  EXPECT_EQ(no_store.error().Message(), "sessionv4: content store is required for a large payload");
  // Nothing of the large event was written: begin and the first event only.
  EXPECT_EQ(Frames(w.out).size(), 2u);
}

TEST(FramesTest, IdentifiersAndOperationHash) {
  EXPECT_EQ(deterministicID("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(randomID().size(), 32u);
  EXPECT_NE(randomID(), randomID());
  Commit c = MakeCommit(7, 3, 1);
  EXPECT_EQ(c.LastSequence(), 9u);

  std::vector<Event> events = c.events;
  const std::string base = *hashOperation("s", "t", events);
  for (auto& e : events) {
    e.sequence += 100;
    e.required = !e.required;
  }
  EXPECT_EQ(*hashOperation("s", "t", events), base);
  events[0].kind = "  " + events[0].kind + " ";
  EXPECT_EQ(*hashOperation("s", "t", events), base);

  Event e;
  e.id = "e<1>";
  e.kind = "diagnostic";
  e.payload = json::RawMessage("{ \"a\" : \"<&>\xE2\x80\xA8\" ,\"b\":[1, 2] }");
  const std::string want = Sha256Hex(
      R"({"sessionId":"s\u0026","turnId":"","events":[{"id":"e\u003c1\u003e","kind":"diagnostic","payload":{"a":"\u003c\u0026\u003e\u2028","b":[1,2]}}]})");
  EXPECT_EQ(*hashOperation("s&", "", {e}), want);
  e.payload = json::RawMessage("{not json");
  EXPECT_FALSE(hashOperation("s", "", {e}).ok());
}

// The property checker over a corpus of logs and their mutations: the
// replayer of the frame-parser fuzzer, with a fixed seed.
TEST(FramesTest, ScanPropertiesHoldOnMutatedLogs) {
  std::mt19937 rng(20261217);
  const auto commits = MakeCommits(1, 4, 3, 40);
  const std::string log = Encode(commits);
  ASSERT_FALSE(checkFrameScanProperties(log));
  ASSERT_FALSE(checkFrameScanProperties(""));
  for (int round = 0; round < 300; ++round) {
    std::string data = log;
    switch (round % 4) {
      case 0:
        data[rng() % data.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 1:
        data.resize(rng() % data.size());
        break;
      case 2:
        data.insert(rng() % data.size(), std::string(1 + rng() % 20, static_cast<char>(rng())));
        break;
      case 3:
        data += std::string(rng() % 9000, '\0');
        break;
    }
    Error e = checkFrameScanProperties(data);
    ASSERT_FALSE(e) << "round " << round << ": " << e.Message();
  }
}

// A log long enough that its frames are decoded ahead in several growing
// blocks on several threads, and that its commits straddle the blocks: what
// a scan delivers, where it stops and what it reports are those of reading
// one frame after another.
TEST(FramesTest, LongLogsScanAsFrameByFrame) {
  auto commits = MakeCommits(1, 1500, 3);
  for (Commit& c : commits) {
    for (Event& e : c.events) e.payload = json::RawMessage("\"" + RandomHex(3000) + "\"");
  }
  std::string log;
  std::vector<int64_t> begins;  // of each commit, and the end
  for (const Commit& c : commits) {
    begins.push_back(static_cast<int64_t>(log.size()));
    log += Encode({c});
  }
  begins.push_back(static_cast<int64_t>(log.size()));
  ASSERT_GT(log.size(), size_t{6} << 20);  // past the largest block
  {
    // Encoded side by side, the log is the same bytes.
    StringWriter w;
    auto sizes = encodeV4Commits(Context(), w, nullptr, commits);
    ASSERT_TRUE(sizes.ok()) << sizes.error().Message();
    ASSERT_EQ(w.out.size(), log.size());
    EXPECT_TRUE(w.out == log);
    for (size_t k = 0; k < commits.size(); ++k) ASSERT_EQ((*sizes)[k], begins[k + 1] - begins[k]) << k;
  }
  const size_t deep = 1100;
  const int64_t at = begins[deep];
  struct Case {
    const char* name;
    std::function<std::string()> log;
    size_t commits;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"whole", [&] { return log; }, commits.size(), false},
      {"cut inside a frame", [&] { return log.substr(0, static_cast<size_t>(at) + 30); }, deep, false},
      {"cut between frames", [&] { return log.substr(0, static_cast<size_t>(begins[deep + 1]) - 1); }, deep, false},
      {"zero-filled tail", [&] { return log.substr(0, static_cast<size_t>(at)) + std::string(70000, '\0'); }, deep,
       false},
      {"changed body byte",
       [&] {
         std::string bad = log;
         bad[static_cast<size_t>(at) + 20] ^= 0x5a;
         return bad;
       },
       deep, true},
      {"bad magic",
       [&] {
         std::string bad = log;
         bad[static_cast<size_t>(at) + 1] = 'X';
         return bad;
       },
       deep, true},
      {"zeros inside the log",
       [&] {
         std::string bad = log;
         std::fill_n(bad.begin() + at, 40000, '\0');
         return bad;
       },
       deep, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = c.log();
    Scan s = ScanBytes(data);
    EXPECT_EQ(Is(s.err, ErrDamagedStore), c.damaged) << s.err.Message();
    if (!c.damaged) {
      EXPECT_FALSE(s.err) << s.err.Message();
    }
    ASSERT_EQ(s.commits.size(), c.commits);
    for (size_t k = 0; k < s.commits.size(); k += 97) {
      EXPECT_EQ(s.commits[k].id, commits[k].id);
      EXPECT_EQ(s.offsets[k], begins[k]);
      ASSERT_EQ(s.commits[k].events.size(), commits[k].events.size());
      EXPECT_EQ(s.commits[k].events.back().payload.str(), commits[k].events.back().payload.str());
    }
    if (!s.err) {
      EXPECT_EQ(s.end.durable_end, begins[c.commits]);
    }
  }
  // A visitor that stops early, over a file.
  ::tw::testing::TempDir tmp;
  const std::string path = tmp.Join("log");
  testutil::WriteAll(path, log);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdSource src(fd);
  size_t seen = 0;
  Error err = scanV4CommitFile(Context(), src, 0, 1, nullptr, nullptr, [&](int64_t off, const Commit& c) {
    EXPECT_EQ(off, begins[seen]);
    EXPECT_EQ(c.id, commits[seen].id);
    return ++seen < 700;
  });
  ::close(fd);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, 700u);
}

// Frames that decode to far more than they take (long runs of one byte)
// are decoded ahead a bounded amount at a time, and all of them are read.
TEST(FramesTest, FramesThatDecodeLargeScanWhole) {
  const auto commits = MakeCommits(1, 300, 1, 60000);
  const std::string log = Encode(commits);
  ASSERT_LT(log.size(), size_t{1} << 20);
  Scan s = ScanBytes(log);
  ASSERT_FALSE(s.err) << s.err.Message();
  ASSERT_EQ(s.commits.size(), commits.size());
  for (size_t k = 0; k < commits.size(); ++k) {
    ASSERT_EQ(s.commits[k].events.back().payload.str(), commits[k].events.back().payload.str()) << k;
  }
  EXPECT_EQ(s.end.durable_end, static_cast<int64_t>(log.size()));
}

}  // namespace
}  // namespace tw::session

namespace tw::session {
namespace {

// Everything a source reads is what the file holds at that moment: small
// reads come from its read-ahead, reads past it (or of a log that grew since)
// read the file again.
TEST(FdSourceTest, ReadAheadServesOnlyWhatTheFileHolds) {
  ::tw::testing::TempDir tmp;
  const std::string path = tmp.Join("log");
  std::mt19937 rng(7);
  std::string data(700000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  testutil::WriteAll(path, data.substr(0, 400000));
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdSource src(fd);
  auto readAll = [&](int64_t off, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto k = src.ReadAt(off + static_cast<int64_t>(got), out.data() + got, n - got);
      if (!k.ok() || *k == 0) break;
      got += *k;
    }
    out.resize(got);
    return out;
  };
  // Frame-sized reads in order, across the read-ahead's edges, to the end.
  int64_t off = 0;
  while (off < 400000) {
    const size_t n = 1 + rng() % 3000;
    const std::string got = readAll(off, n);
    ASSERT_EQ(got, data.substr(static_cast<size_t>(off), std::min<size_t>(n, 400000 - static_cast<size_t>(off))))
        << off;
    off += static_cast<int64_t>(got.size());
  }
  EXPECT_EQ(readAll(400000, 10), "");
  // The log grows: the bytes read before are read again, the new ones seen.
  ASSERT_EQ(::write(fd, data.data() + 400000, 300000), 300000);
  EXPECT_EQ(readAll(399990, 20), data.substr(399990, 20));
  EXPECT_EQ(readAll(650000, 50000), data.substr(650000, 50000));
  EXPECT_EQ(readAll(0, 300000), data.substr(0, 300000));  // larger than the read-ahead
  EXPECT_EQ(*src.Size(), 700000);
  ::close(fd);
}

}  // namespace
}  // namespace tw::session

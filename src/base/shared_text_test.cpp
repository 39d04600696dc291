#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/json_pieces.h"
#include "testing/temp_home.h"

namespace tw {
namespace {

struct Holder {
  SharedText text;
  std::string plain;
  bool operator==(const Holder&) const = default;
};
TW_JSON_FIELDS(Holder, TW_JSON_FIELD(text, "text", json::OmitEmpty), TW_JSON_FIELD(plain, "plain", json::OmitEmpty));

std::string longText(char fill, size_t n = kInternedTextMin + 100) {
  std::string s(n, fill);
  for (size_t i = 0; i < n; i += 97) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Copies share one buffer; every way of changing a copy leaves the others as
// they were, whether the buffer was shared, handed out or alone.
TEST(SharedTextTest, CopiesShareAndChangesStayWithTheirCopy) {
  const SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.shared(), nullptr);
  EXPECT_EQ(empty.str(), "");
  EXPECT_EQ(std::string(empty.c_str()), "");

  SharedText a = std::string("hello world");
  SharedText b = a;
  EXPECT_TRUE(a.SharesWith(b));
  EXPECT_EQ(a.data(), b.data());

  struct Change {
    const char* name;
    void (*apply)(SharedText&);
    const char* want;
  };
  const Change changes[] = {
      {"+= view", [](SharedText& t) { t += std::string_view("!"); }, "hello world!"},
      {"+= char", [](SharedText& t) { t += '?'; }, "hello world?"},
      {"append n", [](SharedText& t) { t.append(2, '.'); }, "hello world.."},
      {"push_back", [](SharedText& t) { t.push_back('x'); }, "hello worldx"},
      {"mutate", [](SharedText& t) { t.mutate()[0] = 'j'; }, "jello world"},
      {"assign", [](SharedText& t) { t = "bye"; }, "bye"},
      {"clear", [](SharedText& t) { t.clear(); }, ""},
      {"self append", [](SharedText& t) { t += t.view(); }, "hello worldhello world"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // Shared with another copy.
    SharedText original = std::string("hello world");
    SharedText copy = original;
    c.apply(copy);
    EXPECT_EQ(copy, c.want);
    EXPECT_EQ(original, "hello world");
    // Handed out as a shared buffer.
    SharedText handed = std::string("hello world");
    std::shared_ptr<const std::string> out = handed.shared();
    c.apply(handed);
    EXPECT_EQ(handed, c.want);
    EXPECT_EQ(*out, "hello world");
    // Alone: changed in place.
    SharedText alone = std::string("hello world");
    c.apply(alone);
    EXPECT_EQ(alone, c.want);
  }

  SharedText grown = std::string("ab");
  const char* before = grown.data();
  grown += "c";
  EXPECT_EQ(grown.data(), before);  // a buffer of its own grows in place
  SharedText taken = grown;
  EXPECT_EQ(taken.release(), "abc");
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(grown, "abc");
  EXPECT_EQ(grown.release(), "abc");
}

TEST(SharedTextTest, ReadsAndComparesLikeItsString) {
  const SharedText t = std::string("alpha,beta");
  const std::string s = "alpha,beta";
  EXPECT_TRUE(t == s && s == t && t == std::string_view(s) && t == "alpha,beta" && "alpha,beta" == t);
  EXPECT_TRUE(t != "alpha" && t != SharedText("alpha"));
  EXPECT_TRUE(SharedText("a") < SharedText("b") && SharedText("a") < "b" && "a" < SharedText("b"));
  EXPECT_EQ(t.find(','), 5u);
  EXPECT_EQ(t.find("beta"), 6u);
  EXPECT_EQ(t.rfind('a'), 9u);
  EXPECT_EQ(t.find_first_of(",b"), 5u);
  EXPECT_EQ(t.find("zeta"), SharedText::npos);
  EXPECT_EQ(t.substr(6), "beta");
  EXPECT_TRUE(t.starts_with("alpha") && t.ends_with('a') && !t.starts_with("beta"));
  EXPECT_EQ(t[0], 'a');
  EXPECT_EQ(t.size(), s.size());
  EXPECT_EQ(std::string(t.begin(), t.end()), s);
  EXPECT_EQ(t + "!", "alpha,beta!");
  EXPECT_EQ("<" + t, "<alpha,beta");
  EXPECT_EQ(t + t, s + s);
  EXPECT_EQ(s + t, s + s);
  const std::string& ref = t;
  std::string_view view = t;
  EXPECT_EQ(ref.data(), t.data());
  EXPECT_EQ(view.data(), t.data());
  std::string copied = t;
  EXPECT_EQ(copied, s);
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(), s);
  std::map<SharedText, int> ordered{{"b", 2}, {"a", 1}};
  EXPECT_EQ(ordered.begin()->first, "a");
}

// The JSON form is the one a std::string member has, byte for byte, for
// every kind of text; null leaves the member as it was.
TEST(SharedTextTest, JsonIsExactlyAPlainStringsJson) {
  const std::string cases[] = {
      "",
      "plain",
      std::string("nul\0inside", 10),
      "quote \" backslash \\ newline \n tab \t",
      "\x01\x1f control",
      "caf\xc3\xa9 \xe2\x80\xa8 separator",
      "invalid \xff\xfe utf-8 \xc3",
      longText('x'),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(json::Marshal(c).value());
    Holder h{SharedText(c), c};
    auto text = json::Marshal(h);
    ASSERT_TRUE(text.ok());
    const std::string plain_json = json::Marshal(c).value();
    if (!c.empty()) {
      EXPECT_EQ(*text, "{\"text\":" + plain_json + ",\"plain\":" + plain_json + "}");
    } else {
      EXPECT_EQ(*text, "{}");
    }
    auto back = json::Unmarshal<Holder>(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->text, back->plain);
  }
  Holder kept{SharedText("kept"), "kept"};
  ASSERT_FALSE(json::UnmarshalInto(R"({"text":null,"plain":null})", kept));
  EXPECT_EQ(kept.text, "kept");
  tw::Error err = json::UnmarshalInto(R"({"text":12})", kept);
  std::string plain_err = json::UnmarshalInto(R"({"plain":12})", kept).Message();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), std::string(plain_err).replace(plain_err.find("plain"), 5, "text"));
}

// Long texts read from JSON share one buffer with every live text of the
// same bytes that was read or written before; texts that differ in one byte
// (anywhere: ends, middle, sampled or not) never do; short texts are never
// interned; entries of texts no longer held go.
TEST(SharedTextTest, LongTextsReadShareOneBuffer) {
  const std::string base = longText('q', 64 * 1024 + 3);
  const std::string json_text = json::Marshal(base).value();

  auto read = [](const std::string& j) {
    SharedText t;
    EXPECT_FALSE(json::UnmarshalInto(j, t));
    return t;
  };
  SharedText first = read(json_text);
  SharedText second = read(json_text);
  EXPECT_EQ(first, base);
  EXPECT_TRUE(first.SharesWith(second));

  // A text written first is the one later reads share.
  SharedText written = std::string(longText('w'));
  ASSERT_TRUE(json::Marshal(written).ok());
  EXPECT_TRUE(read(json::Marshal(written.str()).value()).SharesWith(written));

  for (size_t at : {size_t{0}, size_t{1}, base.size() / 2, base.size() / 3 + 7, base.size() - 1}) {
    SCOPED_TRACE(at);
    std::string other = base;
    other[at] = other[at] == 'Z' ? 'Y' : 'Z';
    SharedText differs = read(json::Marshal(other).value());
    EXPECT_FALSE(differs.SharesWith(first));
    EXPECT_EQ(differs, other);
    EXPECT_EQ(first, base);
  }

  const std::string short_text(kInternedTextMin - 1, 's');
  SharedText s1 = read(json::Marshal(short_text).value());
  SharedText s2 = read(json::Marshal(short_text).value());
  EXPECT_FALSE(s1.SharesWith(s2));

  // A changed copy of an interned text is never what a later read shares.
  SharedText changed = first;
  changed.mutate()[5] = '#';
  EXPECT_EQ(first, base);
  EXPECT_TRUE(read(json_text).SharesWith(first));

  // Once every holder has gone, a read makes a fresh buffer and stale
  // entries are swept.
  const std::string gone_text = longText('g');
  {
    SharedText gone = read(json::Marshal(gone_text).value());
  }
  SharedText again = read(json::Marshal(gone_text).value());
  EXPECT_EQ(again, gone_text);
  const size_t before = InternedTextEntries();
  for (int i = 0; i < 600; ++i) {
    std::string t = longText('a' + i % 26);
    t += std::to_string(i);
    (void)read(json::Marshal(t).value());
  }
  EXPECT_LT(InternedTextEntries(), before + 600);
}

// Reads and drops of one long text on several threads at once; every copy
// holds the right bytes (run under the sanitizers for races).
TEST(SharedTextTest, ThreadsInternTheSameTextsAtOnce) {
  const std::string texts[] = {longText('m'), longText('n')};
  std::vector<std::string> jsons;
  for (const std::string& t : texts) jsons.push_back(json::Marshal(t).value());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 200; ++i) {
        const size_t which = static_cast<size_t>(i + k) % 2;
        SharedText t;
        if (json::UnmarshalInto(jsons[which], t) || t != texts[which]) ++wrong;
        SharedText copy = t;
        copy += "x";
        if (t != texts[which]) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// How many of the pages of text are mapped in this process (the present
// bit of /proc/self/pagemap: mincore would tell the page cache's).
size_t residentPages(const SharedText& text) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(text.data());
  const size_t first = at / page;
  const size_t n = (at + text.size() + page - 1) / page - first;
  std::vector<uint64_t> entries(n);
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const ssize_t want = static_cast<ssize_t>(n * sizeof(uint64_t));
  EXPECT_EQ(::pread(fd, entries.data(), n * sizeof(uint64_t), static_cast<off_t>(first * sizeof(uint64_t))), want);
  ::close(fd);
  size_t resident = 0;
  for (uint64_t e : entries) resident += (e >> 63) & 1;
  return resident;
}

// A spilled text reads, compares, writes and changes exactly as one on the
// heap, in every size around the spill file's pieces; its pages leave the
// resident set when let go and read back the same; a copy made for str() is
// made once; short texts and texts before a directory is set stay on the
// heap.
TEST(SharedTextTest, SpilledTextsReadAsTheirBytesAndLeaveTheResidentSet) {
  tw::testing::TempDir dir;
  // The directory is made when missing.
  SetTextSpillDirectory(dir.Join("cache/tarnwick"));

  const std::string short_text = longText('s', kSpilledTextMin - 1);
  EXPECT_FALSE(SpillText(short_text).spilled());
  EXPECT_EQ(SpillText(short_text), short_text);

  std::vector<std::string> originals;
  std::vector<SharedText> spilled;
  for (size_t n : {kSpilledTextMin, size_t{4096} * 5 - 1, size_t{4096} * 5, size_t{22} * 1024, size_t{3} << 20,
                   size_t{700} * 1024, size_t{900} * 1024, size_t{1} << 20}) {
    originals.push_back(longText(static_cast<char>('c' + originals.size()), n));
    spilled.push_back(SpillText(originals.back()));
  }
  for (size_t i = 0; i < originals.size(); ++i) {
    SCOPED_TRACE(originals[i].size());
    const SharedText& t = spilled[i];
    const std::string& want = originals[i];
    ASSERT_TRUE(t.spilled());
    EXPECT_EQ(t.size(), want.size());
    EXPECT_EQ(t.view(), want);
    EXPECT_EQ(t.c_str()[t.size()], '\0');
    EXPECT_EQ(std::string(t.begin(), t.end()), want);
    EXPECT_EQ(std::string(t.rbegin(), t.rend()), std::string(want.rbegin(), want.rend()));
    EXPECT_EQ(t[want.size() - 1], want.back());
    EXPECT_EQ(t.substr(3, 10), want.substr(3, 10));
    EXPECT_EQ(json::Marshal(t).value(), json::Marshal(want).value());

    t.DropPages();
    EXPECT_EQ(residentPages(t), 0u);
    EXPECT_EQ(t.view(), want) << "read back from the file";
    EXPECT_GT(residentPages(t), 0u);
    DropSpilledTextPages();
    EXPECT_EQ(residentPages(t), 0u);

    // Changes go to a heap copy and leave the spilled text as it was.
    SharedText changed = t;
    changed += "!";
    EXPECT_FALSE(changed.spilled());
    EXPECT_EQ(changed.view(), want + "!");
    SharedText mutated = t;
    mutated.mutate()[0] = '#';
    EXPECT_EQ(t.view(), want);
    SharedText released = t;
    EXPECT_EQ(released.release(), want);
    EXPECT_EQ(t.view(), want);

    // str() copies once; the spilled bytes stay where they are.
    const std::string& copy = t.str();
    EXPECT_EQ(copy, want);
    EXPECT_EQ(&t.str(), &copy);
    EXPECT_TRUE(t.spilled());
  }

  // A text read from JSON shares the spilled buffer written before it, and a
  // request body's pieces let its pages go once they have been read.
  const SharedText& output = spilled[3];
  const std::string written = json::Marshal(output).value();
  SharedText read;
  ASSERT_FALSE(json::UnmarshalInto(written, read));
  EXPECT_TRUE(read.SharesWith(output));
  json::Writer w(json::WriteOptions{.refer_strings_from = 4096});
  w.BeginObject().Key("content").StringRef(output.view()).EndObject();
  json::PiecedText body = w.TakePieces();
  json::PiecedText::Reader reader(body);
  std::string sent;
  char buf[1000];
  while (size_t n = reader.Read(buf, sizeof buf)) sent.append(buf, n);
  EXPECT_EQ(sent, "{\"content\":" + written + "}");
  EXPECT_EQ(residentPages(output), 0u);

  // Reading one text never maps its neighbour's pages (the kernel maps the
  // cached pages around a fault).
  const SharedText left = SpillText(longText('l', kSpilledTextMin));
  const SharedText right = SpillText(longText('r', kSpilledTextMin));
  DropSpilledTextPages();
  EXPECT_EQ(left.view(), longText('l', kSpilledTextMin));
  EXPECT_GT(residentPages(left), 0u);
  EXPECT_EQ(residentPages(right), 0u);

  // Texts dropped give their pieces back; later ones spill as before.
  spilled.clear();
  const std::string later = longText('z', 50 * 1024);
  SharedText again = SpillText(later);
  EXPECT_TRUE(again.spilled());
  EXPECT_EQ(again, later);
}

// The file that the byte at p is mapped from, as /proc/self/maps names it
// ("" when p is not in a file mapping).
std::string mappedFrom(const char* p) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    const size_t dash = range.find('-');
    const uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (at >= from && at < to) return path;
  }
  return "";
}

// Spilled pieces stay in memory while those in use take at most 64 MiB, so
// that the exit frees no file on disk; past that, texts spill to an unnamed
// file in the spill directory and read the same; pieces given back make
// room in memory again.
TEST(SharedTextTest, SpilledTextsStayInMemoryUpToABoundThenGoToTheDirectory) {
  tw::testing::TempDir dir;
  SetTextSpillDirectory(dir.Join("spill"));
  const std::string on_disk = dir.Join("spill") + "/";
  const auto in_memory = [](const SharedText& t) { return mappedFrom(t.data()).starts_with("/memfd:"); };
  // Each takes a 2 MiB piece of its own; another test's piece may still be
  // in use.
  const size_t n = (size_t{2} << 20) - 1;
  std::vector<std::string> originals;
  std::vector<SharedText> texts;
  while (texts.size() < 40) {
    originals.push_back(longText(static_cast<char>('a' + originals.size() % 26), n));
    texts.push_back(SpillText(originals.back()));
    ASSERT_TRUE(texts.back().spilled());
    if (!in_memory(texts.back())) break;
  }
  ASSERT_GE(texts.size(), 31u);
  ASSERT_LE(texts.size(), 33u);
  EXPECT_TRUE(mappedFrom(texts.back().data()).starts_with(on_disk)) << mappedFrom(texts.back().data());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].view(), originals[i]) << i;
    texts[i].DropPages();
    EXPECT_EQ(texts[i].view(), originals[i]) << i;
  }
  // The texts in memory go: the next one is in memory again, the one on
  // disk reads as before.
  SharedText last = texts.back();
  texts.clear();
  const std::string later = longText('z', n);
  const SharedText again = SpillText(later);
  EXPECT_TRUE(in_memory(again)) << mappedFrom(again.data());
  EXPECT_EQ(again.view(), later);
  EXPECT_EQ(last.view(), originals.back());
}

// The bound counts the pages texts were written to, not the room each is
// placed in: 1,200 texts of 22 KB (24 KB of pages each, each in 64 KiB of
// room) stay in memory, where counting their room would have sent the
// 1,025th to the disk.
TEST(SharedTextTest, TheBoundInMemoryCountsWrittenPages) {
  tw::testing::TempDir dir;
  SetTextSpillDirectory(dir.Join("spill"));
  const std::string original = longText('q', 22 * 1024);
  std::vector<SharedText> texts;
  for (int i = 0; i < 1200; ++i) {
    texts.push_back(SpillText(original));
    ASSERT_TRUE(texts.back().spilled());
    ASSERT_TRUE(mappedFrom(texts.back().data()).starts_with("/memfd:")) << i << " " << mappedFrom(texts.back().data());
  }
  EXPECT_EQ(texts.front().view(), original);
  EXPECT_EQ(texts.back().view(), original);
}

// The quoted form of a spilled text, or of a part of one, is its JSON
// string, made once and spilled too; texts on the heap, short ones and
// quoted forms themselves have none.
TEST(SharedTextTest, SpilledTextsAreQuotedOnce) {
  tw::testing::TempDir dir;
  SetTextSpillDirectory(dir.path());
  std::string raw = longText('q', 30 * 1024);
  raw.replace(100, 9, "<a\"\n\x01&>\xE2\x80\xA8");
  const SharedText spilled = SpillText(raw);
  ASSERT_TRUE(spilled.spilled());
  for (bool html : {true, false}) {
    SCOPED_TRACE(html);
    std::string want;
    json::AppendQuoted(want, raw, html);
    const SharedText form = SpilledQuotedForm(spilled.view(), html);
    ASSERT_TRUE(form.spilled());
    EXPECT_EQ(form.view(), want);
    EXPECT_TRUE(SpilledQuotedForm(spilled.view(), html).SharesWith(form)) << "made once";
    EXPECT_TRUE(SpilledQuotedForm(form.view(), html).empty()) << "a quoted form is not quoted again";
    const std::string_view part = spilled.view().substr(50, kSpilledTextMin + 10);
    std::string want_part;
    json::AppendQuoted(want_part, part, html);
    EXPECT_EQ(SpilledQuotedForm(part, html).view(), want_part);
  }
  EXPECT_NE(SpilledQuotedForm(spilled.view(), true).view(), SpilledQuotedForm(spilled.view(), false).view());
  EXPECT_TRUE(SpilledQuotedForm(spilled.view().substr(0, kSpilledTextMin - 1), true).empty());
  const SharedText heap(raw);
  EXPECT_FALSE(heap.spilled());
  EXPECT_TRUE(SpilledQuotedForm(heap.view(), true).empty());

  // Read through the file, a spilled text maps none of its pages in.
  const SharedText form = SpilledQuotedForm(spilled.view(), true);
  form.DropPages();
  std::string copy(form.size() - 20, '\0');
  ASSERT_TRUE(ReadSpilledBytes(form.view().substr(10, copy.size()), copy.data()));
  EXPECT_EQ(residentPages(form), 0u);
  EXPECT_EQ(copy, form.view().substr(10, copy.size()));
  EXPECT_FALSE(ReadSpilledBytes(heap.view(), copy.data()));
}

// A writer given a spilled text whose quoted form was made copies that form:
// the bytes are those it quotes itself, and it makes no form of its own.
TEST(SharedTextTest, WriterCopiesAQuotedFormMadeBefore) {
  tw::testing::TempDir dir;
  SetTextSpillDirectory(dir.path());
  std::string raw = longText('w', 20 * 1024);
  raw.replace(200, 9, "<a\"\n\x01&>\xE2\x80\xA8");
  const SharedText spilled = SpillText(raw);
  ASSERT_TRUE(spilled.spilled());
  const SharedText other = SpillText(longText('v', 12 * 1024));
  ASSERT_TRUE(other.spilled());
  for (bool html : {true, false}) {
    SCOPED_TRACE(html);
    ASSERT_TRUE(MadeSpilledQuotedForm(spilled.view(), html).empty());
    ASSERT_FALSE(SpilledQuotedForm(spilled.view(), html).empty());
    EXPECT_FALSE(MadeSpilledQuotedForm(spilled.view(), html).empty());
    json::Writer w(json::WriteOptions{.escape_html = html});
    w.BeginArray().String(spilled.view()).String(other.view()).String("short").EndArray();
    std::string want = "[";
    json::AppendQuoted(want, raw, html);
    want += ',';
    json::AppendQuoted(want, other.view(), html);
    want += ",\"short\"]";
    EXPECT_EQ(w.Take(), want);
    EXPECT_TRUE(MadeSpilledQuotedForm(other.view(), html).empty()) << "the writer made no form";
  }
}

// Copies of spilled texts read, compared, quoted and let go on several
// threads at once (run under the sanitizers for races).
TEST(SharedTextTest, ThreadsReadSpilledTextsAtOnce) {
  tw::testing::TempDir dir;
  SetTextSpillDirectory(dir.path());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 50; ++i) {
        const std::string want = longText(static_cast<char>('a' + (i + k) % 26), kSpilledTextMin + 4096 * (i % 3));
        SharedText t = SpillText(want);
        SharedText copy = t;
        if (copy.view() != want || copy.str() != want) ++wrong;
        const SharedText form = SpilledQuotedForm(copy.view(), true);
        if (form.spilled() && form.view() != json::Marshal(want).value()) ++wrong;
        if (i % 5 == 0) DropSpilledTextPages();
        copy.DropPages();
        if (t != want) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tw

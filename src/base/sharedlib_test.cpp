/*
 * Exercises run-time library loading against the real dynamic loader: libc.so.6 serves as a
 * library that opens, while a made-up soname and a made-up function name force failures. Two tests
 * drive Open and Resolve directly; the last goes through LoadTable and Get, which hand the same
 * errors on to the caller. Failures are judged by message text, so rewording an error in the
 * loader code breaks these tests.
 */
#include "base/sharedlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tw {
namespace {

TEST(SharedLibrary, ResolvesFunctionsOfALoadedLibrary) {
  Result<SharedLibrary> libc = SharedLibrary::Open("libc.so.6", "string functions");
  ASSERT_TRUE(libc.ok()) << libc.error().Message();
  // Resolve casts the symbol to whatever pointer type it is given, unchecked, so the type is taken
  // from strlen's own declaration.
  decltype(&::strlen) len = nullptr;
  Error err;
  ASSERT_TRUE(libc->Resolve("strlen", len, err)) << err.Message();
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(len("tarnwick"), 8u);
}

// A missing library or function is an error naming the feature and the
// loader's reason, never a null function left for the caller to call.
TEST(SharedLibrary, MissingLibraryOrFunctionIsAClearError) {
  Result<SharedLibrary> none = SharedLibrary::Open("libtarnwick-missing.so.9", "archive extraction");
  ASSERT_FALSE(none.ok());
  // rfind from position 0 can match only at the start, making this a prefix test; the loader's own
  // wording after the soname is left open.
  EXPECT_EQ(none.error().Message().rfind("archive extraction is unavailable: libtarnwick-missing.so.9", 0), 0u)
      << none.error().Message();

  Result<SharedLibrary> libc = SharedLibrary::Open("libc.so.6", "string functions");
  ASSERT_TRUE(libc.ok()) << libc.error().Message();
  void (*fn)() = nullptr;
  Error err;
  EXPECT_FALSE(libc->Resolve("tarnwick_no_such_function", fn, err));
  // Resolve returns before assigning when the lookup fails, so fn keeps its initial null.
  EXPECT_EQ(fn, nullptr);
  EXPECT_EQ(err.Message(), "string functions is unavailable: libc.so.6 has no tarnwick_no_such_function");
}

struct StringTable {
  decltype(&::strlen) len = nullptr;
};

// A loaded table carries its functions or the one error that stopped it,
// also when the resolver gives up without saying why.
TEST(SharedLibrary, LoadedTableHoldsItsFunctionsOrItsError) {
  auto fill = [](const char* name) {
    return [name](const SharedLibrary& so, StringTable& t, Error& e) { return so.Resolve(name, t.len, e); };
  };
  LoadedTable<StringTable> good = LoadTable<StringTable>("libc.so.6", "string functions", fill("strlen"));
  Result<const StringTable*> got = good.Get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)->len("abc"), 3u);

  // The rows fail at successive stages: opening the library, finding the symbol, and a resolver
  // returning false with no error set, where LoadTable supplies the bare message.
  const struct {
    LoadedTable<StringTable> table;
    std::string want;
  } failures[] = {
      {LoadTable<StringTable>("libtarnwick-missing.so.9", "string functions", fill("strlen")),
       "string functions is unavailable: libtarnwick-missing.so.9"},
      {LoadTable<StringTable>("libc.so.6", "string functions", fill("tarnwick_no_such_function")),
       "string functions is unavailable: libc.so.6 has no tarnwick_no_such_function"},
      {LoadTable<StringTable>("libc.so.6", "string functions",
                              [](const SharedLibrary&, StringTable&, Error&) { return false; }),
       "string functions is unavailable"},
  };
  for (const auto& f : failures) {
    Result<const StringTable*> r = f.table.Get();
    ASSERT_FALSE(r.ok()) << f.want;
    EXPECT_EQ(r.error().Message().rfind(f.want, 0), 0u) << r.error().Message();
  }
}

}  // namespace
}  // namespace tw

#include "base/sharedlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tw {
namespace {

TEST(SharedLibrary, ResolvesFunctionsOfALoadedLibrary) {
  Result<SharedLibrary> libc = SharedLibrary::Open("libc.so.6", "string functions");
  ASSERT_TRUE(libc.ok()) << libc.error().Message();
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
  EXPECT_EQ(none.error().Message().rfind("archive extraction is unavailable: libtarnwick-missing.so.9", 0), 0u)
      << none.error().Message();

  Result<SharedLibrary> libc = SharedLibrary::Open("libc.so.6", "string functions");
  ASSERT_TRUE(libc.ok()) << libc.error().Message();
  void (*fn)() = nullptr;
  Error err;
  EXPECT_FALSE(libc->Resolve("tarnwick_no_such_function", fn, err));
  EXPECT_EQ(fn, nullptr);
  EXPECT_EQ(err.Message(), "string functions is unavailable: libc.so.6 has no tarnwick_no_such_function");
}

}  // namespace
}  // namespace tw

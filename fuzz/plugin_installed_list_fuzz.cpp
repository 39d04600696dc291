// The installed-package list "plugin-packages.json": a text is read or
// refused; what reads, written again, reads back to the same rows in name
// order, and writing is stable.

#include <string>

#include "fuzz.h"
#include "pluginpkg/installed.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(plugin_installed_list) {
  Result<pluginpkg::State> first = pluginpkg::DecodeState(in.Text());
  if (!first.ok()) {
    TW_FUZZ_CHECK(!first.error().Message().empty(), "a refusal without a message");
    return;
  }
  TW_FUZZ_CHECK(first->version != 0, "version 0 was kept");
  for (size_t i = 1; i < first->plugins.size(); ++i) {
    TW_FUZZ_CHECK(first->plugins[i - 1].name <= first->plugins[i].name, "rows out of name order");
  }
  Result<std::string> written = pluginpkg::EncodeState(*first);
  TW_FUZZ_CHECK(written.ok(), "a read list does not write");
  if (!written.ok()) return;
  TW_FUZZ_CHECK(!written->empty() && written->back() == '\n', "no final line feed");
  Result<pluginpkg::State> again = pluginpkg::DecodeState(*written);
  TW_FUZZ_CHECK(again.ok(), "a written list does not read: " + Show(*written));
  if (!again.ok()) return;
  Result<std::string> rewritten = pluginpkg::EncodeState(*again);
  TW_FUZZ_CHECK(rewritten.ok() && *rewritten == *written, "writing is not stable: " + Show(*written));
}

}  // namespace
}  // namespace tw::fuzz

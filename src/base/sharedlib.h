#pragma once

// A shared library loaded with dlopen when a feature first needs it, rather
// than linked into the program. Every library linked in is mapped and
// relocated at each start, along with everything it depends on; a library
// that only one command uses (archives for the upgrade, image codecs for
// attachments) costs the other runs nothing when loaded this way.
//
//   TW_ASSIGN_OR_RETURN(SharedLibrary lib, SharedLibrary::Open("libz.so.1", "compression"));
//   Error err;
//   if (!lib.Resolve("inflate", table.inflate, err)) return err;
//
// A library is never closed: it stays for the life of the process, as it
// would have when linked.

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tw {

class SharedLibrary {
 public:
  // Opens `soname`. `what` names the feature that needs it; when the library
  // cannot be loaded the error reads "<what> is unavailable: <loader's text>".
  static Result<SharedLibrary> Open(const char* soname, std::string_view what);

  // Sets `fn` to the function `name`. When the library has no such symbol,
  // sets `err` ("<what> is unavailable: <soname> has no <name>") and returns
  // false.
  template <class Fn>
  bool Resolve(const char* name, Fn& fn, Error& err) const {
    void* sym = Symbol(name, err);
    if (!sym) return false;
    fn = reinterpret_cast<Fn>(sym);
    return true;
  }

  // The address of `name`, or null with `err` set.
  void* Symbol(const char* name, Error& err) const;

 private:
  SharedLibrary(void* handle, std::string soname, std::string what)
      : handle_(handle), soname_(std::move(soname)), what_(std::move(what)) {}

  void* handle_;
  std::string soname_;
  std::string what_;
};

// A table of a library's functions as loaded once per process: the table,
// or the error that stopped its loading, which every later use sees.
//
//   const LoadedTable<Zlib>& zlib() {
//     static const auto once = LoadTable<Zlib>("libz.so.1", "compression",
//         [](const SharedLibrary& so, Zlib& t, Error& e) { return so.Resolve("inflate", t.inflate, e); });
//     return once;
//   }
template <class Table>
struct LoadedTable {
  Table lib{};
  Error err;
  Result<const Table*> Get() const {
    if (err) return err;
    return &lib;
  }
};

// Opens `soname` and has `fill` (const SharedLibrary&, Table&, Error&) ->
// bool resolve the table's functions, setting the error when one is missing.
template <class Table, class Fill>
LoadedTable<Table> LoadTable(const char* soname, std::string_view what, Fill fill) {
  LoadedTable<Table> out;
  Result<SharedLibrary> so = SharedLibrary::Open(soname, what);
  if (!so.ok()) {
    out.err = so.error();
    return out;
  }
  if (!fill(*so, out.lib, out.err) && !out.err) out.err = Errorf("%s is unavailable", what);
  return out;
}

}  // namespace tw

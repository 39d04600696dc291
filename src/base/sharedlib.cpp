#include "base/sharedlib.h"

#include <dlfcn.h>

namespace tw {

Result<SharedLibrary> SharedLibrary::Open(const char* soname, std::string_view what) {
  // RTLD_LOCAL: the library's symbols serve only the table resolved from it,
  // never the program's own lookups.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Errorf("%s is unavailable: %s", what, why ? why : soname);
  }
  return SharedLibrary(handle, soname, std::string(what));
}

void* SharedLibrary::Symbol(const char* name, Error& err) const {
  ::dlerror();  // clear a stale message
  void* sym = ::dlsym(handle_, name);
  if (!sym) err = Errorf("%s is unavailable: %s has no %s", what_, soname_, name);
  return sym;
}

}  // namespace tw

// The compiled part of toml++ (the parser and the printers): its headers
// declare it in every file that reads TOML, and it is defined here once.
//
// Its internal checks are off in every build, as in the library's own
// release build: the parser asserts on some malformed documents ("[[[")
// that it then reports as parse errors, and with NDEBUG a check becomes an
// assumption to clang's optimiser, which such a document would break.
#undef NDEBUG
#define TOML_ASSERT(expr) static_cast<void>(0)
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>

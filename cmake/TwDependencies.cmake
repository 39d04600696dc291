# Third-party libraries, all from Debian packages installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(yaml-cpp REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(CLI11 REQUIRED)
find_package(zstd QUIET)
find_package(GTest REQUIRED)
find_package(GIF REQUIRED)
find_package(date REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)

# What the base package links; the precompiled headers are built with the
# same flags (cmake/TwPrecompiled.cmake). OpenSSL is not linked: base and
# netclient load it when first needed (base/crypto.cpp,
# netclient/tls_library.h) and only see its headers; test programs that
# call it themselves link it.
set(TW_BASE_LIBS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads PkgConfig::RE2 PkgConfig::UTF8PROC)

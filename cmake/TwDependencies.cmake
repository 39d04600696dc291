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
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
# Ed25519 and BLAKE2b for the minisign signatures of update assets.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The loopback HTTP servers of tests (scripted MCP servers).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

# Small C libraries linked from their static archives. Each shared library
# the program names is found, mapped, relocated and searched for symbols at
# every start, which is most of what a short run (a completion, --version)
# costs; linked in, these bring only the functions the program calls and no
# start-up work. The archives come with the same -dev packages as the
# shared libraries.
function(tw_link_archives target)
  set(_archives)
  foreach(_name IN LISTS ARGN)
    find_library(TW_ARCHIVE_${_name} NAMES lib${_name}.a REQUIRED)
    list(APPEND _archives ${TW_ARCHIVE_${_name}})
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${_archives})
endfunction()
tw_link_archives(PkgConfig::UTF8PROC utf8proc)
tw_link_archives(PkgConfig::CMARK_GFM cmark-gfm-extensions cmark-gfm)
tw_link_archives(PkgConfig::RE2 re2)
tw_link_archives(PkgConfig::SODIUM sodium)
tw_link_archives(PkgConfig::ZLIB z)
# yaml-cpp's own target names its shared library; packages link this one.
add_library(tw_yaml_cpp INTERFACE)
find_library(TW_ARCHIVE_yaml-cpp NAMES libyaml-cpp.a REQUIRED)
target_link_libraries(tw_yaml_cpp INTERFACE ${TW_ARCHIVE_yaml-cpp})
target_include_directories(tw_yaml_cpp INTERFACE $<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>)

# fmt and toml++ are compiled into the program (fmt from its headers, toml++
# in config/toml_library.cpp) rather than linked as the shared libraries of
# their packages: a C++ library the program names at start brings the
# shared C++ runtime with it, which the programs carry in their own code
# (cmake/TwToolchain.cmake).
add_library(tw_tomlplusplus INTERFACE)
target_include_directories(tw_tomlplusplus INTERFACE
                           $<TARGET_PROPERTY:tomlplusplus::tomlplusplus,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(tw_tomlplusplus INTERFACE TOML_HEADER_ONLY=0)

# What the base package links; the precompiled headers are built with the
# same flags (cmake/TwPrecompiled.cmake). OpenSSL is not linked: base and
# netclient load it when first needed (base/crypto.cpp,
# netclient/tls_library.h) and only see its headers; test programs that
# call it themselves link it.
set(TW_BASE_LIBS fmt::fmt-header-only nlohmann_json::nlohmann_json Threads::Threads PkgConfig::RE2 PkgConfig::UTF8PROC)

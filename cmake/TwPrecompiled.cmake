# Precompiled headers: the standard-library and base headers that nearly
# every file includes are parsed once per tree (cmake/precompiled/common.h),
# and once more with GoogleTest for the test binaries (test.h). Every other
# target reuses one of the two, so all targets of a tree must keep the same
# compile flags and definitions; gcc reports a header it cannot reuse
# (-Winvalid-pch) and compiles without it.
option(TW_PCH "Precompile the common headers" ON)

# gcc 12 loses the system-header mark of libstdc++'s lines when they come
# from a precompiled header, so its flow-based warnings about std::string
# internals inlined into our code (array bounds, memset sizes), which it
# keeps quiet about without one, are reported at our call sites.
if(TW_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TW_WARNINGS -Wno-array-bounds -Wno-stringop-overflow)
endif()

if(TW_PCH)
  set(_tw_pch_dir ${PROJECT_SOURCE_DIR}/cmake/precompiled)
  add_library(tw_pch OBJECT ${_tw_pch_dir}/anchor.cpp)
  target_include_directories(tw_pch PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tw_pch PRIVATE ${TW_WARNINGS})
  target_link_libraries(tw_pch PRIVATE ${TW_BASE_LIBS})
  target_precompile_headers(tw_pch PRIVATE ${_tw_pch_dir}/common.h)
  if(TW_BUILD_TESTS)
    add_library(tw_pch_test OBJECT ${_tw_pch_dir}/anchor.cpp)
    target_include_directories(tw_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(tw_pch_test PRIVATE ${TW_WARNINGS})
    target_link_libraries(tw_pch_test PRIVATE ${TW_BASE_LIBS} GTest::gmock GTest::gtest)
    target_precompile_headers(tw_pch_test PRIVATE ${_tw_pch_dir}/test.h)
  endif()
endif()

# Unity builds: each library and program compiles its sources in batches,
# several .cpp files to a compile step, so headers are parsed and inline
# code generated once a batch instead of once a file. Names at file scope
# (anonymous namespaces included) must therefore differ between the files
# of a package. Test binaries compile file by file: their files often
# define helpers of the same name. The lint tree (scripts/lint) builds without
# batches and without the precompiled header, so every file still compiles
# on its own.
option(TW_UNITY "Compile each target's sources in batches" ON)
set(TW_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
# In a batch every .cpp is an included file to gcc, so a class of a .cpp
# with a member of a type from its anonymous namespace draws
# -Wsubobject-linkage, which only concerns classes of headers.
if(TW_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TW_WARNINGS -Wno-subobject-linkage)
endif()

# tw_precompiled(<target> [TEST]): the target reuses the common precompiled
# header and compiles in batches, or with TEST reuses the header of the test
# binaries and compiles file by file.
function(tw_precompiled target)
  if(TW_UNITY AND NOT "TEST" IN_LIST ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TW_UNITY_BATCH})
  endif()
  if(NOT TW_PCH)
    return()
  endif()
  if("TEST" IN_LIST ARGN AND TARGET tw_pch_test)
    target_precompile_headers(${target} REUSE_FROM tw_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM tw_pch)
  endif()
endfunction()

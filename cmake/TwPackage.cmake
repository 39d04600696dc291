# tw_package(DEPS <package>... LIBS <target>... TEST_LIBS <target>...)
#
# Declares the package of the current directory. The package name is the
# directory's path below src/ ("provider/openai" -> target tw_provider_openai).
# Every *.cpp except *_test.cpp and the other platform's *_darwin.cpp /
# *_linux.cpp files goes into the static library; the *_test.cpp files form
# one GoogleTest binary, tw_<name>_test, registered with CTest.
# DEPS names other packages (base, provider/openai); LIBS are third-party
# targets linked publicly. The tests of a package named in TW_TSAN_PACKAGES
# also carry the label "tsan" and are built by the target tw_tsan_tests.
#
# OPTIMIZE_SIZE compiles the package for size (-Os) in optimised builds:
# code that runs a few times a turn between the model's and the tools' own
# time (the agent loop, its checks and records), where more speed is not
# seen but every run keeps the pages of the code it executed resident. Its
# FAST sources (loops over trees and files) stay at the tree's level.
function(tw_package)
  cmake_parse_arguments(TW "OPTIMIZE_SIZE" "" "DEPS;LIBS;TEST_LIBS;FAST" ${ARGN})
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _name ${_rel})
  set(_target tw_${_name})

  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_srcs)
  set(_tests)
  foreach(_f IN LISTS _all)
    if(_f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${_f})
    elseif(_f MATCHES "_darwin\\.cpp$" AND NOT APPLE)
    elseif(_f MATCHES "_linux\\.cpp$" AND APPLE)
    else()
      list(APPEND _srcs ${_f})
    endif()
  endforeach()

  set(_deps)
  foreach(_d IN LISTS TW_DEPS)
    string(REPLACE "/" "_" _dn ${_d})
    list(APPEND _deps tw_${_dn})
  endforeach()

  if(_srcs)
    add_library(${_target} STATIC ${_srcs})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${_target} PRIVATE ${TW_WARNINGS})
    target_link_libraries(${_target} PUBLIC ${_deps} ${TW_LIBS})
    tw_precompiled(${_target})
    if(TW_OPTIMIZE_SIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$" AND NOT TW_SANITIZE AND NOT TW_TSAN
       AND NOT TW_FUZZ)
      target_compile_options(${_target} PRIVATE -Os)
      # The tree's precompiled header is made at the tree's level, which gcc
      # does not reuse at another.
      set_target_properties(${_target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
      foreach(_f IN LISTS TW_FAST)
        set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${_f} PROPERTIES COMPILE_OPTIONS -O2
                                                                                SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    endif()
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} INTERFACE ${_deps} ${TW_LIBS})
  endif()

  if(TW_BUILD_TESTS AND _tests)
    add_executable(${_target}_test ${_tests})
    target_compile_options(${_target}_test PRIVATE ${TW_WARNINGS})
    target_link_libraries(${_target}_test PRIVATE ${_target} tw_testing ${TW_TEST_LIBS}
                          GTest::gmock GTest::gtest_main)
    tw_precompiled(${_target}_test TEST)
    # The sanitizers slow the heaviest tests (every cut and flipped byte of
    # a session log, a writer killed over and over) three to ten times,
    # close to the usual limit on a busy machine.
    if(TW_TSAN)
      set(_timeout 360)
    elseif(TW_SANITIZE)
      set(_timeout 240)
    else()
      set(_timeout 120)
    endif()
    gtest_discover_tests(${_target}_test
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES TIMEOUT ${_timeout} LABELS ${_name})
    if(_rel IN_LIST TW_TSAN_PACKAGES)
      # gtest_discover_tests splits a list of labels into separate
      # properties, so the second label is set by a script that CTest runs
      # after the discovered tests are added (they are listed in
      # <target>_TESTS).
      set(_label_script ${CMAKE_CURRENT_BINARY_DIR}/${_target}_test_tsan_label.cmake)
      file(WRITE ${_label_script}
        "foreach(_t IN LISTS ${_target}_test_TESTS)\n"
        "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"${_name};tsan\")\n"
        "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_label_script})
      add_dependencies(tw_tsan_tests ${_target}_test)
    endif()
  endif()
endfunction()

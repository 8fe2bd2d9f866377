# Shared build helpers.

# Warnings for the project's own targets (generated code is built without them).
function(tlx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TLX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # With the sanitizers GCC reports false array-bounds errors on omniORB's virtual servant bases
  # and false maybe-uninitialized errors inside std::regex's std::function states.
  if(TLX_SANITIZE)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-maybe-uninitialized)
  endif()
endfunction()

# tlx_idl_library(<target> OUTPUT_DIR <dir> IDL_DIR <dir> FILES a.idl b.idl ...)
# Runs omniidl -bcxx on each file; the generated <name>.h / <name>.cc go to OUTPUT_DIR,
# which becomes a public include directory of the static library <target>.
function(tlx_idl_library target)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR;IDL_DIR" "FILES" ${ARGN})
  file(MAKE_DIRECTORY ${ARG_OUTPUT_DIR})
  file(GLOB all_idl ${ARG_IDL_DIR}/*.idl)
  set(sources)
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(name ${f} NAME_WE)
    set(hdr ${ARG_OUTPUT_DIR}/${name}.h)
    set(src ${ARG_OUTPUT_DIR}/${name}.cc)
    add_custom_command(
      OUTPUT ${hdr} ${src}
      COMMAND ${OMNIIDL} -bcxx -Wbh=.h -Wbs=.cc -Wbkeep_inc_path -Wbuse_quotes -I${ARG_IDL_DIR}
              -C${ARG_OUTPUT_DIR} ${ARG_IDL_DIR}/${f}
      DEPENDS ${all_idl}
      COMMENT "omniidl ${f}"
      VERBATIM)
    list(APPEND sources ${src})
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} SYSTEM PUBLIC ${ARG_OUTPUT_DIR})
  target_link_libraries(${target} PUBLIC PkgConfig::OMNIORB Threads::Threads)
  target_compile_options(${target} PRIVATE -w)
endfunction()

# The test run's own temporary directory: TMPDIR of every test, made afresh by the first test
# of a run and checked for leftovers by its last (tests/support/hygiene).
set(TLX_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)
# tlx_test_tmp.h: the temporary directories of tests and benchmarks, below TMPDIR.
add_library(tlx_test_tmp INTERFACE)
target_include_directories(tlx_test_tmp INTERFACE ${CMAKE_SOURCE_DIR}/tests/support/hygiene)

# The properties of every test: the run's directory made first, TMPDIR there.
set(TLX_TEST_RUN_PROPERTIES FIXTURES_REQUIRED tlx_run ENVIRONMENT TMPDIR=${TLX_TEST_TMPDIR})

# tlx_test_hygiene(<test> ...): tests registered with add_test run in the test run's directory.
function(tlx_test_hygiene)
  set_tests_properties(${ARGN} PROPERTIES ${TLX_TEST_RUN_PROPERTIES})
endfunction()

# tlx_gtest(<name> SOURCES ... LIBS ...): a GoogleTest executable registered with CTest.
function(tlx_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tlx_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tlx_test_tmp GTest::gtest GTest::gtest_main
    GTest::gmock)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    ${TLX_TEST_RUN_PROPERTIES})
endfunction()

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
  # Boost.Asio and libstdc++ use fences, which ThreadSanitizer does not model: GCC warns.
  if(TLX_TSAN)
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()

# tlx_idl_library(<target> OUTPUT_DIR <dir> IDL_DIR <dir> FILES a.idl b.idl ...)
# Runs omniidl -bcxx on each file; the generated <name>.h / <name>.cc go to OUTPUT_DIR,
# which becomes a public include directory of the static library <target>. Each .cc is then
# mended by idl_union_fix.cmake (a union's member read in part is freed with the union).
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
      COMMAND ${CMAKE_COMMAND} -DFILE=${src} -P ${CMAKE_SOURCE_DIR}/cmake/idl_union_fix.cmake
      DEPENDS ${all_idl} ${CMAKE_SOURCE_DIR}/cmake/idl_union_fix.cmake
      COMMENT "omniidl ${f}"
      VERBATIM)
    list(APPEND sources ${src})
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} SYSTEM PUBLIC ${ARG_OUTPUT_DIR})
  target_link_libraries(${target} PUBLIC PkgConfig::OMNIORB Threads::Threads)
  target_compile_options(${target} PRIVATE -w)
  # The fuzzer puts enumeration values past the end on the wire on purpose (the receiving broker
  # refuses them with MARSHAL); the generated stubs load them as enums on the way out.
  if(TLX_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=enum)
  endif()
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

# Time limit of one test; the sanitizers make the code several times slower.
if(TLX_SANITIZE OR TLX_TSAN)
  set(TLX_TEST_TIMEOUT 900)
else()
  set(TLX_TEST_TIMEOUT 300)
endif()

# tlx_gtest(<name> [THREADS] SOURCES ... LIBS ...): a GoogleTest executable registered with CTest.
# THREADS marks the tests of concurrent code, the set the ThreadSanitizer build runs; in that
# build the other executables are not built or registered.
function(tlx_gtest name)
  cmake_parse_arguments(ARG "THREADS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tlx_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tlx_test_tmp GTest::gtest GTest::gtest_main
    GTest::gmock)
  if(TLX_TSAN AND NOT ARG_THREADS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  set(labels)
  if(ARG_THREADS)
    set(labels LABELS threads)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TLX_TEST_TIMEOUT} ${labels}
    ${TLX_TEST_RUN_PROPERTIES})
endfunction()
# The sanitizer settings of every test and of every process a test starts, in ctest's own
# environment (a value already set outside wins). Reports go to files under
# TLX_SANITIZER_LOG_DIR, so that those of daemons and peers whose exit status no test reads are
# not lost: scripts/test fails on any file there. Suppression files hold only reports inside
# libraries we do not build, each with its reason.
function(tlx_sanitizer_test_env)
  if(NOT TLX_SANITIZE AND NOT TLX_TSAN)
    return()
  endif()
  set(log ${TLX_SANITIZER_LOG_DIR}/report)
  set(env)
  if(TLX_SANITIZE)
    list(APPEND env
      "ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:log_path=${log}:log_exe_name=1"
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=${log}:log_exe_name=1")
  else()
    list(APPEND env
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:print_suppressions=0:second_deadlock_stack=1:log_path=${log}:log_exe_name=1")
  endif()
  set(script "file(MAKE_DIRECTORY \"${TLX_SANITIZER_LOG_DIR}\")\n")
  foreach(e IN LISTS env)
    string(REGEX MATCH "^[A-Z_]+" var "${e}")
    string(LENGTH "${var}=" skip)
    string(SUBSTRING "${e}" ${skip} -1 value)
    string(APPEND script "if(NOT DEFINED ENV{${var}})\n  set(ENV{${var}} \"${value}\")\nendif()\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/tlx_sanitizer_env.cmake "${script}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_BINARY_DIR}/tlx_sanitizer_env.cmake)
endfunction()

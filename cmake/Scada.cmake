# Helpers shared by every module's CMakeLists.txt. With SCADA_MODULES set,
# the tests, benchmarks and fuzz targets of modules not listed there are not
# defined (SCADA_MODULE_LISTED is OFF in their folders).
#
#   scada_add_tests(<module target> SOURCES a_unittest.cc ...
#                   [DEPS extra libs] [TIMEOUT seconds] [EXPORTS])
#     One GoogleTest executable "<module>_unittests" for the module; every
#     test gets a ctest timeout (default 120 s; in a tree that runs each
#     executable whole, SCADA_TEST_EXECUTABLE_TIMEOUT for all of its cases
#     together) and runs while the server's
#     default ports are held (see the top CMakeLists.txt). EXPORTS exports the
#     executable's symbols (needed where GetHandleVerifier is looked up).
#
#   scada_add_benchmark(<name> SOURCES bench/foo_bench.cc DEPS libs...)
#     A Google Benchmark executable, built when SCADA_BUILD_BENCH is on.
#
#   scada_add_fuzzer(<name> SOURCES fuzz/foo_fuzzer.cc DEPS libs...
#                    [CORPUS dir])
#     A fuzz target (LLVMFuzzerTestOneInput). Here it is linked with a small
#     replay driver and ctest replays its seed corpus; scripts/fuzz.sh builds
#     the same source with clang's libFuzzer.

function(scada_add_tests module)
  if(NOT SCADA_BUILD_TESTS OR NOT SCADA_MODULE_LISTED)
    return()
  endif()
  cmake_parse_arguments(ARG "EXPORTS" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(name ${module}_unittests)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${module} ${ARG_DEPS}
                        GTest::gmock GTest::gtest_main Threads::Threads)
  if(ARG_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  if(SCADA_TEST_PROCESS_PER_CASE)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${module}."
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${module}
        FIXTURES_REQUIRED default_ports_held)
  else()
    # One ctest test runs every case of the executable in one process (the
    # sanitizer trees): see SCADA_TEST_PROCESS_PER_CASE in CMakeLists.txt.
    add_test(NAME ${module} COMMAND ${name})
    set_tests_properties(${module} PROPERTIES
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      TIMEOUT ${SCADA_TEST_EXECUTABLE_TIMEOUT} LABELS ${module}
      FIXTURES_REQUIRED default_ports_held)
  endif()
endfunction()

function(scada_add_benchmark name)
  if(NOT SCADA_BUILD_BENCH OR NOT SCADA_MODULE_LISTED)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark
                        Threads::Threads)
  # A benchmark's own sources without line tables: nobody steps through
  # them, and a profile of the code under test reads the libraries' tables.
  target_compile_options(${name} PRIVATE -g0)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

function(scada_add_fuzzer name)
  if(NOT SCADA_BUILD_TESTS OR NOT SCADA_BUILD_FUZZ OR NOT SCADA_MODULE_LISTED)
    return()
  endif()
  if(module_rel IN_LIST SCADA_FUZZ_REPLAYED_ELSEWHERE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(SCADA_FUZZ_ENGINE STREQUAL "libfuzzer")
    # libFuzzer brings its own main and explores from the seeds itself.
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES}
                   ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    # A replay driver, like a test's own sources: the decoders it feeds
    # come from the modules' libraries.
    target_compile_options(${name} PRIVATE
                           $<$<CONFIG:RelWithDebInfo>:-O0>
                           $<$<CONFIG:RelWithDebInfo>:-g0>)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(ARG_CORPUS AND NOT SCADA_FUZZ_ENGINE)
    add_test(NAME ${name}_replay
             COMMAND ${name} ${ARG_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 300
                         LABELS fuzz)
  endif()
endfunction()

# The tests' own sources (assertions, mocks, fixtures, the end-to-end
# drivers) unoptimised and without line tables: the code under test comes
# from the modules' libraries, optimised and with line tables as the tree
# says, while GoogleTest's and GoogleMock's templates took a third of such
# a source's compile time more at -O1 with line tables, for nothing a test
# checks (a failed check names its file and line from the source itself).
# A test executable that checks how a frame of its own code is symbolised
# sets the target property SCADA_TEST_LINE_TABLES and keeps them. Every
# executable that links GoogleTest gets it, wherever it is defined,
# benchmarks excepted (called once all folders are added); the sanitizer
# trees compile everything so anyway.
function(scada_compile_test_drivers dir)
  if(NOT SCADA_SANITIZE STREQUAL "")
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(libs ${target} LINK_LIBRARIES)
    # Not a benchmark that borrows a test fixture: it measures its own code.
    if(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::" AND
       NOT libs MATCHES "benchmark::")
      target_compile_options(${target} PRIVATE
                             $<$<CONFIG:RelWithDebInfo>:-O0>)
      get_target_property(line_tables ${target} SCADA_TEST_LINE_TABLES)
      if(NOT line_tables)
        target_compile_options(${target} PRIVATE
                               $<$<CONFIG:RelWithDebInfo>:-g0>)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    scada_compile_test_drivers(${subdir})
  endforeach()
endfunction()

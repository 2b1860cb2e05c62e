# tamrel_subsystem(NAME DEPS dep...): a static library of every .cpp in the calling folder.
function(tamrel_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# tamrel_test(NAME SOURCES... DEPS ... [LABELS ...] [LOCK name]): one GoogleTest executable registered with CTest.
# Under TAMREL_TSAN only the tests labelled "tsan" are defined. The target `all_tests` builds
# every test defined (with what the tests depend on), so a sanitizer stage need not build the
# benchmarks or anything else.
function(tamrel_test name)
  cmake_parse_arguments(ARG "" "LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TAMREL_TSAN AND NOT "tsan" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE TAMREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAMREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # A test's own code is built unoptimised: the libraries and peers it drives keep the build's
  # flags, and the optimiser's time on the test files was a fifth of the Release build and
  # half of the AddressSanitizer one. Not under ThreadSanitizer, whose tests are bound by the
  # processor.
  if(NOT TAMREL_TSAN)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # LOCK: the tests of the target run one at a time (each starts several heavy peer programs).
  # (An empty LABELS value is dropped from the property list, so it goes only with labels.)
  if(ARG_LOCK AND ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES RESOURCE_LOCK "${ARG_LOCK}" LABELS "${ARG_LABELS}")
  elseif(ARG_LOCK)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES RESOURCE_LOCK "${ARG_LOCK}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TAMREL_TEST_TARGETS ${name})
endfunction()

# tamrel_fuzz(NAME SOURCE DEPS ...): a libFuzzer target with its corpus folder fuzz/corpus/NAME.
function(tamrel_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  set_property(GLOBAL APPEND PROPERTY TAMREL_FUZZ_TARGETS ${name})
endfunction()

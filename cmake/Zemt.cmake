# Shared build settings and helpers for every library, program and test.

set(ZEMT_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

if(ZEMT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(ZEMT_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(ZEMT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(GTest QUIET)

# zemt_keys(TARGET VARIANT): the key-handling variant of the core an
# executable carries: "checker" (every tool but the converter, and all tests
# unless told otherwise) or "full" (the converter). The variant libraries
# bring the core with them.
function(zemt_keys target variant)
  if(TARGET zemt_keys_${variant})
    target_link_libraries(${target} PRIVATE zemt_keys_${variant})
  endif()
endfunction()

# zemt_library(NAME DIRS d... [LIBS l...]): a static library of every .c/.cpp
# below the given directories (relative to the project root).
function(zemt_library name)
  cmake_parse_arguments(Z "" "" "DIRS;LIBS;EXCLUDE" ${ARGN})
  set(srcs)
  foreach(d IN LISTS Z_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${d}/*.cpp ${PROJECT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  foreach(x IN LISTS Z_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${x}")
  endforeach()
  if(NOT srcs)
    # Nothing written yet: an interface library keeps dependants linking.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Z_LIBS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZEMT_WARNINGS})
  target_link_libraries(${name} PUBLIC ${Z_LIBS} Threads::Threads)
endfunction()

# zemt_gtest(NAME LABEL l SOURCES s... [LIBS l...] [TIMEOUT sec] [KEYS v]):
# one GoogleTest binary registered as one CTest test carrying a subsystem
# label; KEYS names the key-handling variant (checker unless given).
function(zemt_gtest name)
  cmake_parse_arguments(Z "" "LABEL;TIMEOUT;KEYS" "SOURCES;LIBS" ${ARGN})
  if(NOT Z_KEYS)
    set(Z_KEYS checker)
  endif()
  if(NOT Z_TIMEOUT)
    set(Z_TIMEOUT 300)
  endif()
  add_executable(${name} ${Z_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZEMT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${Z_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  zemt_keys(${name} ${Z_KEYS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${Z_LABEL}" TIMEOUT ${Z_TIMEOUT})
endfunction()

# zemt_fuzz(NAME LABEL l SOURCES s... [LIBS l...] [SEEDS dir] [KEYS v]): a fuzz
# target defining LLVMFuzzerTestOneInput (key variant: checker unless given). Under ZEMT_FUZZ it is a libFuzzer binary
# in <build>/fuzz; otherwise it links our replay driver and runs as a test
# over its seeds and a batch of random and mutated inputs.
function(zemt_fuzz name)
  cmake_parse_arguments(Z "" "LABEL;SEEDS;TIMEOUT;KEYS" "SOURCES;LIBS" ${ARGN})
  if(NOT Z_TIMEOUT)
    set(Z_TIMEOUT 300)
  endif()
  if(NOT Z_KEYS)
    set(Z_KEYS checker)
  endif()
  add_executable(${name} ${Z_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZEMT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${Z_LIBS} Threads::Threads)
  zemt_keys(${name} ${Z_KEYS})
  if(ZEMT_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    target_link_libraries(${name} PRIVATE zemt_fuzz_driver)
    set(args)
    if(Z_SEEDS)
      set(args ${Z_SEEDS})
    endif()
    add_test(NAME ${name} COMMAND ${name} ${args})
    set_tests_properties(${name} PROPERTIES LABELS "${Z_LABEL}" TIMEOUT ${Z_TIMEOUT})
  endif()
endfunction()

# zemt_bench(NAME SOURCES s... [LIBS l...]): a Google Benchmark binary, built
# only with ZEMT_BENCH and never registered as a test.
function(zemt_bench name)
  cmake_parse_arguments(Z "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${Z_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${Z_LIBS} benchmark::benchmark Threads::Threads)
  zemt_keys(${name} checker)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# zemt_test_dir(LABEL l LIBS l...): the tests of one subsystem directory.
#   test_*.cpp  each a GoogleTest binary and a CTest test named after the file
#   fuzz_*.cpp  each a fuzz target; seeds in seeds/<name without fuzz_>/ if present
#   lib/*.cpp   helpers compiled once and linked into all of the above
#   *.cmake     extra rules (tools, fixtures, timeouts), each owned by one area
function(zemt_test_dir)
  cmake_parse_arguments(Z "" "LABEL" "LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(libs ${Z_LIBS})
  file(GLOB helper_srcs CONFIGURE_DEPENDS ${dir}/lib/*.cpp ${dir}/lib/*.c)
  if(helper_srcs)
    add_library(zemt_test_${Z_LABEL} STATIC ${helper_srcs})
    target_include_directories(zemt_test_${Z_LABEL} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(zemt_test_${Z_LABEL} PUBLIC ${Z_LIBS} Threads::Threads)
    if(TARGET GTest::gtest)
      target_link_libraries(zemt_test_${Z_LABEL} PUBLIC GTest::gtest)
    endif()
    list(APPEND libs zemt_test_${Z_LABEL})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    zemt_gtest(${Z_LABEL}_${n} LABEL ${Z_LABEL} SOURCES ${t} LIBS ${libs})
  endforeach()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz_*.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(n ${f} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" short ${n})
    set(seeds)
    if(EXISTS ${dir}/seeds/${short})
      set(seeds SEEDS ${dir}/seeds/${short})
    endif()
    zemt_fuzz(${Z_LABEL}_${n} LABEL ${Z_LABEL} SOURCES ${f} LIBS ${libs} ${seeds})
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS ${dir}/*.cmake)
  list(SORT extras)
  foreach(e IN LISTS extras)
    include(${e})
  endforeach()
endfunction()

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

# zemt_gtest(NAME LABEL l SOURCES s... [LIBS l...] [TIMEOUT sec]): one
# GoogleTest binary registered as one CTest test carrying a subsystem label.
function(zemt_gtest name)
  cmake_parse_arguments(Z "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT Z_TIMEOUT)
    set(Z_TIMEOUT 300)
  endif()
  add_executable(${name} ${Z_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZEMT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${Z_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${Z_LABEL}" TIMEOUT ${Z_TIMEOUT})
endfunction()

# zemt_fuzz(NAME LABEL l SOURCES s... [LIBS l...] [SEEDS dir]): a fuzz target
# defining LLVMFuzzerTestOneInput. Under ZEMT_FUZZ it is a libFuzzer binary
# in <build>/fuzz; otherwise it links our replay driver and runs as a test
# over its seeds and a batch of random and mutated inputs.
function(zemt_fuzz name)
  cmake_parse_arguments(Z "" "LABEL;SEEDS;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT Z_TIMEOUT)
    set(Z_TIMEOUT 300)
  endif()
  add_executable(${name} ${Z_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZEMT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${Z_LIBS} Threads::Threads)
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
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

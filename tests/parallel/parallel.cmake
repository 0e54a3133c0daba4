# pbzfilter: a test-only command over PCompressFilter, never installed.
add_executable(pbzfilter ${CMAKE_CURRENT_SOURCE_DIR}/pbzfilter.cpp)
target_include_directories(pbzfilter PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(pbzfilter PRIVATE ${ZEMT_WARNINGS})
target_link_libraries(pbzfilter PRIVATE zemt_parallel)

# liblz4 is an outside decoder and encoder for the lz4 block tests.
find_library(ZEMT_LZ4_LIBRARY lz4 REQUIRED)

file(GLOB parallel_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
foreach(t IN LISTS parallel_tests)
  get_filename_component(n ${t} NAME_WE)
  target_compile_definitions(parallel_${n} PRIVATE
    PBZFILTER_PATH="$<TARGET_FILE:pbzfilter>")
  target_link_libraries(parallel_${n} PRIVATE ${ZEMT_LZ4_LIBRARY})
  add_dependencies(parallel_${n} pbzfilter)
  # Threaded tests: a hang must fail, not stall the suite.
  set_tests_properties(parallel_${n} PROPERTIES TIMEOUT 240)
endforeach()

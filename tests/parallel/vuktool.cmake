# vuktool: a test-only command over the archive reader and writers, never
# installed; archive tests run it, and the archive fixtures script beside it.
add_executable(vuktool ${CMAKE_CURRENT_SOURCE_DIR}/vuktool.cpp)
target_include_directories(vuktool PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(vuktool PRIVATE ${ZEMT_WARNINGS})
target_link_libraries(vuktool PRIVATE zemt_parallel)

file(GLOB archive_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_archive_*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_vuk_*.cpp)
foreach(t IN LISTS archive_tests)
  get_filename_component(n ${t} NAME_WE)
  target_compile_definitions(parallel_${n} PRIVATE
    VUKTOOL_PATH="$<TARGET_FILE:vuktool>"
    MKARCHIVE_PATH="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/mkarchive.py"
    BOMREAD_PATH="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/bomread.py"
    MAPREAD_PATH="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/mapread.py"
    PYTHON3_PATH="/usr/bin/python3")
  add_dependencies(parallel_${n} vuktool)
endforeach()
# The view's fuzz target: the payload its seed maps name.
if(TARGET parallel_fuzz_mount_map)
  target_compile_definitions(parallel_fuzz_mount_map PRIVATE
    MAP_FUZZ_PAYLOAD="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/map_fuzz_payload.pbz")
endif()

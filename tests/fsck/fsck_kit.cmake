# The kit's command-line front end: fsck_fixture NAME OUT.img.
add_executable(fsck_fixture ${CMAKE_CURRENT_SOURCE_DIR}/kit/fsck_fixture.cpp)
target_link_libraries(fsck_fixture PRIVATE zemt_test_fsck)
if(TARGET fsck_test_reader)
  add_dependencies(fsck_test_reader fsck_fixture)
  target_compile_definitions(fsck_test_reader PRIVATE FSCK_FIXTURE_BIN="$<TARGET_FILE:fsck_fixture>")
endif()

# The kit's command-line front ends: hfs_fixture and hfsdump.
add_executable(hfs_fixture ${CMAKE_CURRENT_SOURCE_DIR}/kit/hfs_fixture.cpp)
target_link_libraries(hfs_fixture PRIVATE zemt_test_hfs)
add_executable(hfsdump ${CMAKE_CURRENT_SOURCE_DIR}/kit/hfsdump.cpp)
target_link_libraries(hfsdump PRIVATE zemt_test_hfs)
if(TARGET hfs_test_hfs_uml)
  target_compile_definitions(hfs_test_hfs_uml PRIVATE HFS_UML_DIR="${CMAKE_CURRENT_SOURCE_DIR}/uml")
endif()
if(TARGET hfs_test_hfs2zemt)
  target_compile_definitions(hfs_test_hfs2zemt PRIVATE HFS2ZEMT_BIN="$<TARGET_FILE:hfs2zemt>"
    FSCK_ZEMT_BIN="$<TARGET_FILE:fsck_zemt>" NXTOOL_BIN="$<TARGET_FILE:nxtool>")
  add_dependencies(hfs_test_hfs2zemt hfs2zemt fsck_zemt nxtool)
  set_tests_properties(hfs_test_hfs2zemt PROPERTIES TIMEOUT 600)
endif()
if(TARGET hfs_test_hfs_uml AND TARGET hfs2zemt)
  target_compile_definitions(hfs_test_hfs_uml PRIVATE HFS2ZEMT_BIN="$<TARGET_FILE:hfs2zemt>"
    FSCK_ZEMT_BIN="$<TARGET_FILE:fsck_zemt>" NXTOOL_BIN="$<TARGET_FILE:nxtool>")
  add_dependencies(hfs_test_hfs_uml hfs2zemt fsck_zemt nxtool)
endif()

# The mounter's tests check that the tools start the mount program this
# build made.
target_compile_definitions(tools_test_mounter PRIVATE ZEMT_TEST_MOUNT_PROGRAM="${ZEMT_MOUNT_PROGRAM}")
target_link_libraries(tools_test_mount_zemt PRIVATE zemt_mount_zemt)
target_link_libraries(tools_test_invert_dev PRIVATE zemt_invert_dev)
target_link_libraries(tools_test_invert_free PRIVATE zemt_invert_dev)

# The programs through the stand-in mounter, as root on loop devices too.
add_test(NAME tools_mount_standin
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/mount/mount_standin.sh $<TARGET_FILE:mount_zemt> $<TARGET_FILE:nxtool>
          $<TARGET_FILE:newfs_zemt> ${CMAKE_CURRENT_BINARY_DIR}/mount-standin)
set_tests_properties(tools_mount_standin PROPERTIES LABELS tools TIMEOUT 120 PASS_REGULAR_EXPRESSION "^ok\n$|\nok\n$")
add_test(NAME tools_mount_loop
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/mount/mount_loop.sh $<TARGET_FILE:mount_zemt> $<TARGET_FILE:nxtool>
          ${CMAKE_CURRENT_BINARY_DIR}/mount-loop)
set_tests_properties(tools_mount_loop PROPERTIES LABELS tools TIMEOUT 120 SKIP_RETURN_CODE 77)

target_compile_definitions(tools_test_zemt_invert_usage PRIVATE ZEMT_TEST_INVERT_PROGRAM="$<TARGET_FILE:zemt_invert>")
add_dependencies(tools_test_zemt_invert_usage zemt_invert)

# zemt_invert's fixtures, its steps in process and the program.
add_library(zemt_test_invert_kit STATIC ${CMAKE_CURRENT_LIST_DIR}/invert/kit.cpp)
target_include_directories(zemt_test_invert_kit PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(zemt_test_invert_kit PRIVATE ${ZEMT_WARNINGS})
target_link_libraries(zemt_test_invert_kit PUBLIC zemt_core zemt_testsupport)
target_link_libraries(tools_test_zemt_invert PRIVATE zemt_test_invert_kit zemt_invert_lib)
target_link_libraries(tools_test_zemt_invert_prog PRIVATE zemt_test_invert_kit)
target_compile_definitions(tools_test_zemt_invert_prog PRIVATE
  ZEMT_TEST_INVERT_PROGRAM="$<TARGET_FILE:zemt_invert>" ZEMT_TEST_FSCK_PROGRAM="$<TARGET_FILE:fsck_zemt>")
add_dependencies(tools_test_zemt_invert_prog zemt_invert fsck_zemt)
set_tests_properties(tools_test_zemt_invert_prog PROPERTIES TIMEOUT 900)
add_test(NAME tools_invert_done
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/mount/invert_done.sh $<TARGET_FILE:zemt_invert> $<TARGET_FILE:nxtool>
          $<TARGET_FILE:newfs_zemt> $<TARGET_FILE:fsck_zemt> ${CMAKE_CURRENT_BINARY_DIR}/invert-done)
set_tests_properties(tools_invert_done PROPERTIES LABELS tools TIMEOUT 300)

# The mounter's tests check that the tools start the mount program this
# build made.
target_compile_definitions(tools_test_mounter PRIVATE ZEMT_TEST_MOUNT_PROGRAM="${ZEMT_MOUNT_PROGRAM}")
target_link_libraries(tools_test_mount_zemt PRIVATE zemt_mount_zemt)
target_link_libraries(tools_test_invert_dev PRIVATE zemt_invert_dev)
target_link_libraries(tools_test_invert_free PRIVATE zemt_invert_dev)

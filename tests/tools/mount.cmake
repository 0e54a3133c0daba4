# The mounter's tests check that the tools start the mount program this
# build made.
target_compile_definitions(tools_test_mounter PRIVATE ZEMT_TEST_MOUNT_PROGRAM="${ZEMT_MOUNT_PROGRAM}")

# devprobe: the device layer's view of a device or image (used by make demo).
add_executable(devprobe ${CMAKE_CURRENT_LIST_DIR}/devprobe/devprobe.cpp)
target_link_libraries(devprobe PRIVATE zemt_core)
zemt_keys(devprobe checker)
target_compile_options(devprobe PRIVATE ${ZEMT_WARNINGS})

# On a fresh 1 GiB sparse image: the round trip works and the layout has room
# for two volumes whatever the file system's block size.
add_test(NAME tools_devprobe_image
  COMMAND sh -c "img=\"$1\"; rm -f \"$img\" && truncate -s 1G \"$img\" && \"$0\" \"$img\"; s=$?; rm -f \"$img\"; exit $s"
          $<TARGET_FILE:devprobe> ${CMAKE_CURRENT_BINARY_DIR}/devprobe-test.img)
set_tests_properties(tools_devprobe_image PROPERTIES LABELS tools TIMEOUT 60
  PASS_REGULAR_EXPRESSION "round trip: block [0-9]+ write 0 read 0 barrier 0: ok.*layout: volumes 2,")

# zemt_metadump: the writer and run in-process, and the program end to end
# on a loop device (as root; skipped otherwise).
target_link_libraries(tools_test_metadump PRIVATE zemt_metadump_lib)
add_test(NAME tools_metadump_loop
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/metadump/metadump_loop.sh $<TARGET_FILE:zemt_metadump> $<TARGET_FILE:nxtool>
          ${CMAKE_CURRENT_LIST_DIR}/bundle_flatten.py $<TARGET_FILE:fsck_zemt> ${CMAKE_CURRENT_BINARY_DIR}/metadump-loop)
set_tests_properties(tools_metadump_loop PROPERTIES LABELS tools TIMEOUT 300 SKIP_RETURN_CODE 77)
target_link_libraries(tools_fuzz_metadump_bitmap PRIVATE zemt_metadump_lib)

# The model driver checks the image it leaves with the checker program.
target_compile_definitions(tools_test_sim_model PRIVATE FSCK_ZEMT_BIN="$<TARGET_FILE:fsck_zemt>")
add_dependencies(tools_test_sim_model fsck_zemt)

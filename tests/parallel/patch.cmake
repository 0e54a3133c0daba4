# Patch tests: the version-4 rewriting script and the bsdiff tools.
target_compile_definitions(zemt_test_parallel PRIVATE
  V4PATCH_PATH="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/v4patch.py")

# The B-tree model runs grow with ZEMT_TEST_SCALE (seconds at 1); large
# scales need more than the default time.
if(TARGET core_test_btree_model)
  set_tests_properties(core_test_btree_model PROPERTIES TIMEOUT 7200)
endif()

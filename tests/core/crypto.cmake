# The crypto tests once more, linked with the converter's key handling.
if(TARGET zemt_keys_full)
  zemt_gtest(core_test_zemt_crypto_full LABEL core SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_zemt_crypto.cpp
             LIBS zemt_core zemt_testsupport KEYS full)
  target_compile_definitions(core_test_zemt_crypto_full PRIVATE ZEMT_TEST_KEYS_FULL=1)
endif()

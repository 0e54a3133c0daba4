# Volume creation once more, linked with the converter's key handling, which
# can make encrypted and effaceable volumes.
if(TARGET zemt_keys_full)
  zemt_gtest(core_test_volume_lifecycle_encrypted_full LABEL core
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_volume_lifecycle_encrypted.cpp
             LIBS zemt_core zemt_testsupport KEYS full)
  target_compile_definitions(core_test_volume_lifecycle_encrypted_full PRIVATE ZEMT_TEST_KEYS_FULL=1)
endif()

# A block-out of an encrypted volume, which only the converter's key
# handling can make.
if(TARGET zemt_keys_full)
  zemt_gtest(core_blockout_encrypted_full LABEL core
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/blockout_encrypted.cpp
             LIBS zemt_core zemt_testsupport KEYS full)
endif()

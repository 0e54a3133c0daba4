# The whole-conversion fuzz target: the converter's key handling, as the
# program links it, so protected volumes convert as they would.
set(hfs_convert_seeds)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/hfs_convert)
  set(hfs_convert_seeds SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/hfs_convert)
endif()
zemt_fuzz(hfs_fuzz_hfs_convert LABEL hfs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/convert/fuzz_hfs_convert.cpp
          LIBS zemt_test_hfs ${hfs_convert_seeds} KEYS full TIMEOUT 600)

# Record and name-hash tools and the Python oracles that check them.
set(zemt_records_dir ${CMAKE_CURRENT_LIST_DIR}/records)

add_executable(nxtool ${zemt_records_dir}/nxtool.cpp ${zemt_records_dir}/nxtool_manifest.cpp
  ${zemt_records_dir}/nxtool_space.cpp ${zemt_records_dir}/nxtool_volume.cpp
  ${zemt_records_dir}/nxtool_clone.cpp ${zemt_records_dir}/nxtool_data.cpp ${zemt_records_dir}/nxtool_snap.cpp)
find_package(OpenSSL REQUIRED)
# zemt_testsupport: get --snap reads through the snapshot reader there.
target_link_libraries(nxtool PRIVATE zemt_core zemt_testsupport OpenSSL::Crypto)
zemt_keys(nxtool checker)
target_compile_options(nxtool PRIVATE ${ZEMT_WARNINGS})

add_executable(unicode_dump ${zemt_records_dir}/unicode_dump.cpp)
target_link_libraries(unicode_dump PRIVATE zemt_core)
zemt_keys(unicode_dump checker)
target_compile_options(unicode_dump PRIVATE ${ZEMT_WARNINGS})

# Debian's interpreter: another python3 earlier on PATH may lack crcmod.
find_program(ZEMT_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZEMT_DEBIAN_PYTHON3)
  message(FATAL_ERROR "/usr/bin/python3 is missing: install the Debian packages python3 and python3-crcmod")
endif()

add_test(NAME core_namehash_unicode_oracle
  COMMAND ${ZEMT_DEBIAN_PYTHON3} ${zemt_records_dir}/unicode_oracle.py
          $<TARGET_FILE:unicode_dump> ${ZEMT_UNICODE_DIR}/DerivedAge.txt)
set_tests_properties(core_namehash_unicode_oracle PROPERTIES LABELS core TIMEOUT 300)

add_test(NAME core_namehash_nxtool
  COMMAND ${CMAKE_COMMAND} -DNXTOOL=$<TARGET_FILE:nxtool> -P ${zemt_records_dir}/nxtool_check.cmake)
set_tests_properties(core_namehash_nxtool PROPERTIES LABELS core TIMEOUT 60)

add_executable(fsrec_dump ${zemt_records_dir}/fsrec_dump.cpp)
target_link_libraries(fsrec_dump PRIVATE zemt_core zemt_testsupport)
zemt_keys(fsrec_dump checker)
target_compile_options(fsrec_dump PRIVATE ${ZEMT_WARNINGS})

add_test(NAME core_fs_rec_python_decoder
  COMMAND ${ZEMT_DEBIAN_PYTHON3} ${zemt_records_dir}/fsrec_check.py
          $<TARGET_FILE:fsrec_dump> ${ZEMT_UNICODE_DIR}/DerivedAge.txt)
set_tests_properties(core_fs_rec_python_decoder PROPERTIES LABELS core TIMEOUT 300)

add_test(NAME core_nxtool_container
  COMMAND ${CMAKE_COMMAND} -DNXTOOL=$<TARGET_FILE:nxtool> -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}
          -P ${zemt_records_dir}/nxtool_container_check.cmake)
set_tests_properties(core_nxtool_container PROPERTIES LABELS core TIMEOUT 120)

add_test(NAME core_nxtool_space
  COMMAND ${CMAKE_COMMAND} -DNXTOOL=$<TARGET_FILE:nxtool> -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}
          -P ${zemt_records_dir}/nxtool_space_check.cmake)
set_tests_properties(core_nxtool_space PROPERTIES LABELS core TIMEOUT 120)

add_test(NAME core_nxtool_volume
  COMMAND ${CMAKE_COMMAND} -DNXTOOL=$<TARGET_FILE:nxtool> -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}
          -P ${zemt_records_dir}/nxtool_volume_check.cmake)
set_tests_properties(core_nxtool_volume PROPERTIES LABELS core TIMEOUT 120)

add_test(NAME core_nxtool_clone
  COMMAND ${CMAKE_COMMAND} -DNXTOOL=$<TARGET_FILE:nxtool> -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}
          -P ${zemt_records_dir}/nxtool_clone_check.cmake)
set_tests_properties(core_nxtool_clone PROPERTIES LABELS core TIMEOUT 120)

add_test(NAME core_nxtool_data
  COMMAND ${CMAKE_COMMAND} -DNXTOOL=$<TARGET_FILE:nxtool> -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}
          -P ${zemt_records_dir}/nxtool_data_check.cmake)
set_tests_properties(core_nxtool_data PROPERTIES LABELS core TIMEOUT 120)

add_test(NAME core_nxtool_snap
  COMMAND ${CMAKE_COMMAND} -DNXTOOL=$<TARGET_FILE:nxtool> -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}
          -P ${zemt_records_dir}/nxtool_snap_check.cmake)
set_tests_properties(core_nxtool_snap PROPERTIES LABELS core TIMEOUT 120)

# Containers as the formatter makes them check clean, without warnings.
if(TARGET fsck_zemt AND TARGET newfs_zemt)
  add_test(NAME fsck_newfs_images
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/newfs/check_newfs.sh $<TARGET_FILE:newfs_zemt>
                   $<TARGET_FILE:fsck_zemt>)
  set_tests_properties(fsck_newfs_images PROPERTIES LABELS fsck TIMEOUT 120)
endif()

# One test per damage row and mode: the program on a kit image, its output,
# status and what a repair leaves behind (tests/fsck/rows/check_row.py).
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND AND TARGET fsck_zemt AND TARGET fsck_fixture)
  set(fsck_rows
    clean clean-8k clean-mtree clean-volume
    b0-random b0-block-size b0-cksum b0-cksum-desc b0-incompat b0-fs-oid b0-rocompat-level
    cp-newest-cksum cp-all-cksum cp-newest-map-count
    reaper-tail reaper-flags reaper-map-type
    sm-bpc sm-cksum sm-array
    omap-snap-count omap-key-order omap-ov-size omap-key-count omap-level omap-self-child omap-unbalanced
    omap-random-root
    reap-list-loop
    records-volume filled-volume filled-volume-nosnap
    vsb-index vsb-name vsb-rocompat vsb-case vsb-files vsb-next-id
    ino-flags xf-short pext-zero snap-name snap-short snap-self drec-nul)
  foreach(row IN LISTS fsck_rows)
    foreach(mode n y q Z)
      add_test(NAME fsck_row_${row}_${mode}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/rows/check_row.py
                       $<TARGET_FILE:fsck_fixture> $<TARGET_FILE:fsck_zemt> ${row} ${mode})
      set_tests_properties(fsck_row_${row}_${mode} PROPERTIES LABELS fsck TIMEOUT 60)
    endforeach()
  endforeach()
endif()

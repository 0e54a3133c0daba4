# The case-insensitive order table of HFS Plus names is generated at build
# time from the Unicode character database (Debian's unicode-data); nothing
# generated is kept in the tree. The generator is .cc so the library's glob
# leaves it out.
set(ZEMT_UNICODE_DIR /usr/share/unicode CACHE PATH "Directory holding UnicodeData.txt, CaseFolding.txt, DerivedAge.txt")
set(hfs_fold_inputs ${ZEMT_UNICODE_DIR}/UnicodeData.txt ${ZEMT_UNICODE_DIR}/DerivedAge.txt)
foreach(f IN LISTS hfs_fold_inputs)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "${f} is missing: install the Debian package unicode-data")
  endif()
endforeach()

add_executable(gen_hfs_fold ${CMAKE_CURRENT_LIST_DIR}/gen/gen_hfs_fold.cc)
target_include_directories(gen_hfs_fold PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(gen_hfs_fold PRIVATE ${ZEMT_WARNINGS})

set(hfs_fold_table ${CMAKE_CURRENT_BINARY_DIR}/hfs_fold_table.cpp)
add_custom_command(
  OUTPUT ${hfs_fold_table}
  COMMAND gen_hfs_fold ${ZEMT_UNICODE_DIR} ${hfs_fold_table}.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${hfs_fold_table}.tmp ${hfs_fold_table}
  DEPENDS gen_hfs_fold ${hfs_fold_inputs}
  COMMENT "Generating the HFS Plus case-insensitive name order table"
  VERBATIM)
target_sources(zemt_hfs PRIVATE ${hfs_fold_table})

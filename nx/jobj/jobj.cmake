# The name-normalisation table is generated at build time from the Unicode
# character database of the Debian package unicode-data; nothing generated is
# kept in the tree. (The generator's source is .cc so that the core's source
# glob leaves it out of the library.)
set(ZEMT_UNICODE_DIR /usr/share/unicode CACHE PATH "Directory holding UnicodeData.txt, CaseFolding.txt, DerivedAge.txt")
set(zemt_unicode_inputs)
foreach(f UnicodeData.txt CaseFolding.txt DerivedAge.txt)
  if(NOT EXISTS ${ZEMT_UNICODE_DIR}/${f})
    message(FATAL_ERROR "${ZEMT_UNICODE_DIR}/${f} is missing: install the Debian package unicode-data")
  endif()
  list(APPEND zemt_unicode_inputs ${ZEMT_UNICODE_DIR}/${f})
endforeach()

add_executable(gen_unicode_table ${CMAKE_CURRENT_LIST_DIR}/gen/gen_unicode_table.cc)
target_include_directories(gen_unicode_table PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(gen_unicode_table PRIVATE ${ZEMT_WARNINGS})

set(zemt_unicode_table ${CMAKE_CURRENT_BINARY_DIR}/unicode_table.cpp)
add_custom_command(
  OUTPUT ${zemt_unicode_table}
  COMMAND gen_unicode_table ${ZEMT_UNICODE_DIR} ${zemt_unicode_table}.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${zemt_unicode_table}.tmp ${zemt_unicode_table}
  DEPENDS gen_unicode_table ${zemt_unicode_inputs}
  COMMENT "Generating the Unicode 9.0 case-fold and decomposition table"
  VERBATIM)
target_sources(zemt_core PRIVATE ${zemt_unicode_table})

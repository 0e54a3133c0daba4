# Patch tests: the version-4 rewriting script and the bsdiff tools.
target_compile_definitions(zemt_test_parallel PRIVATE
  V4PATCH_PATH="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/v4patch.py"
  BX50_PATH="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/bx50.py")
if(TARGET parallel_test_package_patch)
  target_compile_definitions(parallel_test_package_patch PRIVATE
    PKGPATCH_PATH="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/pkgpatch.py")
endif()
if(TARGET parallel_test_cache_patch)
  target_compile_definitions(parallel_test_cache_patch PRIVATE
    QLDIFF_PATH="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/qldiff.py")
endif()

# patchtool: a test-only command over the file patcher and the driver.
add_executable(patchtool ${CMAKE_CURRENT_SOURCE_DIR}/patchtool.cpp)
target_include_directories(patchtool PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(patchtool PRIVATE ${ZEMT_WARNINGS})
target_link_libraries(patchtool PRIVATE zemt_parallel)
foreach(t parallel_test_bx_patch_file parallel_test_patch_driver)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE PATCHTOOL_PATH="$<TARGET_FILE:patchtool>")
    add_dependencies(${t} patchtool)
  endif()
endforeach()
if(TARGET parallel_fuzz_package_patch)
  target_compile_definitions(parallel_fuzz_package_patch PRIVATE
    SEED_INPUT="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/pkg_fuzz_input.pbz")
endif()

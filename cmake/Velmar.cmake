# velmar_add_module(NAME SOURCES src... [LIBRARIES lib...])
# Builds an extension module NAME.so into the build's modules/ folder.  Only
# the entry points the host looks for are exported; everything else, static
# libraries included, stays private to the module.
function(velmar_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${VELMAR_MODULE_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE velmar_host ${ARG_LIBRARIES})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endfunction()

# velmar_add_test(NAME SOURCES src... [LIBRARIES lib...])
# A GoogleTest executable whose cases CTest lists one by one.  Tests know the
# module folder and the shared fixtures folder (which may be absent).
function(velmar_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velmar_host GTest::gtest GTest::gmock GTest::gtest_main
                        ${ARG_LIBRARIES})
  target_compile_definitions(${name} PRIVATE
    VELMAR_MODULE_DIR="${VELMAR_MODULE_DIR}"
    VELMAR_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, so
# each area (a module's tests, benchmarks or demo step) keeps a folder.
# velmar_add_area_folders([EXCEPT folder...]) leaves out folders added elsewhere.
function(velmar_add_area_folders)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  file(GLOB areas LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *)
  foreach(area ${areas})
    if(area IN_LIST ARG_EXCEPT)
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endfunction()

# ILP64 OpenBLAS (64-bit integers), linked statically into every module that
# uses BLAS or LAPACK.  Its routines then bind inside the module at link time
# and stay private to it: a host process that already loaded another BLAS
# or LAPACK under the same routine names cannot capture the calls.  (The
# shared libopenblas64 calls even its own routines through interposable
# PLT entries, so resolving entry points from it is not enough.)  Each
# module also gets its own thread-count setting.
find_library(VELMAR_OPENBLAS64_ARCHIVE libopenblas64.a
             PATHS /usr/lib/x86_64-linux-gnu/openblas64-pthread NO_DEFAULT_PATH REQUIRED)
add_library(velmar_openblas64 INTERFACE)
target_link_libraries(velmar_openblas64 INTERFACE
  ${VELMAR_OPENBLAS64_ARCHIVE} gfortran Threads::Threads m)

# Build conventions shared by every folder.
#
# kestrovan_folder(NAME <lib> [DEPS <targets...>] [TEST_DEPS <targets...>] [SOURCES_EXCLUDE <regex>]
#                  [UNITY_SKIP <file names...>] [BROWSER_SUITES <test suites...>]
#                  [OPTIMIZED <file names...>] [TESTING_NAME <lib>] [TESTING_DEPS <targets...>])
#   One static library from the folder's *.cpp files (without *_test.cpp, *_fuzz.cpp, *_main.cpp),
#   one GoogleTest program from *_test.cpp registered with CTest when KESTROVAN_TESTS is on, and one
#   libFuzzer program per *_fuzz.cpp when KESTROVAN_FUZZ is on.
#   With KESTROVAN_UNITY on, the library and the test program are unity builds: their files are
#   compiled KESTROVAN_UNITY_BATCH at a time as one translation unit, so the headers they share are
#   parsed once per batch. A file that cannot share a translation unit with its neighbours (a name
#   that clashes with another file's, a macro it leaves defined) is named in UNITY_SKIP and compiled
#   alone. Files with compile options of their own are always compiled alone.
#   The tests of BROWSER_SUITES drive headless Chromium, one at a time on the machine: CTest runs
#   them under the resource lock "chromium", so that while one runs the other slots take other
#   tests rather than wait for the browser's turn.
#   Sanitized builds compile the library without optimisation, as they do test code, except the
#   files named in OPTIMIZED: those whose loops run over every pixel or sample keep -O1 there, so
#   the tests that stream pictures keep their pace.
#   The folder's test support sits in its testing/ subfolder: with KESTROVAN_TESTS on, one library
#   of it (<lib>_testing, or TESTING_NAME) on the folder's library and TESTING_DEPS, which the
#   folder's test program links. A product file of the folder that includes a testing/ header fails
#   the configure.
#   With KESTROVAN_PCH on, clang builds compile every target with the headers of cmake/precompiled/
#   precompiled (kestrovan_precompiled).

include(GoogleTest)

set(KESTROVAN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(KESTROVAN_WERROR)
  list(APPEND KESTROVAN_WARNINGS -Werror)
endif()

if(KESTROVAN_SANITIZE AND KESTROVAN_SANITIZE_THREAD)
  message(FATAL_ERROR "KESTROVAN_SANITIZE and KESTROVAN_SANITIZE_THREAD need builds of their own")
endif()
if(KESTROVAN_SANITIZE)
  set(kestrovan_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot compile coroutines with the function-pointer check.
    list(APPEND kestrovan_san -fno-sanitize=function)
  endif()
  add_compile_options(${kestrovan_san})
  # The programs are not position independent: a sanitized test program carries millions of
  # relocations that the loader would apply at each start, and CTest starts one per test (the
  # session tests: 0.12 s of processor time a start against 0.08 s; a fuzz target links in 2.4 s
  # against 3.1 s).
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()
if(KESTROVAN_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The fuzzers' coverage instruments the fuzz targets and the library files they test only
# (kestrovan_find_fuzzed_sources); test code has no use for it.
set(KESTROVAN_FUZZ_ON OFF)
if(KESTROVAN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KESTROVAN_FUZZ_ON ON)
endif()

# kestrovan_find_fuzzed_sources(): sets KESTROVAN_FUZZED_SOURCES to the files the fuzz targets
# test: for every project header a fuzz target reaches through its includes and theirs (headers
# only), the file of the same name and folder (a/b.h, a/b.cpp). Only they get the fuzzers' coverage;
# the rest of the libraries (the coroutines of the session, the hub link, the simulated machine)
# have no use for it, and it costs a quarter of their compile time. A header edited to include
# another is seen at the next configure; until then the fuzzers only see less of the code.
function(kestrovan_find_fuzzed_sources)
  set(found "")
  if(KESTROVAN_FUZZ_ON)
    file(GLOB_RECURSE fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*_fuzz.cpp)
    set(pending ${fuzz_sources})
    set(seen "")
    while(pending)
      list(POP_FRONT pending file)
      file(STRINGS ${file} includes REGEX "^#include \"")
      foreach(line IN LISTS includes)
        if(NOT line MATCHES "^#include \"([^\"]+)\\.h\"")
          continue()
        endif()
        set(header ${CMAKE_SOURCE_DIR}/src/${CMAKE_MATCH_1}.h)
        if(header IN_LIST seen OR NOT EXISTS ${header})
          continue()
        endif()
        list(APPEND seen ${header})
        list(APPEND pending ${header})
        if(EXISTS ${CMAKE_SOURCE_DIR}/src/${CMAKE_MATCH_1}.cpp)
          list(APPEND found ${CMAKE_SOURCE_DIR}/src/${CMAKE_MATCH_1}.cpp)
        endif()
      endforeach()
    endwhile()
  endif()
  set(KESTROVAN_FUZZED_SOURCES ${found} PARENT_SCOPE)
endfunction()
kestrovan_find_fuzzed_sources()

# kestrovan_test_code(<target>): the target is test code (a test program, a test double, a
# benchmark). Sanitized builds compile it without optimisation: clang takes a third of the time
# it takes at -O1 on these files (Asio's coroutines, Beast, the variants' visit tables).
set(KESTROVAN_TEST_CODE_O0 OFF)
if((KESTROVAN_SANITIZE OR KESTROVAN_SANITIZE_THREAD) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KESTROVAN_TEST_CODE_O0 ON)
endif()
function(kestrovan_test_code target)
  if(KESTROVAN_TEST_CODE_O0)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# kestrovan_precompiled(<target> COMMON|TEST [COVERAGE] [OPTIMIZED])
#   The target's C++ files are compiled with the standard and third-party headers of
#   cmake/precompiled/ precompiled: common.h, or test.h (common.h with GoogleTest and GoogleMock) for
#   test code. COVERAGE: the target has the fuzzers' coverage. OPTIMIZED: the target keeps the
#   build's optimisation where test code has none (see kestrovan_test_code).
#   A precompiled header serves only files compiled with its optimisation level, sanitizers and
#   coverage, so each combination the build uses (a flavour) gets one, built by a small object
#   library of its own, and every target of that flavour reuses it. The defines of fmt's and
#   Boost's targets are given to it, as every file of the project has them.
option(KESTROVAN_PCH "Precompile the headers most files include" ON)
function(kestrovan_precompiled target headers)
  cmake_parse_arguments(P "COVERAGE;OPTIMIZED" "" "" ${ARGN})
  if(NOT KESTROVAN_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  string(TOLOWER ${headers} flavour)
  set(header ${CMAKE_SOURCE_DIR}/cmake/precompiled/${flavour}.h)
  set(options "")
  if(P_COVERAGE AND KESTROVAN_FUZZ_ON)
    string(APPEND flavour _coverage)
    set(options -fsanitize=fuzzer-no-link)
  endif()
  if(NOT P_OPTIMIZED AND KESTROVAN_TEST_CODE_O0)
    string(APPEND flavour _o0)
  endif()
  set(anchor kestrovan_precompiled_${flavour})
  if(NOT TARGET ${anchor})
    set(source ${CMAKE_BINARY_DIR}/precompiled/${flavour}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the precompiled headers of one flavour.\n")
    add_library(${anchor} OBJECT ${source})
    target_link_libraries(${anchor} PRIVATE fmt::fmt Boost::headers)
    if(headers STREQUAL "TEST")
      target_link_libraries(${anchor} PRIVATE GTest::gmock)
    endif()
    target_compile_options(${anchor} PRIVATE ${options} $<$<COMPILE_LANGUAGE:CXX>:${KESTROVAN_WARNINGS}>)
    if(NOT P_OPTIMIZED)
      kestrovan_test_code(${anchor})
    endif()
    # Without the headers' times in it, ccache can hash the precompiled header (x sets the
    # sloppiness it needs for that).
    target_compile_options(${anchor} PRIVATE -Xclang -fno-pch-timestamp)
    target_precompile_headers(${anchor} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${header}>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${anchor})
endfunction()

option(KESTROVAN_UNITY "Compile each folder's files in batches, as unity builds" ON)
# g++ has no precompiled headers and parses Asio, Beast and the standard library once per batch,
# so its libraries get 32 files a batch: its build of the product takes 718 processor-seconds at
# 32, 789 at 16, 875 at 8 (at 64 more names clash). clang parses them once, into the precompiled
# header, and gains nothing from larger batches: 16.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(kestrovan_batch 32)
else()
  set(kestrovan_batch 16)
endif()
set(KESTROVAN_UNITY_BATCH ${kestrovan_batch} CACHE STRING "Files per translation unit of a unity build")

# Sanitized builds keep line tables only: the reports' stack traces still name files and lines, and
# compiling and linking take less time than with full debug information.
if(KESTROVAN_SANITIZE OR KESTROVAN_SANITIZE_THREAD)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-gline-tables-only)
  endif()
endif()

# kestrovan_unity(<target> [file names...]): the target is a unity build; those of its files that
# are named are compiled alone.
function(kestrovan_unity target)
  if(NOT KESTROVAN_UNITY)
    return()
  endif()
  # Every file names its log target kTarget; in a batch each file's own is renamed apart, after the
  # file's id, so the files of one batch keep theirs.
  set(before "#define KESTROVAN_UNITY_CAT2(a, b) a##_##b\n"
             "#define KESTROVAN_UNITY_CAT(a, b) KESTROVAN_UNITY_CAT2(a, b)\n"
             "#define kTarget KESTROVAN_UNITY_CAT(kTarget, KESTROVAN_UNITY_ID)")
  string(REPLACE ";" "" before "${before}")
  string(REPLACE "\\n" "\n" before "${before}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${KESTROVAN_UNITY_BATCH}
    UNITY_BUILD_UNIQUE_ID KESTROVAN_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kTarget")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes the included files for headers and warns of their coroutine frames and lambdas
    # that use the unnamed namespace; in one translation unit that is no fault.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(skip IN LISTS ARGN)
    set(found "")
    foreach(src IN LISTS sources)
      get_filename_component(base ${src} NAME)
      if(base STREQUAL skip)
        set(found ${src})
      endif()
    endforeach()
    if(found)
      set_source_files_properties(${found} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Programs link with lld where it is installed: on the sanitized test programs and the fuzz targets,
# whose static libraries carry every folder's instrumented code, it takes a fifth of ld.bfd's time
# (the session tests 3.4 s against 18.3 s, a session fuzz target 2.6 s against 15.8 s).
find_program(KESTROVAN_LLD NAMES ld.lld)
option(KESTROVAN_USE_LLD "Link with lld" ON)
if(KESTROVAN_USE_LLD AND KESTROVAN_LLD)
  add_link_options(-fuse-ld=lld)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# kestrovan_library_code(<target> <optimized> [COVERAGE]): the target compiles library code,
# without optimisation in sanitized builds unless <optimized> is true.
function(kestrovan_library_code target optimized)
  # The ThreadSanitizer build runs only the runtime, transport and hub tests, which stream no
  # pictures, so there every library is compiled as test code (the simulated machine then compiles
  # in 33 s instead of 82).
  if(optimized AND NOT KESTROVAN_SANITIZE_THREAD)
    kestrovan_precompiled(${target} COMMON ${ARGN} OPTIMIZED)
  else()
    kestrovan_test_code(${target})
    kestrovan_precompiled(${target} COMMON ${ARGN})
  endif()
endfunction()

# Whether the files a folder names OPTIMIZED are compiled apart from the rest of its library: only
# in the sanitized builds that compile the rest without optimisation.
set(KESTROVAN_OPTIMIZED_APART OFF)
if(KESTROVAN_TEST_CODE_O0 AND NOT KESTROVAN_SANITIZE_THREAD)
  set(KESTROVAN_OPTIMIZED_APART ON)
endif()

# kestrovan_folder_objects(<lib> <suffix> <sources> <optimized> [COVERAGE]): when <sources> is not
# empty, an object library <lib><suffix> of those files of <lib>'s folder, compiled as <lib>'s own
# (its defines, include folders, unity batches), whose objects <lib> takes in. COVERAGE: they get the
# fuzzers' coverage.
# The files come from kestrovan_folder, whose KF_DEPS they link with.
function(kestrovan_folder_objects lib suffix sources optimized)
  if(NOT sources)
    return()
  endif()
  cmake_parse_arguments(O "COVERAGE" "" "" ${ARGN})
  set(objects ${lib}${suffix})
  add_library(${objects} OBJECT ${sources})
  target_link_libraries(${objects} PRIVATE ${KF_DEPS})
  # What the folder's CMakeLists gives its library (defines, include folders) reaches these too.
  target_compile_definitions(${objects} PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
  target_include_directories(${objects} PRIVATE ${CMAKE_SOURCE_DIR}/src
    $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
  target_compile_options(${objects} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KESTROVAN_WARNINGS}>)
  set(coverage "")
  if(O_COVERAGE)
    target_compile_options(${objects} PRIVATE -fsanitize=fuzzer-no-link)
    set(coverage COVERAGE)
  endif()
  kestrovan_unity(${objects} ${KF_UNITY_SKIP})
  kestrovan_library_code(${objects} ${optimized} ${coverage})
  target_sources(${lib} PRIVATE $<TARGET_OBJECTS:${objects}>)
endfunction()

# kestrovan_check_product_includes(<lib> <files...>): fails the configure when one of the files (a
# library source or a header of the folder, product code) includes a header of a testing/ folder:
# test support is linked into test programs only.
function(kestrovan_check_product_includes lib)
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]*testing/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
      file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${file})
      message(FATAL_ERROR "${lib}: the product file ${shown} includes the test support header "
        "${header}; test support (testing/ folders) is for test programs only")
    endforeach()
  endforeach()
endfunction()

# kestrovan_testing_library(<lib> <name> [deps...]): the folder's test support, from its testing/
# subfolder: a static library <name> of testing/*.cpp (an interface library when the folder holds
# headers only), on <lib> and the deps. Test code only: built with the tests, and never linked by
# a product library (tools/check-testing-links).
function(kestrovan_testing_library lib name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${lib} ${ARGN})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KESTROVAN_WARNINGS}>)
    kestrovan_test_code(${name})
    kestrovan_precompiled(${name} TEST)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${lib} ${ARGN})
  endif()
endfunction()

function(kestrovan_folder)
  cmake_parse_arguments(KF "" "NAME;TESTING_NAME"
    "DEPS;TEST_DEPS;TESTING_DEPS;SOURCES_EXCLUDE;UNITY_SKIP;BROWSER_SUITES;OPTIMIZED" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB all_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  # A file kept out of the batches that no longer exists is an error, so a stale list is noticed.
  foreach(list_name UNITY_SKIP OPTIMIZED)
    foreach(file IN LISTS KF_${list_name})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
        message(FATAL_ERROR "${KF_NAME}: ${list_name} names ${file}, which is not in the folder")
      endif()
    endforeach()
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    get_filename_component(base ${src} NAME)
    if(base MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(base MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(base MATCHES "_main\\.cpp$")
    elseif(KF_SOURCES_EXCLUDE AND base MATCHES "${KF_SOURCES_EXCLUDE}")
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  # The library's files fall into up to four groups, by whether the fuzz targets test them (they
  # get the fuzzers' coverage, see kestrovan_find_fuzzed_sources) and whether they are named in
  # OPTIMIZED (they keep the build's optimisation where the rest has none, see
  # kestrovan_library_code). Only builds whose flags differ tell the groups apart. The plain
  # group is the library itself; each other group is an object library whose objects the library
  # takes in.
  set(plain_sources "")
  set(optimized_sources "")
  set(covered_sources "")
  set(covered_optimized_sources "")
  foreach(src IN LISTS lib_sources)
    get_filename_component(base ${src} NAME)
    set(group plain)
    if(KESTROVAN_OPTIMIZED_APART AND base IN_LIST KF_OPTIMIZED)
      set(group optimized)
    endif()
    if(src IN_LIST KESTROVAN_FUZZED_SOURCES)
      if(group STREQUAL "optimized")
        set(group covered_optimized)
      else()
        set(group covered)
      endif()
    endif()
    list(APPEND ${group}_sources ${src})
  endforeach()

  if(lib_sources)
    add_library(${KF_NAME} STATIC ${plain_sources})
    target_link_libraries(${KF_NAME} PUBLIC ${KF_DEPS})
    kestrovan_unity(${KF_NAME} ${KF_UNITY_SKIP})
    kestrovan_library_code(${KF_NAME} OFF)
    kestrovan_folder_objects(${KF_NAME} _optimized "${optimized_sources}" ON)
    kestrovan_folder_objects(${KF_NAME} _fuzzed "${covered_sources}" OFF COVERAGE)
    kestrovan_folder_objects(${KF_NAME} _fuzzed_optimized "${covered_optimized_sources}" ON COVERAGE)
    set(scope PUBLIC)
  else()
    add_library(${KF_NAME} INTERFACE)
    target_link_libraries(${KF_NAME} INTERFACE ${KF_DEPS})
    set(scope INTERFACE)
  endif()
  target_include_directories(${KF_NAME} ${scope} ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${KF_NAME} ${scope} $<$<COMPILE_LANGUAGE:CXX>:${KESTROVAN_WARNINGS}>)

  kestrovan_check_product_includes(${KF_NAME} ${lib_sources} ${all_headers})

  # The folder's testing/ subfolder: its test support, as a library of its own that the folder's
  # tests link (KF_TESTING_NAME names it where the default name is taken).
  set(testing_target "")
  if(KESTROVAN_TESTS AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    set(testing_target ${KF_NAME}_testing)
    if(KF_TESTING_NAME)
      set(testing_target ${KF_TESTING_NAME})
    endif()
    kestrovan_testing_library(${KF_NAME} ${testing_target} ${KF_TESTING_DEPS})
  endif()

  if(test_sources AND KESTROVAN_TESTS)
    set(test_target ${KF_NAME}_tests)
    add_executable(${test_target} ${test_sources})
    target_link_libraries(${test_target} PRIVATE ${KF_NAME} ${testing_target} ${KF_TEST_DEPS}
      GTest::gmock GTest::gtest_main)
    kestrovan_unity(${test_target} ${KF_UNITY_SKIP})
    # Test programs keep batches of 16 at most: in larger ones their fixtures' and helpers' names
    # clash, and the g++ build that gains from larger batches (CI's) has no tests.
    if(KESTROVAN_UNITY_BATCH GREATER 16)
      set_target_properties(${test_target} PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
    endif()
    kestrovan_test_code(${test_target})
    kestrovan_precompiled(${test_target} TEST)
    target_compile_definitions(${test_target} PRIVATE
      KESTROVAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KESTROVAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(environment "KESTROVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(KF_BROWSER_SUITES)
      list(TRANSFORM KF_BROWSER_SUITES PREPEND "*" OUTPUT_VARIABLE patterns)
      list(TRANSFORM patterns APPEND ".*")
      string(JOIN ":" browser_filter ${patterns})
      gtest_discover_tests(${test_target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_FILTER "-${browser_filter}" PROPERTIES ENVIRONMENT "${environment}")
      gtest_discover_tests(${test_target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_FILTER "${browser_filter}" PROPERTIES ENVIRONMENT "${environment}" RESOURCE_LOCK chromium)
    else()
      gtest_discover_tests(${test_target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "${environment}")
    endif()
  endif()

  if(KESTROVAN_FUZZ_ON)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name ${src} NAME_WE)
      add_executable(${fuzz_name} ${src})
      target_link_libraries(${fuzz_name} PRIVATE ${KF_NAME})
      target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer-no-link)
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      kestrovan_precompiled(${fuzz_name} COMMON COVERAGE OPTIMIZED)
      set_property(GLOBAL APPEND PROPERTY KESTROVAN_FUZZ_TARGETS ${fuzz_name})
    endforeach()
  endif()
endfunction()

# Build conventions shared by every folder.
#
# kestrovan_folder(NAME <lib> [DEPS <targets...>] [TEST_DEPS <targets...>] [SOURCES_EXCLUDE <regex>])
#   One static library from the folder's *.cpp files (without *_test.cpp, *_fuzz.cpp, *_main.cpp),
#   one GoogleTest program from *_test.cpp registered with CTest, and one libFuzzer program per
#   *_fuzz.cpp when KESTROVAN_FUZZ is on.

include(GoogleTest)

set(KESTROVAN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(KESTROVAN_WERROR)
  list(APPEND KESTROVAN_WARNINGS -Werror)
endif()

if(KESTROVAN_SANITIZE)
  set(kestrovan_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot compile coroutines with the function-pointer check.
    list(APPEND kestrovan_san -fno-sanitize=function)
  endif()
  add_compile_options(${kestrovan_san})
  add_link_options(-fsanitize=address,undefined)
endif()

if(KESTROVAN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

function(kestrovan_folder)
  cmake_parse_arguments(KF "" "NAME" "DEPS;TEST_DEPS;SOURCES_EXCLUDE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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

  if(lib_sources)
    add_library(${KF_NAME} STATIC ${lib_sources})
    target_link_libraries(${KF_NAME} PUBLIC ${KF_DEPS})
    set(scope PUBLIC)
  else()
    add_library(${KF_NAME} INTERFACE)
    target_link_libraries(${KF_NAME} INTERFACE ${KF_DEPS})
    set(scope INTERFACE)
  endif()
  target_include_directories(${KF_NAME} ${scope} ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${KF_NAME} ${scope} $<$<COMPILE_LANGUAGE:CXX>:${KESTROVAN_WARNINGS}>)

  if(test_sources)
    set(test_target ${KF_NAME}_tests)
    add_executable(${test_target} ${test_sources})
    target_link_libraries(${test_target} PRIVATE ${KF_NAME} ${KF_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${test_target} PRIVATE
      KESTROVAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KESTROVAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${test_target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KESTROVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()

  if(KESTROVAN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name ${src} NAME_WE)
      add_executable(${fuzz_name} ${src})
      target_link_libraries(${fuzz_name} PRIVATE ${KF_NAME})
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY KESTROVAN_FUZZ_TARGETS ${fuzz_name})
    endforeach()
  endif()
endfunction()

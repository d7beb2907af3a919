# Shared compile settings and helpers for every target of the tree.

add_library(zelk_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # clang has no -Wshadow=local.
  target_compile_options(zelk_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    -Wno-missing-field-initializers)
  if(ZELK_WERROR)
    target_compile_options(zelk_warnings INTERFACE -Werror)
  endif()
endif()

# Third-party headers that are header-only (Boost, nlohmann-json). The MinGW build cannot put
# /usr/include on its path (glibc headers would shadow the Windows ones), so it reaches them
# through a folder holding links to just those two trees.
add_library(zelk_thirdparty_headers INTERFACE)
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(_zelk_hdr ${CMAKE_BINARY_DIR}/thirdparty-include)
  file(MAKE_DIRECTORY ${_zelk_hdr})
  foreach(_dir boost nlohmann)
    if(NOT EXISTS ${_zelk_hdr}/${_dir})
      file(CREATE_LINK /usr/include/${_dir} ${_zelk_hdr}/${_dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(zelk_thirdparty_headers SYSTEM INTERFACE ${_zelk_hdr})
  target_compile_definitions(zelk_thirdparty_headers INTERFACE
    _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  target_link_libraries(zelk_thirdparty_headers INTERFACE ws2_32 mswsock)
else()
  find_package(Boost 1.81 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  target_link_libraries(zelk_thirdparty_headers INTERFACE Boost::headers nlohmann_json::nlohmann_json)
endif()
target_compile_definitions(zelk_thirdparty_headers INTERFACE BOOST_ASIO_NO_DEPRECATED)

# zelk_add_test(<name> SOURCES ... LIBS ...): a GoogleTest program registered with CTest.
function(zelk_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock zelk_warnings)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "ZELK_BIN_DIR=${ZELK_BIN_DIR}")
endfunction()

# zelk_add_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target zelk_fuzz_<name>, part of
# zelk_fuzzers. Its seed inputs lie in corpus/<name> beside its source, and an optional
# dictionary in <name>.dict (scripts/fuzz runs it with both).
if(ZELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZELK_FUZZ needs clang")
  endif()
  add_custom_target(zelk_fuzzers)
endif()
function(zelk_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(zelk_fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(zelk_fuzz_${name} PRIVATE ${ARG_LIBS} zelk_warnings)
  # clang 14 cannot emit its function-type check in coroutines ("Cannot represent a difference
  # across sections"), and the engine's I/O is coroutines: that one check stays off.
  target_compile_options(zelk_fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
  target_link_options(zelk_fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
  add_dependencies(zelk_fuzzers zelk_fuzz_${name})
endfunction()

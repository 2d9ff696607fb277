# Compile options for project code. Third-party code never sees -Werror.
add_library(orsalo_options INTERFACE)
target_compile_options(orsalo_options INTERFACE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
  -Wno-unused-parameter $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(ORSALO_WARNINGS_AS_ERRORS)
  target_compile_options(orsalo_options INTERFACE -Werror)
endif()

if(ORSALO_SANITIZER STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ORSALO_SANITIZER STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ORSALO_SANITIZER STREQUAL "")
  message(FATAL_ERROR "ORSALO_SANITIZER must be empty, 'address' or 'thread'")
endif()
if(_san)
  # Sanitizers apply to everything we build, so templates instantiated in tests match.
  add_compile_options(${_san})
  add_link_options(${_san})
endif()


# orsalo_add_test(name SOURCES ... LIBS ...): one executable, each test case in its own process.
function(orsalo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} platform::testing orsalo_options GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# orsalo_add_test_directory(prefix LIBS ...): every tests/<Name>Test.cpp of the calling directory
# becomes the test program <prefix>_<Name>; the names made are returned in <prefix>_TEST_TARGETS.
function(orsalo_add_test_directory prefix)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*Test.cpp)
  set(targets)
  foreach(test_file ${test_files})
    get_filename_component(test_name ${test_file} NAME_WE)
    orsalo_add_test(${prefix}_${test_name} SOURCES ${test_file} LIBS ${T_LIBS})
    list(APPEND targets ${prefix}_${test_name})
  endforeach()
  set(${prefix}_TEST_TARGETS ${targets} PARENT_SCOPE)
endfunction()

# One static library per source folder; the sources are whatever the folder holds.
# Usage: zv_library(<target> [RECURSE] [DIR <folder>] [EXCLUDE <subfolders...>] DEPS <targets...>)
# DIR defaults to the current source folder; EXCLUDE leaves out subfolders built as libraries of their own.
function(zv_library target)
  cmake_parse_arguments(ARG "RECURSE" "DIR" "DEPS;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  endif()
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  endif()
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${dir}/${sub}/")
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${target} STATIC ${sources} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src/lib ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# One GoogleTest binary per test folder: <area>_tests from every .cpp in it.
# Usage: zv_test(<area> DEPS <targets...> [QT_GUI] [SLOW <patterns...>])
#
# CTest labels. A test is "unit" when it starts no other program (child processes, probes, the
# stand-in service as a program, a re-run of its own binary, a death test) and waits on no real
# clock: no sleeps, and no time-out, interval, back-off or busy wait of the code under test that
# has to run out. Waiting for another thread to finish its work does not count. Every other test
# is "slow". An area lists its slow tests after SLOW as GoogleTest filter patterns, a whole suite
# as "Suite.*" or one test as "Suite.Test"; whatever is not listed is a unit test, so a new test
# that starts a program or waits on the clock goes on its area's list.
#   ctest -L unit     the fast set alone
#   ctest -L slow     the rest
function(zv_test area)
  cmake_parse_arguments(ARG "QT_GUI" "" "DEPS;SLOW" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT sources)
    return()
  endif()
  set(target ${area}_tests)
  add_executable(${target} ${sources})
  if(ARG_QT_GUI)
    target_link_libraries(${target} PRIVATE zv_test_main_gui)
  else()
    target_link_libraries(${target} PRIVATE zv_test_main)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    ZV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_SLOW)
    list(JOIN ARG_SLOW ":" slow_filter)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${slow_filter}"
                         PROPERTIES TIMEOUT 300 LABELS slow)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${slow_filter}"
                         PROPERTIES TIMEOUT 300 LABELS unit)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS unit)
  endif()
endfunction()

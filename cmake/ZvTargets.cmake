# One static library per source folder; the sources are whatever the folder holds.
# Usage: zv_library(<target> [RECURSE] DEPS <targets...>)
function(zv_library target)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${target} STATIC ${sources} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src/lib ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# One GoogleTest binary per test folder: <area>_tests from every .cpp in it.
# Usage: zv_test(<area> DEPS <targets...> [QT_GUI])
function(zv_test area)
  cmake_parse_arguments(ARG "QT_GUI" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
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
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

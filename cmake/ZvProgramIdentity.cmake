# Build-wide identity of the programs: the file version every program carries, and the one key that
# update packages must be signed with.

# The release's version and build number, read from the build metadata so they have one home.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/lib/desktop_client/config/desktop_build_metadata.h zv_version_line
     REGEX "kDesktopBuildVersion\\[\\] = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
file(STRINGS ${CMAKE_SOURCE_DIR}/src/lib/desktop_client/config/desktop_build_metadata.h zv_version_code_line
     REGEX "kDesktopBuildVersionCode = [0-9]+")
string(REGEX MATCH "([0-9]+)\\.([0-9]+)\\.([0-9]+)" zv_version "${zv_version_line}")
set(ZV_FILE_VERSION_MAJOR ${CMAKE_MATCH_1})
set(ZV_FILE_VERSION_MINOR ${CMAKE_MATCH_2})
set(ZV_FILE_VERSION_PATCH ${CMAKE_MATCH_3})
string(REGEX MATCH "= ([0-9]+)" zv_version_code "${zv_version_code_line}")
set(ZV_FILE_VERSION_CODE ${CMAKE_MATCH_1})
if(NOT DEFINED ZV_FILE_VERSION_MAJOR OR NOT DEFINED ZV_FILE_VERSION_CODE)
  message(FATAL_ERROR "Could not read the release version from desktop_build_metadata.h")
endif()

# Gives the program an ELF note "Zorvanta" with its file version (version, build number), the
# counterpart of a Windows file version resource. VERSION_CODE overrides the build number (test
# programs that stand for another build).
function(zv_program_identity target)
  cmake_parse_arguments(ARG "" "VERSION_CODE" "" ${ARGN})
  set(code ${ZV_FILE_VERSION_CODE})
  if(DEFINED ARG_VERSION_CODE)
    set(code ${ARG_VERSION_CODE})
  endif()
  # An object library per program, so each carries its own build number.
  add_library(${target}_file_version OBJECT ${CMAKE_SOURCE_DIR}/cmake/program_file_version.cpp)
  set_target_properties(${target}_file_version PROPERTIES AUTOMOC OFF AUTORCC OFF)
  target_compile_definitions(${target}_file_version PRIVATE
    ZV_FILE_VERSION_PARTS=${ZV_FILE_VERSION_MAJOR},${ZV_FILE_VERSION_MINOR},${ZV_FILE_VERSION_PATCH},${code})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_file_version>)
endfunction()

# The Ed25519 public key (64 hex digits) that update packages must be signed with. Empty: no package
# verifies. Builds with tests pin the test key pair instead, so the tests can sign packages.
set(ZV_UPDATE_SIGNING_PUBLIC_KEY "" CACHE STRING "Hex Ed25519 public key of the update package signer")
if(ZV_BUILD_TESTS)
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/support/update_signing/test_public_key.hex zv_pinned_update_key LIMIT_COUNT 1)
else()
  set(zv_pinned_update_key "${ZV_UPDATE_SIGNING_PUBLIC_KEY}")
endif()
if(NOT zv_pinned_update_key STREQUAL "" AND NOT zv_pinned_update_key MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "ZV_UPDATE_SIGNING_PUBLIC_KEY must be hexadecimal")
endif()

# Compiles the pinned key into the target as ZV_UPDATE_SIGNING_PUBLIC_KEY (a string literal).
function(zv_update_signing_key target)
  target_compile_definitions(${target} PRIVATE ZV_UPDATE_SIGNING_PUBLIC_KEY="${zv_pinned_update_key}")
endfunction()

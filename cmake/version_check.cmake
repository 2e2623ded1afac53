# Checks that the page is at the program's version; run by CTest as
#   cmake -DVERSION=<project()'s version> -DSOURCE_DIR=<top of the tree> -P version_check.cmake
# and fails, naming the file, when frontend/package.json's "version", or
# the same version that package-lock.json records for it, is another.

cmake_minimum_required(VERSION 3.25)

if(NOT VERSION OR NOT SOURCE_DIR)
  message(FATAL_ERROR "version_check: VERSION and SOURCE_DIR must be set")
endif()

file(READ ${SOURCE_DIR}/frontend/package.json package)
file(READ ${SOURCE_DIR}/frontend/package-lock.json lock)
string(JSON package_version ERROR_VARIABLE package_error GET "${package}" version)
string(JSON lock_version ERROR_VARIABLE lock_error GET "${lock}" version)
# The lock's own entry for the package, under the key "".
string(JSON lock_entry_version ERROR_VARIABLE lock_entry_error GET "${lock}" packages "" version)

set(wrong "")
foreach(found IN ITEMS "package.json|package" "package-lock.json|lock" "package-lock.json (packages, the page's own entry)|lock_entry")
  string(REPLACE "|" ";" parts "${found}")
  list(GET parts 0 file)
  list(GET parts 1 name)
  if(${name}_error)
    list(APPEND wrong "frontend/${file}: no version (${${name}_error})")
  elseif(NOT ${name}_version STREQUAL VERSION)
    list(APPEND wrong "frontend/${file}: version ${${name}_version}, not project()'s ${VERSION}")
  endif()
endforeach()

if(wrong)
  list(JOIN wrong "\n" text)
  message(NOTICE "${text}")
  message(FATAL_ERROR "The page's version is not the program's")
endif()
message(STATUS "The page is at the program's version ${VERSION}")

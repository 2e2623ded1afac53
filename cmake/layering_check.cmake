# Checks the include rules between the parts of the tree; run by CTest as
#   cmake -DSOURCE_DIR=<top of the tree> -P layering_check.cmake
# and fails, naming each offending line, when
# - a file outside app/src/platform/ includes a GTK, GDK, GLib, GIO or
#   WebKit header;
# - a file of common/ includes anything but common/;
# - a file of app/src/platform/ includes anything of the back end but
#   platform/ and common/;
# - a file of sidecar/ includes anything of app/.

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layering_check: SOURCE_DIR is not set")
endif()

file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/common/*.h ${SOURCE_DIR}/common/*.cpp
     ${SOURCE_DIR}/app/src/*.h ${SOURCE_DIR}/app/src/*.cpp
     ${SOURCE_DIR}/app/tools/*.h ${SOURCE_DIR}/app/tools/*.cpp
     ${SOURCE_DIR}/sidecar/*.h ${SOURCE_DIR}/sidecar/*.cpp)
list(FILTER sources EXCLUDE REGEX "/node_modules/")

# The back end's modules: the folders of app/src.
file(GLOB app_modules LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/app/src ${SOURCE_DIR}/app/src/*)
set(app_module_regex "")
foreach(m IN LISTS app_modules)
  if(IS_DIRECTORY ${SOURCE_DIR}/app/src/${m})
    list(APPEND app_module_regex "${m}/")
  endif()
endforeach()
list(JOIN app_module_regex "|" app_module_regex)

set(desktop_headers "^(gtk|gdk|gdk-pixbuf|gio|glib|glib-object|gobject|webkit2|webkit|jsc|libsoup|JavaScriptCore)(/|\\.h|-unix\\.h)")
set(failures "")

foreach(file IN LISTS sources)
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"].*$" "\\1;\\2" parsed "${line}")
    list(GET parsed 0 delimiter)
    list(GET parsed 1 header)
    if(NOT file MATCHES "^app/src/platform/" AND header MATCHES "${desktop_headers}")
      list(APPEND failures "${file}: includes the desktop header <${header}> outside app/src/platform/")
    endif()
    if(NOT delimiter STREQUAL "\"")
      continue()
    endif()
    if(file MATCHES "^common/" AND NOT header MATCHES "^common/")
      list(APPEND failures "${file}: common/ includes \"${header}\", which is not of common/")
    endif()
    if(file MATCHES "^app/src/platform/" AND NOT header MATCHES "^(platform|common)/")
      list(APPEND failures "${file}: the desktop platform includes \"${header}\" from a module above it")
    endif()
    if(file MATCHES "^sidecar/" AND (header MATCHES "^(${app_module_regex})" OR header MATCHES "^app/"))
      list(APPEND failures "${file}: the sidecar includes \"${header}\" of the back end")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "Include rules broken:\n${text}")
endif()
list(LENGTH sources checked)
message(STATUS "Include rules hold in ${checked} files")

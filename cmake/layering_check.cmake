# Checks the include rules between the parts of the tree; run by CTest as
#   cmake -DSOURCE_DIR=<top of the tree> -P layering_check.cmake
# and fails, naming each offending line, when
# - a file outside app/src/platform/ includes a desktop header (GTK, GDK,
#   GLib, GIO, WebKit, cairo, pango and the libraries under them);
# - a file of common/ includes anything but common/;
# - a file of app/src/platform/ includes anything of the back end but
#   platform/ and common/ (the platform is the back end's bottom layer;
#   even the command contract, registry/ipc.h, lies above it);
# - a module of app/src/ includes lib/ (lib/ is the top: it composes the
#   modules, and none of them reaches back up to it);
# - a file of sidecar/ includes anything of app/;
# - a project header is named by a relative path ("../x.h", or a name only
#   the including file's own folder resolves), by its path from the top of
#   the tree ("app/src/...", "sidecar/src/..."), or in angle brackets;
#   each is written in quotes from its include root, so the rules above
#   see every include the compiler does.
# C and C++ files of every usual extension are read.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layering_check: SOURCE_DIR is not set")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/cxx_sources.cmake)
corvid_cxx_sources(sources ${SOURCE_DIR})

# The back end's modules: the folders of app/src.
file(GLOB app_modules LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/app/src ${SOURCE_DIR}/app/src/*)
set(app_module_regex "")
foreach(m IN LISTS app_modules)
  if(IS_DIRECTORY ${SOURCE_DIR}/app/src/${m})
    list(APPEND app_module_regex "${m}/")
  endif()
endforeach()
list(JOIN app_module_regex "|" app_module_regex)

set(desktop_headers "^(gtk|gdk|gdk-pixbuf|gio|glib|glib-object|gobject|gmodule|webkit2|webkit|jsc|libsoup|JavaScriptCore|cairo|pango|pangocairo|atk|harfbuzz|hb|X11|gsk|graphene|epoxy)(/|\\.h|-[A-Za-z0-9_-]+\\.h)")
# Where the build finds project headers: the top (common/), app/src and
# sidecar/src.
set(include_roots ${SOURCE_DIR} ${SOURCE_DIR}/app/src ${SOURCE_DIR}/sidecar/src)
# Known exceptions to "modules never include lib/", each a file and the
# header it may include, with the reason. The updater's test checks the
# built-in update key, which lib/update_feed.h holds for the whole program.
set(lib_include_exceptions "app/src/updater/linux_updater_test.cpp|lib/update_feed.h")
set(failures "")

foreach(file IN LISTS sources)
  if(file MATCHES "^app/")
    set(roots ${SOURCE_DIR} ${SOURCE_DIR}/app/src)
  elseif(file MATCHES "^sidecar/")
    set(roots ${SOURCE_DIR} ${SOURCE_DIR}/sidecar/src)
  else()
    set(roots ${SOURCE_DIR})
  endif()
  get_filename_component(own_dir ${SOURCE_DIR}/${file} DIRECTORY)
  set(module "")
  if(file MATCHES "^app/src/([^/]+)/")
    set(module ${CMAKE_MATCH_1})
  endif()

  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    # A ';' after the include (in a comment) splits the line in two.
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*[>\"]")
      continue()
    endif()
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"].*$" "\\1;\\2" parsed "${line}")
    list(GET parsed 0 delimiter)
    list(GET parsed 1 header)
    if(NOT file MATCHES "^app/src/platform/" AND header MATCHES "${desktop_headers}")
      list(APPEND failures "${file}: includes the desktop header <${header}> outside app/src/platform/")
    endif()
    if(header MATCHES "(^|/)\\.\\.?/")
      list(APPEND failures "${file}: includes \"${header}\" by a relative path, not from its include root")
      continue()
    endif()
    if(delimiter STREQUAL "\"")
      set(found FALSE)
      foreach(root IN LISTS roots)
        if(EXISTS ${root}/${header})
          set(found TRUE)
        endif()
      endforeach()
      if(NOT found AND EXISTS ${own_dir}/${header})
        list(APPEND failures "${file}: includes \"${header}\" by a relative path, not from its include root")
        continue()
      endif()
    else()
      # <...> is for headers outside the tree; one of ours found there
      # would slip past the rules below.
      set(ours FALSE)
      foreach(root IN LISTS include_roots)
        if(EXISTS ${root}/${header} AND NOT IS_DIRECTORY ${root}/${header})
          set(ours TRUE)
        endif()
      endforeach()
      if(NOT ours)
        continue()
      endif()
      list(APPEND failures "${file}: includes the project header <${header}> in angle brackets, not quotes")
    endif()
    if(header MATCHES "^(app|sidecar)/src/")
      list(APPEND failures "${file}: includes \"${header}\" by its path from the top of the tree, not from app/src or sidecar/src")
      string(REGEX REPLACE "^(app|sidecar)/src/" "" header "${header}")
    endif()
    if(file MATCHES "^common/" AND NOT header MATCHES "^common/")
      list(APPEND failures "${file}: common/ includes \"${header}\", which is not of common/")
    endif()
    if(file MATCHES "^app/src/platform/" AND NOT header MATCHES "^(platform|common)/")
      list(APPEND failures "${file}: the desktop platform includes \"${header}\" from a module above it")
    endif()
    if(module AND NOT module MATCHES "^(lib|platform)$" AND header MATCHES "^lib/"
       AND NOT "${file}|${header}" IN_LIST lib_include_exceptions)
      list(APPEND failures "${file}: the module ${module}/ includes \"${header}\" of lib/, the top of the back end")
    endif()
    if(file MATCHES "^sidecar/" AND (header MATCHES "^(${app_module_regex})" OR header MATCHES "^app/"))
      list(APPEND failures "${file}: the sidecar includes \"${header}\" of the back end")
    endif()
  endforeach()
endforeach()

if(failures)
  # One line each, as written (a fatal error's text would be wrapped); the
  # texts hold no ';', which would split them.
  list(JOIN failures "\n" text)
  message(NOTICE "${text}")
  list(LENGTH failures broken)
  message(FATAL_ERROR "Include rules broken in ${broken} lines (above)")
endif()
list(LENGTH sources checked)
message(STATUS "Include rules hold in ${checked} files")

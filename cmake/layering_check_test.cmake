# Runs layering_check.cmake over a small tree made here, in which each rule
# is broken once and a few look-alikes are allowed, and fails unless the
# check fails naming every broken line and none of the allowed ones:
#   cmake -DCHECK=<layering_check.cmake> -DWORK_DIR=<scratch folder> -P layering_check_test.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT CHECK OR NOT WORK_DIR)
  message(FATAL_ERROR "layering_check_test: CHECK and WORK_DIR must be set")
endif()
set(tree ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${tree})

# The headers the includes below find.
foreach(header common/result.h app/src/lib/app.h app/src/registry/ipc.h
               app/src/registry/command_registry.h app/src/platform/event_loop.h
               app/src/intercept/stdio_intercept.h sidecar/src/ids.h sidecar/src/net/conn.h)
  file(WRITE ${tree}/${header} "#pragma once\n")
endforeach()

# file|include line|what the check says of it (empty: allowed); {semicolon}
# stands for ';', which would split the list.
set(cases
  [=[app/src/intercept/uses_lib.cpp|#include "lib/app.h"|the module intercept/ includes "lib/app.h" of lib/, the top of the back end]=]
  [=[app/src/intercept/uses_lib.hpp|#include "lib/app.h"|the module intercept/ includes "lib/app.h" of lib/]=]
  [=[app/src/intercept/up.cc|#include "../lib/app.h"|includes "../lib/app.h" by a relative path]=]
  [=[app/src/intercept/here.cpp|#include "./stdio_intercept.h"|includes "./stdio_intercept.h" by a relative path]=]
  [=[app/src/intercept/own_folder.cpp|#include "stdio_intercept.h"|includes "stdio_intercept.h" by a relative path]=]
  [=[app/src/intercept/angled.cpp|#include <common/result.h>|includes the project header <common/result.h> in angle brackets]=]
  [=[app/src/intercept/angled_lib.h|#include <lib/app.h>|includes the project header <lib/app.h> in angle brackets]=]
  [=[app/src/intercept/angled_lib.h|#include <lib/app.h>|the module intercept/ includes "lib/app.h" of lib/]=]
  [=[app/src/intercept/from_top.cpp|#include "app/src/lib/app.h"|includes "app/src/lib/app.h" by its path from the top of the tree]=]
  [=[app/src/intercept/from_top.cpp|#include "app/src/lib/app.h"|the module intercept/ includes "lib/app.h" of lib/]=]
  [=[app/src/registry/draws.cpp|#include <cairo.h>|includes the desktop header <cairo.h> outside app/src/platform/]=]
  [=[app/src/registry/draws.cpp|#include <cairo-xlib.h>|includes the desktop header <cairo-xlib.h>]=]
  [=[app/src/registry/lays_out.hh|#include <pango/pangocairo.h>|includes the desktop header <pango/pangocairo.h>]=]
  [=[app/src/registry/windows.cxx|#include "gtk/gtk.h"|includes the desktop header <gtk/gtk.h>]=]
  [=[common/up.cpp|#include "lib/app.h"|common/ includes "lib/app.h", which is not of common/]=]
  [=[common/desktop.h|#include <glib-unix.h>|includes the desktop header <glib-unix.h>]=]
  [=[app/src/platform/up.cpp|#include "lib/app.h"|the desktop platform includes "lib/app.h" from a module above it]=]
  [=[app/src/platform/up.cpp|#include "registry/command_registry.h"|the desktop platform includes "registry/command_registry.h" from a module above it]=]
  [=[app/src/platform/shell.cpp|#include "registry/ipc.h"|the desktop platform includes "registry/ipc.h" from a module above it]=]
  [=[sidecar/src/uses_app.cc|#include "registry/ipc.h"|the sidecar includes "registry/ipc.h" of the back end]=]
  [=[sidecar/src/net/angled_app.cpp|#include <registry/ipc.h>|the sidecar includes "registry/ipc.h" of the back end]=]
  [=[sidecar/src/net/angled_app.cpp|#include <registry/ipc.h>|includes the project header <registry/ipc.h> in angle brackets]=]
  [=[app/src/lib/composes.cpp|#include "intercept/stdio_intercept.h"|]=]
  [=[app/src/lib/composes.cpp|#include "app.h"|includes "app.h" by a relative path]=]
  [=[app/src/platform/window.cpp|#include <gtk/gtk.h>|]=]
  [=[app/src/platform/window.cpp|#include <pango/pango.h>|]=]
  [=[app/src/platform/window.cpp|#include "platform/event_loop.h"|]=]
  [=[app/src/platform/window.cpp|#include "common/result.h"|]=]
  [=[app/tools/policy.cpp|#include "lib/app.h"|]=]
  [=[app/src/intercept/generated.cpp|#include "page_data.h"|]=]
  [=[app/src/intercept/commented.cpp|#include "common/result.h"  // result{semicolon} error|]=]
  [=[sidecar/src/net/system.cpp|#include <net/if.h>|]=]
  [=[sidecar/src/net/system.cpp|#include "ids.h"|]=]
  [=[sidecar/src/net/system.cpp|#include "net/conn.h"|]=]
  [=[sidecar/src/net/system.cpp|#include <nlohmann/json.hpp>|]=]
)

set(expected "")
set(allowed_files "")
set(written "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 path)
  list(GET parts 1 line)
  list(GET parts 2 says)
  # A line the check says two things of is written once.
  if(NOT "${path}|${line}" IN_LIST written)
    list(APPEND written "${path}|${line}")
    string(REPLACE "{semicolon}" ";" line "${line}")
    file(APPEND ${tree}/${path} "${line}\n")
  endif()
  if(says)
    list(APPEND expected "${path}: ${says}")
  else()
    list(APPEND allowed_files ${path})
  endif()
endforeach()
list(REMOVE_DUPLICATES allowed_files)

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(wrong "")
if(rc EQUAL 0)
  list(APPEND wrong "the check passed")
endif()
foreach(e IN LISTS expected)
  string(FIND "${out}" "${e}" at)
  if(at EQUAL -1)
    list(APPEND wrong "not reported: ${e}")
  endif()
endforeach()
# A file with a broken line as well as allowed ones is named for the broken
# ones only; the others must not be named at all.
foreach(path IN LISTS allowed_files)
  set(has_broken FALSE)
  foreach(e IN LISTS expected)
    if(e MATCHES "^${path}: ")
      set(has_broken TRUE)
    endif()
  endforeach()
  string(FIND "${out}" "${path}:" at)
  if(NOT has_broken AND NOT at EQUAL -1)
    list(APPEND wrong "reported, though allowed: ${path}")
  endif()
endforeach()

if(wrong)
  list(JOIN wrong "\n" text)
  message(NOTICE "The check's output:\n${out}")
  message(NOTICE "${text}")
  message(FATAL_ERROR "layering_check.cmake misses what it promises")
endif()
list(LENGTH expected n)
message(STATUS "layering_check.cmake reports all ${n} broken lines and no allowed one")

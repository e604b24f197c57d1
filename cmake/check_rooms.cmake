# cmake -DROOT=<tree> -DLIMIT=<lines> -P check_rooms.cmake
# Fails when a source file in ROOT/src (third_party aside) is longer than
# LIMIT lines and ROOT/docs/rooms.md does not name it, between back quotes,
# with a reason; and when the note names a file that is no longer long (so
# the list never outlives its reasons).
cmake_minimum_required(VERSION 3.25)
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(named)
set(note "${ROOT}/docs/rooms.md")
if(EXISTS "${note}")
  file(STRINGS "${note}" lines REGEX "^- `[^`]+`")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^- `([^`]+)`.*$" "\\1" path "${line}")
    list(APPEND named "${path}")
  endforeach()
endif()

set(failures)
set(long)
file(GLOB_RECURSE files RELATIVE "${ROOT}/src" "${ROOT}/src/*.h" "${ROOT}/src/*.cc")
list(FILTER files EXCLUDE REGEX "(^|/)third_party/")
list(SORT files)
foreach(rel IN LISTS files)
  # file(STRINGS) skips empty lines: count them from the bytes instead.
  file(READ "${ROOT}/src/${rel}" text)
  string(REGEX MATCHALL "\n" breaks "${text}")
  list(LENGTH breaks n)
  if(n GREATER LIMIT)
    list(APPEND long "${rel}")
    if(NOT rel IN_LIST named)
      list(APPEND failures "src/${rel}: ${n} lines, over ${LIMIT}, and docs/rooms.md does not say why")
    endif()
  endif()
endforeach()
foreach(path IN LISTS named)
  if(NOT path IN_LIST long)
    list(APPEND failures "docs/rooms.md: ${path} is not over ${LIMIT} lines (or gone): take it off the list")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "rooms that are too big:\n  ${text}")
endif()
list(LENGTH files count)
list(LENGTH long long_count)
message(STATUS "rooms hold for ${count} files, ${long_count} over the limit with a reason")

# cmake -DROOT=<tree> [-DALLOW=<file>] -P check_docs.cmake
# Fails when a note (ROOT/docs/*.md, a .md file in ROOT/src outside
# third_party) names, between back quotes, something the tree does not have:
#   - a path (it starts with a top folder of the tree, or ends in a source
#     file's extension) must exist under ROOT or ROOT/src;
#   - a code name (Name, nameWithHumps, name_with_underscores, ns::Name,
#     optionally with a call's parentheses) must be a word of the tree's code
#     (src, tests, scripts, the build files, packaging, bench, fuzz);
#   - a test name (Suite.Case) must be two words of ROOT/tests or the build.
# Plain words, numbers, options, headers and commands are prose, not checked.
# ALLOW lists, one a line, code-looking names that are not the tree's own.
cmake_minimum_required(VERSION 3.25)
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# The words of the files and the files below the folders given, as variables
# "<prefix>_<word>". Notes are left out: a fixture note must not vouch for
# itself.
function(collect_words prefix)
  set(files)
  foreach(place IN LISTS ARGN)
    if(IS_DIRECTORY "${place}")
      file(GLOB_RECURSE found LIST_DIRECTORIES false "${place}/*")
      list(APPEND files ${found})
    elseif(EXISTS "${place}")
      list(APPEND files "${place}")
    endif()
  endforeach()
  list(FILTER files EXCLUDE REGEX "\\.md$")
  set(words)
  foreach(f IN LISTS files)
    file(READ "${f}" text)
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" found "${text}")
    list(APPEND words ${found})
  endforeach()
  list(REMOVE_DUPLICATES words)
  foreach(w IN LISTS words)
    set("${prefix}_${w}" 1 PARENT_SCOPE)
  endforeach()
endfunction()

collect_words(src "${ROOT}/src" "${ROOT}/scripts" "${ROOT}/cmake" "${ROOT}/packaging"
  "${ROOT}/bench" "${ROOT}/fuzz" "${ROOT}/tests" "${ROOT}/CMakeLists.txt")
collect_words(tests "${ROOT}/tests" "${ROOT}/CMakeLists.txt")

set(allowed)
if(DEFINED ALLOW)
  file(STRINGS "${ALLOW}" lines)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
      list(APPEND allowed "${line}")
    endif()
  endforeach()
endif()

# Appends message to failures unless every word is a "<prefix>_<word>".
macro(check_words prefix words message)
  foreach(w IN ITEMS ${words})
    if(NOT DEFINED "${prefix}_${w}")
      list(APPEND failures "${message}")
      break()
    endif()
  endforeach()
endmacro()

set(top_folders "src|tests|docs|scripts|bench|cmake|packaging|fuzz|\\.ci")
set(source_ext "h|cc|md|sh|cmake|txt|py|js|html|css|nsi|in|json")
set(ident "[A-Za-z_][A-Za-z0-9_]*")

set(failures)
set(count 0)
file(GLOB notes "${ROOT}/docs/*.md")
file(GLOB_RECURSE src_notes "${ROOT}/src/*.md")
list(FILTER src_notes EXCLUDE REGEX "/third_party/")
list(APPEND notes ${src_notes})
list(SORT notes)
foreach(note IN LISTS notes)
  file(RELATIVE_PATH note_name "${ROOT}" "${note}")
  file(READ "${note}" text)
  # List separators and brackets inside a span would split or nest it.
  string(REPLACE ";" " " text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  # Fenced blocks are pictures, not names.
  string(REGEX REPLACE "```[^`]*```" "" text "${text}")
  string(REGEX MATCHALL "`[^`\n]+`" spans "${text}")
  foreach(span IN LISTS spans)
    string(REGEX REPLACE "^`(.*)`$" "\\1" s "${span}")
    string(REGEX REPLACE "\\([^()]*\\)$" "" name "${s}")
    if(s IN_LIST allowed OR name IN_LIST allowed)
      continue()
    endif()
    if(s MATCHES "^(${top_folders})/[A-Za-z0-9_./-]*$"
       OR s MATCHES "^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*/[A-Za-z0-9_-]+\\.(${source_ext})$")
      math(EXPR count "${count} + 1")
      if(NOT EXISTS "${ROOT}/${s}" AND NOT EXISTS "${ROOT}/src/${s}")
        list(APPEND failures "${note_name}: no file ${s}")
      endif()
    elseif(s MATCHES "^[A-Z][A-Za-z0-9]*\\.[A-Z][A-Za-z0-9_]*$")
      math(EXPR count "${count} + 1")
      string(REPLACE "." ";" parts "${s}")
      check_words(tests "${parts}" "${note_name}: no test ${s}")
    elseif(name MATCHES "^${ident}(::${ident})*$"
           AND (name MATCHES "::|_|[a-z][A-Z]|^[A-Z][a-z]"))
      math(EXPR count "${count} + 1")
      string(REPLACE "::" ";" parts "${name}")
      check_words(src "${parts}" "${note_name}: no name ${name} in the code")
    endif()
  endforeach()
endforeach()

if(failures)
  list(REMOVE_DUPLICATES failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "notes that name what the tree does not have:\n  ${text}")
endif()
message(STATUS "notes hold for ${count} names")

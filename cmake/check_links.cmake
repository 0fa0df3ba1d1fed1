# Fails when an object of the library references a symbol that an object of
# a higher floor defines (the floors: cmake/floors.cmake, startup/README.md
# "Layering"), unless the crossing is one of those listed in CROSSINGS, the
# crossings that still exist and may only go away. A listed crossing that no
# longer occurs is named but does not fail: a build with other flags may
# reference a little differently. Each definition and reference is taken
# from `nm` and belongs to the folder of the source of its object (the
# folder beneath the target's CMakeFiles/<target>.dir/); only strong
# definitions count, since an inline function or template is defined in
# every object that uses it.
# Run as: cmake -DOBJECTS=<file naming the objects, one a line>
#               -DCROSSINGS=<list> [-DNM=<nm>] -P cmake/check_links.cmake
#   or with -DLISTING=<file of `nm -A -C` output> in place of OBJECTS.
# -DSHRINK=ON rewrites CROSSINGS without the entries that no longer occur.
cmake_minimum_required(VERSION 3.25)
if(NOT CROSSINGS OR (NOT OBJECTS AND NOT LISTING))
  message(FATAL_ERROR "check_links: CROSSINGS and OBJECTS or LISTING must be given")
endif()
if(NOT NM)
  set(NM nm)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/floors.cmake)

get_cmake_property(variables VARIABLES)
set(floors "")
foreach(variable ${variables})
  if(variable MATCHES "^floor_(.+)$")
    string(APPEND floors "${CMAKE_MATCH_1}=${${variable}} ")
  endif()
endforeach()
list(JOIN outside " " outside_folders)
set(awk_arguments -v "floors=${floors}" -v "other=${components_floor}" -v "outside=${outside_folders}"
    -v "list=${CROSSINGS}" -f ${CMAKE_CURRENT_LIST_DIR}/link_crossings.awk ${CROSSINGS})

if(LISTING)
  execute_process(COMMAND awk ${awk_arguments} ${LISTING}
                  OUTPUT_VARIABLE report RESULT_VARIABLE awk_result)
  set(nm_result 0)
else()
  file(STRINGS ${OBJECTS} objects)
  if(NOT objects)
    message(FATAL_ERROR "check_links: ${OBJECTS} names no objects")
  endif()
  execute_process(COMMAND ${NM} -A -C ${objects}
                  COMMAND awk ${awk_arguments} -
                  OUTPUT_VARIABLE report RESULTS_VARIABLE results)
  list(GET results 0 nm_result)
  list(GET results 1 awk_result)
endif()
if(NOT nm_result EQUAL 0 OR NOT awk_result EQUAL 0)
  message(FATAL_ERROR "check_links: nm or awk failed (${nm_result}, ${awk_result})")
endif()

string(REPLACE ";" "\\;" report "${report}")
string(REPLACE "\n" ";" report "${report}")
set(references 0)
set(crossings 0)
set(new "")
set(gone "")
set(kept "")
set(pairs "")
foreach(line IN LISTS report)
  if(line MATCHES "^(KNOWN|NEW) ([0-9]+) (.*)$")
    math(EXPR references "${references} + ${CMAKE_MATCH_2}")
    math(EXPR crossings "${crossings} + 1")
    if(CMAKE_MATCH_1 STREQUAL "NEW")
      list(APPEND new "${CMAKE_MATCH_3} (${CMAKE_MATCH_2})")
    else()
      list(APPEND kept "${CMAKE_MATCH_3}")
    endif()
  elseif(line MATCHES "^PAIR ([0-9]+) ([^ ]+) ([^ ]+)$")
    # Sorted by count, largest first: the count is padded for the sort.
    string(LENGTH "${CMAKE_MATCH_1}" width)
    math(EXPR pad "8 - ${width}")
    string(REPEAT "0" ${pad} zeros)
    list(APPEND pairs "${zeros}${CMAKE_MATCH_1} ${CMAKE_MATCH_2}/ -> ${CMAKE_MATCH_3}/")
  elseif(line MATCHES "^GONE (.*)$")
    list(APPEND gone "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^FOLDER (.*)$")
    list(APPEND defining "${CMAKE_MATCH_1}")
  endif()
endforeach()
# The library's objects define symbols on the lowest floor and the highest:
# a folder missing means the objects' paths were not read as they should be.
if(OBJECTS)
  foreach(folder kernel table session startup)
    if(NOT folder IN_LIST defining)
      message(FATAL_ERROR "check_links: no object of ${folder}/ defines a symbol in ${OBJECTS}")
    endif()
  endforeach()
endif()

list(LENGTH pairs pair_count)
list(SORT pairs ORDER DESCENDING)
message(STATUS "${references} references of ${crossings} symbols from a lower floor to a higher one, in ${pair_count} folder pairs")
set(shown 0)
foreach(entry IN LISTS pairs)
  if(shown EQUAL 10)
    break()
  endif()
  string(REGEX REPLACE "^0+" "" entry "${entry}")
  message(STATUS "  ${entry}")
  math(EXPR shown "${shown} + 1")
endforeach()
list(SORT gone)
foreach(entry IN LISTS gone)
  message(STATUS "no longer referenced, may leave ${CROSSINGS}: ${entry}")
endforeach()
if(SHRINK AND gone)
  file(STRINGS ${CROSSINGS} lines)
  set(text "")
  foreach(line IN LISTS lines)
    if(NOT line IN_LIST gone)
      string(APPEND text "${line}\n")
    endif()
  endforeach()
  file(WRITE ${CROSSINGS} "${text}")
endif()
if(new)
  list(SORT new)
  list(LENGTH new new_count)
  list(JOIN new "\n  " text)
  message(SEND_ERROR "${new_count} symbols referenced up the floors that ${CROSSINGS} does not list"
                     " (lower folder, higher folder, symbol, count); call up the floors through a"
                     " vector of calls filled at start-up:\n  ${text}")
endif()

# Fails when a file of the tree includes a header of a floor above its own,
# or another folder's internal header (a name ending in _int.h), or names a
# header by a path through "..". The floors,
# from the ground up, and what a folder of each may include besides its own
# folder and the floors below (startup/README.md, "Layering"; the map is
# cmake/floors.cmake):
#   base        kernel/                          the system's headers only
#   engine      database/ sql/                   kernel/
#   contracts   contract/                        kernel/
#   the components, in eight floors; on each, the folders may include one
#   another:
#     tables    table/                           the contracts, the engine, kernel/
#     drivers   san/                             and table/
#     road      storage/ sequential/ device/     and san/
#               library/
#     bitfiles  bitfile/                         and the road
#     database backup dbbackup/                  and bitfile/
#     device administration devadmin/            and dbbackup/
#     catalogue every other folder of the tree   and devadmin/
#     web       web/                             and the catalogue
#   dispatch    dispatch/ session/ (neither      the components and below
#               includes the other)
#   top         startup/                         everything
# The tests, benchmarks and fuzz targets (tests/, bench/, fuzz/) stand above
# the house and are not read; a test of a folder may open its internals.
# Run as: cmake -DROOT=<source tree> -P cmake/check_floors.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "check_floors: ROOT not given")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/floors.cmake)

file(GLOB entries LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/*)
set(folders "")
foreach(entry ${entries})
  if(IS_DIRECTORY ${ROOT}/${entry} AND NOT entry MATCHES "^[._]" AND NOT entry MATCHES "^build")
    list(APPEND folders ${entry})
  endif()
endforeach()

set(faults 0)
set(count 0)
foreach(folder ${folders})
  if(folder IN_LIST outside)
    continue()
  endif()
  floor_of(${folder} own)
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.y)
  foreach(file ${files})
    math(EXPR count "${count} + 1")
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
        continue()
      endif()
      set(header ${CMAKE_MATCH_1})
      # A path through ".." would hide the folder it reaches from this check.
      if(header MATCHES "(^|/)\\.\\.(/|$)")
        message(SEND_ERROR "${file}: includes ${header}, a path through ..; name the folder from the top of the tree")
        math(EXPR faults "${faults} + 1")
        continue()
      endif()
      if(NOT header MATCHES "/")
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" top "${header}")
      if(NOT top IN_LIST folders OR top STREQUAL folder)
        continue()
      endif()
      floor_of(${top} theirs)
      if(header MATCHES "_int\\.h$")
        message(SEND_ERROR "${file}: includes ${header}, an internal header of ${top}/")
        math(EXPR faults "${faults} + 1")
      elseif(theirs GREATER own OR (theirs EQUAL own AND (own LESS lowest_component_floor OR
                                                        own GREATER highest_component_floor)))
        message(SEND_ERROR "${file}: includes ${header}, a header of a floor above ${folder}/ or beside it")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults EQUAL 0)
  message(STATUS "${count} files include only their own folder's headers, the public headers of the floors below them and of their own floor of components")
endif()

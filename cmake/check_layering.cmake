# Fails when a file of a floor's folder includes a header of a folder above
# it. By default the floor is kernel/, which includes only its own headers
# and the system's; FOLDER names another folder and ALLOWED (a ;-list) the
# folders it may include besides its own (database/: kernel/).
# Run as: cmake -DROOT=<source tree> [-DFOLDER=database -DALLOWED=kernel]
#         -P cmake/check_layering.cmake
# (see kernel/README.md and database/README.md, "Layering").
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "check_layering: ROOT not given")
endif()
if(NOT FOLDER)
  set(FOLDER kernel)
endif()
set(allowed ${FOLDER} ${ALLOWED})

# The folders of the tree: an include <folder/...> of one of them is a
# project header too, whatever the brackets.
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/*)
set(folders "")
foreach(entry ${entries})
  if(IS_DIRECTORY ${ROOT}/${entry} AND NOT entry MATCHES "^\\.")
    list(APPEND folders ${entry})
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${FOLDER}/*.h ${ROOT}/${FOLDER}/*.cpp)
set(faults 0)
foreach(file ${files})
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
      set(header ${CMAKE_MATCH_1})
      string(REGEX REPLACE "/.*" "" top "${header}")
      set(project_header FALSE)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"" OR (header MATCHES "/" AND top IN_LIST folders))
        set(project_header TRUE)
      endif()
      if(project_header AND (NOT header MATCHES "/" OR NOT top IN_LIST allowed))
        message(SEND_ERROR "${file}: includes ${header}, a header above ${FOLDER}/")
        math(EXPR faults "${faults} + 1")
      endif()
    endif()
  endforeach()
endforeach()
list(LENGTH files count)
if(faults EQUAL 0)
  string(REPLACE ";" ", " names "${allowed}")
  message(STATUS "${FOLDER}/: ${count} files include only headers of ${names} and the system's")
endif()

# Fails when a file of kernel/ includes a header of a folder above the
# kernel: the kernel includes only its own headers and the system's.
# Run as: cmake -DROOT=<source tree> -P cmake/check_layering.cmake
# (see kernel/README.md, "Layering").
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "check_layering: ROOT not given")
endif()

# The folders of the tree: an include <folder/...> of one of them is a
# project header too, whatever the brackets.
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/*)
set(folders "")
foreach(entry ${entries})
  if(IS_DIRECTORY ${ROOT}/${entry} AND NOT entry MATCHES "^\\.")
    list(APPEND folders ${entry})
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/kernel/*.h ${ROOT}/kernel/*.cpp)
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
      if(project_header AND NOT header MATCHES "^kernel/")
        message(SEND_ERROR "${file}: includes ${header}, a header above the kernel")
        math(EXPR faults "${faults} + 1")
      endif()
    endif()
  endforeach()
endforeach()
list(LENGTH files count)
if(faults EQUAL 0)
  message(STATUS "kernel/: ${count} files include only kernel and system headers")
endif()

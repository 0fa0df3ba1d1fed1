# The floors of the tree, from the ground up (startup/README.md, "Layering"):
# the one map that the include check (check_floors.cmake) and the check of
# the library's references (check_links.cmake) both read.
#   base        kernel/
#   engine      database/ sql/
#   contracts   contract/
#   verbs       verb/ (the verb transport: the kernel and the contracts)
#   the components, in eight floors:
#     tables    table/
#     drivers   san/
#     road      storage/ sequential/ device/ library/ (in calls already in
#               order from the ground up: device/, sequential/, storage/,
#               library/; device/ reaches the three above it only through
#               its vectors of calls. They share a floor while device/ still
#               includes the library manager's records, library/mm.h)
#     bitfiles  bitfile/
#     database backup dbbackup/
#     device administration devadmin/
#     catalogue every other folder of the tree
#     web       web/ (the web sessions)
#   the top of the sessions: dispatch/ and the session manager session/,
#               which includes none of the other
#   top         startup/
# The tests, benchmarks and fuzz targets stand above the house and are not
# read.
set(floor_kernel 1)
set(floor_database 2)
set(floor_sql 2)
set(floor_contract 3)
set(floor_verb 4)
set(floor_table 5)
set(floor_san 6)
foreach(road storage sequential device library)
  set(floor_${road} 7)
endforeach()
set(floor_bitfile 8)
set(floor_dbbackup 9)
set(floor_devadmin 10)
set(components_floor 11)
set(floor_web 12)
set(floor_session 13)
set(floor_dispatch 13)
set(floor_startup 14)
# The floors of the components, whose folders may include one another.
set(lowest_component_floor 5)
set(highest_component_floor 12)
set(outside tests bench fuzz cmake messages)

function(floor_of folder out)
  if(DEFINED floor_${folder})
    set(${out} ${floor_${folder}} PARENT_SCOPE)
  else()
    set(${out} ${components_floor} PARENT_SCOPE)
  endif()
endfunction()

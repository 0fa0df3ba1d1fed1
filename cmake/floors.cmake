# The floors of the tree, from the ground up (startup/README.md, "Layering"):
# the one map that the include check (check_floors.cmake) and the check of
# the library's references (check_links.cmake) both read.
#   base        kernel/
#   engine      database/ sql/
#   contracts   contract/
#   verbs       verb/ (the verb transport: the kernel and the contracts)
#   the components, in eleven floors:
#     tables    table/
#     drivers   san/
#     the road, a floor a folder from the ground up:
#       device/ (the drive engines; the three above it only through its
#               vectors of calls), sequential/, storage/, library/ (the
#               library manager)
#     bitfiles  bitfile/
#     database backup dbbackup/
#     device administration devadmin/ (above the library manager)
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
set(floor_device 7)
set(floor_sequential 8)
set(floor_storage 9)
set(floor_library 10)
set(floor_bitfile 11)
set(floor_dbbackup 12)
set(floor_devadmin 13)
set(components_floor 14)
set(floor_web 15)
set(floor_session 16)
set(floor_dispatch 16)
set(floor_startup 17)
# The floors of the components, whose folders may include one another.
set(lowest_component_floor 5)
set(highest_component_floor 15)
set(outside tests bench fuzz cmake messages)

function(floor_of folder out)
  if(DEFINED floor_${folder})
    set(${out} ${floor_${folder}} PARENT_SCOPE)
  else()
    set(${out} ${components_floor} PARENT_SCOPE)
  endif()
endfunction()

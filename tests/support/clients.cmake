# The test clients of the README, built with the tests and by `make run`
# (which builds no test): the protocol clients of verbs and of a client node,
# and the two command-line programs over them. They are test tools, not a
# part of the product, and need nothing beyond the program's own library.
set(zoz_clients_dir ${CMAKE_SOURCE_DIR}/tests/support)
add_library(zozclientsupport STATIC ${zoz_clients_dir}/verb_client.cpp ${zoz_clients_dir}/node_client.cpp
            ${zoz_clients_dir}/proxy_client.cpp)
target_include_directories(zozclientsupport PUBLIC ${CMAKE_SOURCE_DIR})

# zozadmin: the command-line administrative client over the protocol client.
add_executable(zozadmin ${zoz_clients_dir}/admin_client.cpp)
# zozclient: the command-line backup client over the client node.
add_executable(zozclient ${zoz_clients_dir}/node_frontend.cpp)
foreach(client zozadmin zozclient)
  target_link_libraries(${client} PRIVATE zozclientsupport -Wl,--whole-archive zoz -Wl,--no-whole-archive
                        Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(${client} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
endforeach()

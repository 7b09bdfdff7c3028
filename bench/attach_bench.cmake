# Memory of an attachment at the size limit: its encoding, and a whole sending session to a
# server on 127.0.0.1, against the program's own memory + twice the file; a plain program.
add_executable(attach_bench ${CMAKE_CURRENT_LIST_DIR}/attach_bench.cpp)
target_link_libraries(attach_bench PRIVATE vnocore Qt6::Widgets Qt6::Network OpenSSL::Crypto)

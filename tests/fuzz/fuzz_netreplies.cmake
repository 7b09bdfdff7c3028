# What a SOCKS proxy and an SMTP server send back: the SOCKS handshake and the SMTP reply reader.
vno_add_fuzzer(fuzz_netreplies SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_netreplies.cpp LIBS vno_net)
set_target_properties(fuzz_netreplies PROPERTIES AUTOMOC OFF AUTOUIC OFF)

# The "Chain:" field check and the chain the packet maker then reads.
vno_add_fuzzer(fuzz_chain SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_chain.cpp LIBS vnocore)

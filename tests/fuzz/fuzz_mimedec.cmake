vno_add_fuzzer(fuzz_mimedec SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mimedec.cpp LIBS vnocore)

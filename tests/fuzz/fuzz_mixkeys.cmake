vno_add_fuzzer(fuzz_mixkeys SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mixkeys.cpp LIBS vno_mixlib)

# allpingers.txt (the index of statistics sources) and mix.tls, as downloaded.
vno_add_fuzzer(fuzz_pingerfiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pingerfiles.cpp LIBS vnocore)

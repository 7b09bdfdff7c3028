# The statistics pages' checks (rlist.txt, mlist.txt, pubring.mix), middleman marking, caps.
vno_add_fuzzer(fuzz_statspages SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_statspages.cpp LIBS vnocore)

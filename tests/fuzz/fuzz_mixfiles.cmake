# The program's readers of the remailer data files (mlist.txt, rlist.txt, pubring.mix lines).
vno_add_fuzzer(fuzz_mixfiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mixfiles.cpp LIBS vnocore)

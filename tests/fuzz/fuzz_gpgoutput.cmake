# gpg's key listings and status and error lines, and what is judged from them.
vno_add_fuzzer(fuzz_gpgoutput SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_gpgoutput.cpp LIBS vnocore)

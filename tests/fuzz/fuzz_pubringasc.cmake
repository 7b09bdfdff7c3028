# pubring.asc as a download takes it in: armour blocks and their checksums.
vno_add_fuzzer(fuzz_pubringasc SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pubringasc.cpp LIBS vnocore)

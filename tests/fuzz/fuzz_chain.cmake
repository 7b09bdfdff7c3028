# The "Chain:" field check and the chain the packet maker then reads.
vno_add_fuzzer(fuzz_chain SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_chain.cpp LIBS vnocore)
target_compile_definitions(fuzz_chain PRIVATE
  VNO_FUZZ_KEYRING="${PROJECT_SOURCE_DIR}/tests/data/remailer/remailer-2026/pubring.mix")

# Replies, follow-ups and nym messages built from handed-over text; the nym reply cleaner.
vno_add_fuzzer(fuzz_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_replies.cpp LIBS vnocore)

vno_add_bench(mailbox_bench ${CMAKE_CURRENT_LIST_DIR}/mailbox_bench.cpp)

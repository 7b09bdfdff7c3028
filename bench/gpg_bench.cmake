vno_add_bench(gpg_bench ${CMAKE_CURRENT_LIST_DIR}/gpg_bench.cpp)

vno_add_bench(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)

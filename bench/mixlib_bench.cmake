vno_add_bench(mixlib_bench ${CMAKE_CURRENT_LIST_DIR}/mixlib_bench.cpp)
target_link_libraries(mixlib_bench PRIVATE vno_mixlib)

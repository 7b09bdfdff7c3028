vno_add_bench(net_bench ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
target_compile_definitions(net_bench PRIVATE VNO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

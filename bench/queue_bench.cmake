vno_add_bench(queue_bench ${CMAKE_CURRENT_LIST_DIR}/queue_bench.cpp)
target_include_directories(queue_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(queue_bench PRIVATE
  VNO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/data/remailer")

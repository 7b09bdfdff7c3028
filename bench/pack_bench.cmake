# Pack database on about 200 MB, plain and in Secure Mode, against cp + fsync + rename of the file.
vno_add_bench(pack_bench ${CMAKE_CURRENT_LIST_DIR}/pack_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/gpghome.cpp)
target_include_directories(pack_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)

# Queue to the durable write of a 50 MB database, plain and in Secure Mode, against a bare write +
# fsync; the longest gap of the event loop meanwhile; a change with writing behind until it is on
# disk.
vno_add_bench(durable_bench ${CMAKE_CURRENT_LIST_DIR}/durable_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/gpghome.cpp ${PROJECT_SOURCE_DIR}/tests/support/coreenv.cpp)
target_include_directories(durable_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)

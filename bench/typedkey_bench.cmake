# Start to the first typed key on screen: the real program against startup_bench's bare Qt
# program on an X server, a preloaded library typing the key and reporting it drawn.
add_library(typedkey_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/typedkey_shim.cpp)
target_link_libraries(typedkey_shim PRIVATE Qt6::Widgets)
vno_add_bench(typedkey_bench ${CMAKE_CURRENT_LIST_DIR}/typedkey_bench.cpp)
add_dependencies(typedkey_bench vno startup_bare typedkey_shim)
target_compile_definitions(typedkey_bench PRIVATE VNO_PROGRAM="$<TARGET_FILE:vno>"
  VNO_BARE_PROGRAM="$<TARGET_FILE:startup_bare>" VNO_TYPEDKEY_SHIM="$<TARGET_FILE:typedkey_shim>")

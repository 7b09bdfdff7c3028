# The settings file through the schema's readers, comma texts, stored font texts.
vno_add_fuzzer(fuzz_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings.cpp LIBS vnocore)

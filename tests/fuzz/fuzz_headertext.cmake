# Header fields declared for mail: encoded words by the fields' syntax, RFC 2231 parameters,
# folding.
vno_add_fuzzer(fuzz_headertext SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_headertext.cpp LIBS vno_text)
set_target_properties(fuzz_headertext PROPERTIES AUTOMOC OFF AUTOUIC OFF)

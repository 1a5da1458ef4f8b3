# The Params of a host function are checked as the code compiles: tests/compile/params_misuse.cpp
# compiles as it is, and each fault fails to compile naming what is wrong (clang names a
# misspelled name's Get as a template argument that is not valid).
# cmake -DCXX=... -DSOURCE_DIR=... -P params_compile_check.cmake
set(source ${SOURCE_DIR}/tests/compile/params_misuse.cpp)
set(flags -std=c++17 -fsyntax-only -I${SOURCE_DIR} -I${SOURCE_DIR}/include)
execute_process(COMMAND ${CXX} ${flags} ${source} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the file without a fault does not compile:\n${errors}")
endif()
foreach(fault_and_word
        "MISSPELLED_NAME:NameIsNotOneOfTheParams|invalid explicitly-specified argument" "OTHER_BRACKET_NAME:NameDiffersFromTheItemsBracketName"
        "NAME_MISSING:NamesAreFewerThanTheSignaturesItems"
        "NAME_TOO_MANY:NamesAreMoreThanTheSignaturesItems" "INDEX_PAST_THE_END:not an item")
  string(REPLACE ":" ";" pair ${fault_and_word})
  list(GET pair 0 fault)
  list(GET pair 1 word)
  execute_process(COMMAND ${CXX} ${flags} -DQV_FAULT_${fault} ${source}
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0)
    message(FATAL_ERROR "${fault} compiles")
  endif()
  if(NOT errors MATCHES "${word}")
    message(FATAL_ERROR "${fault} fails without naming ${word}:\n${errors}")
  endif()
endforeach()

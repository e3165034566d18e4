# Run after the tool is linked (cmake -DNM=... -DBINARY=... -DLIST=... -P this file). Every
# OpenSSL function the tool calls must have its entry point in openssl_lazy/symbols.inc; one
# that has none is imported from the library itself, which then loads at every start again.
# The build fails and names each such function with the line to add.
execute_process(COMMAND ${NM} -D --undefined-only ${BINARY}
                OUTPUT_VARIABLE imports RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not list the imports of ${BINARY}")
endif()
string(REGEX MATCHALL "[A-Za-z0-9_]+@+OPENSSL_[0-9.]+" missing "${imports}")
if(missing)
  list(TRANSFORM missing REPLACE "@+.*" "")
  list(REMOVE_DUPLICATES missing)
  list(JOIN missing "\n  " names)
  message(FATAL_ERROR "these OpenSSL functions are called without an entry in ${LIST}; add "
                      "QUILLO_LAZY_SSL(name) or QUILLO_LAZY_CRYPTO(name) for each:\n  ${names}")
endif()

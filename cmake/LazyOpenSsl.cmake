# The tool's start-up cost. Mapping and relocating libssl and libcrypto costs about as much
# as the rest of a plain-http run, so the tool loads them on its first https request
# (src/client/http/openssl_lazy: an entry point per OpenSSL function that loads the library on
# first use). They stay shared libraries, so the distribution's security updates apply. Only
# for x86-64 Linux; elsewhere, and in sanitizer or fuzzing builds, they are linked as usual.
option(QUILLO_LAZY_OPENSSL "Load OpenSSL's libraries on the tool's first https request" ON)
if(QUILLO_LAZY_OPENSSL AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT QUILLO_SANITIZE AND NOT QUILLO_FUZZ)
  enable_language(ASM)
  set(lazy_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/client/http/openssl_lazy)
  target_sources(quillo-create-remote PRIVATE ${lazy_dir}/trampolines.S ${lazy_dir}/loader.cpp)
  set_property(SOURCE ${lazy_dir}/trampolines.S APPEND PROPERTY OBJECT_DEPENDS ${lazy_dir}/symbols.inc)
  target_compile_definitions(quillo-create-remote PRIVATE
    QUILLO_LIBSSL_SONAME="libssl.so.${OPENSSL_VERSION_MAJOR}"
    QUILLO_LIBCRYPTO_SONAME="libcrypto.so.${OPENSSL_VERSION_MAJOR}")
  # With every OpenSSL function defined by the entry points, neither library is needed at
  # start-up any more; a function missing from symbols.inc brings the library back as needed.
  target_link_options(quillo-create-remote PRIVATE LINKER:--as-needed)
  # The entry points are checked against what the linked tool imports: a new OpenSSL call
  # without its entry in symbols.inc fails the build instead of loading OpenSSL at start-up.
  add_custom_command(TARGET quillo-create-remote POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DBINARY=$<TARGET_FILE:quillo-create-remote>
            -DLIST=${lazy_dir}/symbols.inc -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CheckLazyOpenSsl.cmake
    VERBATIM)
  # The package still needs libssl, though the binary no longer names it.
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libssl${OPENSSL_VERSION_MAJOR} (>= ${OPENSSL_VERSION_MAJOR}.0.0)")
  if(QUILLO_TESTS AND CMAKE_READELF)
    add_test(NAME tool_loads_openssl_on_demand
      COMMAND sh -c "! '${CMAKE_READELF}' -d \"$0\" | grep -E 'NEEDED.*lib(ssl|crypto)[.]so'"
              $<TARGET_FILE:quillo-create-remote>)
  endif()
endif()

# The development CA and a certificate for localhost and 127.0.0.1 that it signs, made in the
# build tree when it is configured (again when the certificate has less than 30 days left). The
# CA's key never leaves the build tree, and nothing installs any of these files: only this
# machine's build trusts the CA, through SSL_CERT_FILE.
#
# zelk_make_dev_tls(<dir>) leaves ca.pem, localhost.pem and localhost.key in <dir>.
function(zelk_make_dev_tls dir)
  find_program(ZELK_OPENSSL openssl REQUIRED)
  if(EXISTS ${dir}/localhost.pem AND EXISTS ${dir}/localhost.key AND EXISTS ${dir}/ca.pem)
    execute_process(COMMAND ${ZELK_OPENSSL} x509 -checkend 2592000 -noout -in ${dir}/localhost.pem
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      return()
    endif()
  endif()
  message(STATUS "Making the development CA and localhost certificate in ${dir}")
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  set(_ec "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes")
  file(WRITE ${dir}/localhost.ext
    "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n")
  set(_steps
    "req -x509 ${_ec} -keyout ca.key -out ca.pem -days 3650 -subj /CN=ZelkVPN-development-CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
    "req ${_ec} -keyout localhost.key -out localhost.csr -subj /CN=localhost"
    "x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out localhost.pem -days 825 -extfile localhost.ext")
  foreach(_step ${_steps})
    separate_arguments(_args UNIX_COMMAND "${_step}")
    execute_process(COMMAND ${ZELK_OPENSSL} ${_args} WORKING_DIRECTORY ${dir}
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      file(REMOVE_RECURSE ${dir})
      message(FATAL_ERROR "openssl could not make the development TLS files: ${_out}")
    endif()
  endforeach()
  file(CHMOD ${dir}/ca.key ${dir}/localhost.key PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

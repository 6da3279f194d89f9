# The lab PKI of the IEEE 2030.5 test server and the simulated DER client: one root, one
# intermediate, a server certificate and a client certificate (ECDSA P-256 keys throughout, as
# the server's one cipher suite needs an ECDSA server key). Run by the build:
#   cmake -DOUT_DIR=<folder> [-DSERVER_DIR=<folder> -DCLIENT_DIR=<folder>] -P gen_lab_pki.cmake
# OUT_DIR receives the whole set under plain names (root.pem, inter.pem, server.pem = leaf and
# intermediate, server.key, client.pem = leaf and intermediate, client.key, *_leaf.pem).
# SERVER_DIR / CLIENT_DIR, when given, receive the default file names the program looks for;
# files already there are kept (a user's own certificates are never replaced), and a set is only
# written whole. Private keys are written with mode 0600; no key is ever printed.
cmake_minimum_required(VERSION 3.25)
if(NOT OUT_DIR)
  message(FATAL_ERROR "gen_lab_pki: OUT_DIR is required")
endif()
find_program(OPENSSL openssl REQUIRED)
set(DAYS 3650)

file(MAKE_DIRECTORY ${OUT_DIR})
file(LOCK ${OUT_DIR}/.lock GUARD PROCESS TIMEOUT 120)

function(run_openssl)
  execute_process(COMMAND ${OPENSSL} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gen_lab_pki: openssl ${ARGV0} failed: ${err}")
  endif()
endfunction()

function(make_key name)
  run_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${name}.key)
  file(CHMOD ${WORK}/${name}.key PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

# Signs <name>.csr with <ca> using the extension section <section> of ext.cnf.
function(sign name ca section)
  string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef serial)
  run_openssl(x509 -req -in ${name}.csr -CA ${ca}.pem -CAkey ${ca}.key -set_serial 0x1${serial}
              -days ${DAYS} -sha256 -extfile ext.cnf -extensions ${section} -out ${name}_leaf.pem)
endfunction()

set(have_set TRUE)
foreach(f root.pem inter.pem server.pem server.key client.pem client.key)
  if(NOT EXISTS ${OUT_DIR}/${f})
    set(have_set FALSE)
  endif()
endforeach()

if(NOT have_set)
  set(WORK ${OUT_DIR}/.work)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  file(WRITE ${WORK}/ext.cnf "[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[inter]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = clientAuth, serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
")
  make_key(root)
  run_openssl(req -x509 -new -key root.key -subj "/O=Korvane Lab/CN=Korvane Lab Root CA"
              -days ${DAYS} -sha256 -config ext.cnf -extensions ca -out root.pem)
  foreach(entry "inter|ca|/O=Korvane Lab/CN=Korvane Lab Intermediate CA|inter"
               "server|inter|/O=Korvane Lab/CN=localhost|server"
               "client|inter|/O=Korvane Lab/CN=der_sim_001|client")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 issuer)
    list(GET entry 2 subject)
    list(GET entry 3 section)
    if(issuer STREQUAL "ca")
      set(issuer root)
    endif()
    make_key(${name})
    run_openssl(req -new -key ${name}.key -subj "${subject}" -out ${name}.csr)
    sign(${name} ${issuer} ${section})
    if(name STREQUAL "inter")
      file(RENAME ${WORK}/inter_leaf.pem ${WORK}/inter.pem)
    endif()
  endforeach()
  file(READ ${WORK}/inter.pem inter_pem)
  foreach(name server client)
    file(READ ${WORK}/${name}_leaf.pem leaf_pem)
    file(WRITE ${WORK}/${name}.pem "${leaf_pem}${inter_pem}")
  endforeach()
  foreach(f root.key inter.key server.key client.key root.pem inter.pem server_leaf.pem
            client_leaf.pem server.pem client.pem)
    file(RENAME ${WORK}/${f} ${OUT_DIR}/${f})
  endforeach()
  file(REMOVE_RECURSE ${WORK})
endif()

# Copies the set under its default names into `dir`, unless any of them is there already.
function(install_set dir)
  set(pairs ${ARGN})
  set(any_present FALSE)
  set(i 0)
  list(LENGTH pairs n)
  while(i LESS n)
    math(EXPR j "${i} + 1")
    list(GET pairs ${j} target)
    if(EXISTS ${dir}/${target})
      set(any_present TRUE)
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  if(any_present)
    return()
  endif()
  file(MAKE_DIRECTORY ${dir})
  set(i 0)
  while(i LESS n)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} source)
    list(GET pairs ${j} target)
    file(COPY_FILE ${OUT_DIR}/${source} ${dir}/.${target}.tmp)
    if(source MATCHES "\\.key$")
      file(CHMOD ${dir}/.${target}.tmp PERMISSIONS OWNER_READ OWNER_WRITE)
    endif()
    file(RENAME ${dir}/.${target}.tmp ${dir}/${target})
    math(EXPR i "${i} + 2")
  endwhile()
endfunction()

# Both folders must come from one root, so that the default client talks to the default server.
file(READ ${OUT_DIR}/root.pem out_root)
foreach(dir ${SERVER_DIR} ${CLIENT_DIR})
  if(EXISTS ${dir}/prb-root.pem)
    file(READ ${dir}/prb-root.pem dir_root)
    if(NOT dir_root STREQUAL out_root)
      message(WARNING "gen_lab_pki: ${dir} holds certificates of another root; the lab set is "
                      "not installed where files are present. Remove both certificate folders "
                      "to get one matching lab set.")
    endif()
  endif()
endforeach()

if(SERVER_DIR)
  file(MAKE_DIRECTORY ${SERVER_DIR})
  file(LOCK ${SERVER_DIR}/.lock GUARD PROCESS TIMEOUT 120)
  install_set(${SERVER_DIR}
    server.pem prb-svr_mca-mica-dev_53630-10-1_00001.pem
    server.key prb-key_dev_53630-10-1_00001.pem
    root.pem prb-root.pem)
  file(LOCK ${SERVER_DIR}/.lock RELEASE)
endif()
if(CLIENT_DIR)
  file(MAKE_DIRECTORY ${CLIENT_DIR})
  file(LOCK ${CLIENT_DIR}/.lock GUARD PROCESS TIMEOUT 120)
  install_set(${CLIENT_DIR}
    client.pem prb-cli_mca-mica-dev_1400-13-1-1_der_sim_001.pem
    client.key prb-key_dev_1400-13-1-1_der_sim_001.pem
    root.pem prb-root.pem)
  file(LOCK ${CLIENT_DIR}/.lock RELEASE)
endif()

#pragma once
// A throw-away CA and server certificate made by openssl for the transport
// tests on 127.0.0.1, and whether python3-websockets is there to talk to.
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_files.hpp"

namespace wevi_test {

// CA "ca.pem" and a server certificate "srv.pem"/"srv.key" for
// DNS:localhost and IP:127.0.0.1, like a self-hosted relay's.
inline bool make_test_ca(const TempDir& d) {
  std::ofstream(d.file("srv.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                      "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  std::string cmd =
      "set -e; cd " + d.path().string() +
      "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=wevi-test-CA"
      " -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null;"
      " openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
      " -keyout srv.key -out srv.csr 2>/dev/null;"
      " openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile srv.ext"
      " -out srv.pem 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

inline bool have_python_websockets() {
  return std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0;
}

}  // namespace wevi_test

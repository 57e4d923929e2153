#pragma once
// For tests: authorities and the certificates they sign, made by the openssl command
// line in a directory of the test's (NAME.pem, NAME.key; keys chmod 600).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace picserver::testing {

inline void RunShell(const std::string& command) {
  ASSERT_EQ(std::system(("sh -c '" + command + "' >/dev/null 2>&1").c_str()), 0) << command;
}

// A self-signed P-256 authority.
inline void MakeAuthority(const std::filesystem::path& dir, const std::string& name) {
  RunShell("cd " + dir.string() + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
           name + ".key -out " + name + ".pem -days 2 -subj /CN=" + name);
}

// A certificate signed by ca, for localhost and 127.0.0.1 (server) or for clients, with
// the common name name.
inline void MakeCertificate(const std::filesystem::path& dir, const std::string& ca, const std::string& name,
                            bool server) {
  std::ofstream(dir / (name + ".ext")) << (server ? "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                                  : "extendedKeyUsage=clientAuth\n");
  RunShell("cd " + dir.string() + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
           ".key -out " + name + ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name + ".csr -CA " + ca +
           ".pem -CAkey " + ca + ".key -CAcreateserial -out " + name + ".pem -days 2 -extfile " + name +
           ".ext && chmod 600 " + name + ".key");
}

}  // namespace picserver::testing

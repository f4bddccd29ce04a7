#pragma once
// A throw-away certificate authority and a server certificate signed by it, written as PEM
// files, for TLS tests against local peers.
#include <filesystem>
#include <string>
#include <vector>

namespace orvalis::testing {

struct TestCertificates {
  std::filesystem::path ca_cert;      // PEM of the authority
  std::filesystem::path server_cert;  // PEM of the server certificate
  std::filesystem::path server_key;   // PEM of its private key
};

// Writes the three files into dir; the server certificate names `dns_names` (subjectAltName).
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& dns_names);

}  // namespace orvalis::testing

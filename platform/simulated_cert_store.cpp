/*
 * Imitates certutil on an in-memory list of root certificates. handle recognises a command and
 * passes it to list or add_file, which return the exit code and text that certutil would. PEM
 * input goes through entry_from_pem, whether it comes from a file or from add_pem, and the
 * thumbprint decides whether two certificates are the same. One mutex guards the entries, the
 * counters and the configured outcomes, so tests can change the latter between commands.
 */
#include "platform/simulated_cert_store.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "core/encoding.h"
#include "core/strings.h"

namespace orvalis {

namespace {

// HRESULTs as certutil returns them (its exit code).
constexpr int HR_FILE_NOT_FOUND = static_cast<int>(0x80070002u);
constexpr int HR_ACCESS_DENIED = static_cast<int>(0x80070005u);
constexpr int HR_CANCELLED = static_cast<int>(0x800704C7u);
constexpr int HR_INVALID_ARG = static_cast<int>(0x80070057u);
// The cast wraps to a negative exit code: 0x80092005 becomes -2146885627, the number that the
// answer text also shows.
constexpr int HR_CRYPT_E_EXISTS = static_cast<int>(0x80092005u);

const char* STORE_HEADER = "Root \"Trusted Root Certification Authorities\"\r\n";

// certutil's answer: the store's header line, then the rest. Appended, since GCC 12 at -O2 takes
// `std::string(header) + literal` for an out-of-bounds copy.
std::string store_answer(std::initializer_list<std::string_view> parts) {
  std::string text(STORE_HEADER);
  for (auto part : parts) text.append(part);
  return text;
}

// cn receives the whole subject as name_text prints it, not just the common name.
std::string added_answer(const std::string& cn) {
  return store_answer({"Signature matches Public Key\r\nCertificate \"", cn,
                       "\" added to store.\r\nCertUtil: -addstore command completed successfully.\r\n"});
}

std::string name_text(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without the ESC_MSB flag, non-ASCII characters stay as UTF-8 instead of turning into backslash
  // escapes.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so it is copied before BIO_free.
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

// Month/day/year with a 12-hour clock, in GMT as OpenSSL delivers it: 00:07 on 2 January 2025
// becomes "1/2/2025 12:07 AM", and 13:05 becomes "1:05 PM".
std::string certutil_time(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  // Hours 0 and 12 both leave remainder 0 and must show as 12.
  int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%02d %s", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, hour,
                tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

// Reads the first certificate in the text; nullopt when there is none that parses.
std::optional<SimulatedCertStore::Entry> entry_from_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return std::nullopt;
  SimulatedCertStore::Entry e;
  e.subject = name_text(X509_get_subject_name(cert));
  e.issuer = name_text(X509_get_issuer_name(cert));
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  // BN_bn2hex writes whole bytes, so serial 10 becomes "0A" and then "0a". The buffer is OpenSSL's
  // and goes back through OPENSSL_free.
  char* hex = BN_bn2hex(bn);
  e.serial_hex = to_lower(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  // Both time pointers belong to cert, so they are used before X509_free.
  e.not_before = certutil_time(X509_get0_notBefore(cert));
  e.not_after = certutil_time(X509_get0_notAfter(cert));
  // A null pointer asks i2d_X509 to allocate the buffer itself.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  // Hashing the DER bytes gives the same certificate the same thumbprint, however its PEM text is
  // wrapped.
  e.thumbprint = to_lower(sha1_hex_upper(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n))));
  OPENSSL_free(der);
  X509_free(cert);
  return e;
}

}  // namespace

SimulatedCertStore::SimulatedCertStore() {
  // Unrelated roots, with made-up hashes, so that the listing is never trivially empty.
  const char* names[][2] = {{"CN=Example Global Root G2, O=Example Trust, C=US", "1/1/2013 12:00 PM"},
                            {"CN=Sample Assured ID Root CA, OU=www.sample.test, O=Sample Inc, C=US", "11/10/2006 8:00 AM"},
                            {"CN=Demo Root Certificate Authority 2011, O=Demo Corporation, C=US", "3/22/2011 3:05 PM"}};
  int i = 0;
  for (auto& n : names) {
    Entry e;
    // Equal subject and issuer make list print the root certificate line for these.
    e.subject = e.issuer = n[0];
    e.serial_hex = md5_hex(std::string("serial") + n[0]);
    e.not_before = n[1];
    e.not_after = "1/15/2038 12:00 PM";
    // 32 digits from one MD5 plus 8 from another give 40, the length of a SHA-1 thumbprint.
    e.thumbprint = md5_hex(n[0]) + md5_hex(std::to_string(i++)).substr(0, 8);
    entries_.push_back(e);
  }
}

// Matches commands without regard to case and by exact argument count; the file path is taken from
// args, not from the lowered copy, to keep its spelling. Takes no lock, because list and add_file
// lock mu_ themselves.
WinProcessResult SimulatedCertStore::handle(const std::vector<std::string>& args) {
  std::vector<std::string> lower;
  for (auto& a : args) lower.push_back(to_lower(a));
  if (lower.size() == 3 && lower[0] == "-user" && lower[1] == "-store" && lower[2] == "root") return list();
  if (lower.size() == 5 && lower[0] == "-user" && lower[1] == "-addstore" && lower[2] == "-f" && lower[3] == "root")
    return add_file(args[4]);
  return {HR_INVALID_ARG, "CertUtil: Unknown arg: " + (args.empty() ? std::string() : args.back()) +
                              "\r\nCertUtil: The parameter is incorrect.\r\n"};
}

WinProcessResult SimulatedCertStore::list() const {
  std::lock_guard lk(mu_);
  // Counts failed queries too; mutable, since list is const.
  queries_++;
  if (query_fails_)
    return {HR_ACCESS_DENIED, store_answer({"CertUtil: -store command FAILED: 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)\r\n"
                                  "CertUtil: Access is denied.\r\n"})};
  std::ostringstream out;
  out << STORE_HEADER;
  int i = 0;
  // Certificates are numbered from 0 in the order they were added, so numbers shift after a
  // removal.
  for (auto& e : entries_) {
    out << "================ Certificate " << i++ << " ================\r\n"
        << "Serial Number: " << e.serial_hex << "\r\n"
        << "Issuer: " << e.issuer << "\r\n"
        << " NotBefore: " << e.not_before << "\r\n"
        << " NotAfter: " << e.not_after << "\r\n"
        << "Subject: " << e.subject << "\r\n"
        << "Signature matches Public Key\r\n"
        << (e.subject == e.issuer ? "Root Certificate: Subject matches Issuer\r\n" : "")
        << "Cert Hash(sha1): " << e.thumbprint << "\r\n"
        << "No key provider information\r\n"
        << "Cannot find the certificate and private key for decryption.\r\n\r\n";
  }
  out << "CertUtil: -store command completed successfully.\r\n";
  return {0, out.str()};
}

// Reads the file before locking, so disk access does not hold up other callers. A missing or
// unparsable file gets its own answer whatever add_behaviour_ says.
WinProcessResult SimulatedCertStore::add_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::lock_guard lk(mu_);
  // Counts attempts, including those that fail.
  adds_++;
  // Tells whether the file could be opened. An empty file passes and ends in the bad tag answer
  // below.
  if (!in)
    return {HR_FILE_NOT_FOUND, "CertUtil: -addstore command FAILED: 0x80070002 (WIN32: 2 ERROR_FILE_NOT_FOUND)\r\n"
                               "CertUtil: The system cannot find the file specified.\r\n"};
  auto entry = entry_from_pem(ss.str());
  if (!entry)
    return {static_cast<int>(0x80093102u),
            "CertUtil: -addstore command FAILED: 0x80093102 (ASN: 258 CRYPT_E_ASN1_BADTAG)\r\n"
            "CertUtil: ASN1 bad tag value met.\r\n"};
  // Called below with mu_ already held.
  auto present = [&] {
    for (auto& e : entries_)
      if (e.thumbprint == entry->thumbprint) return true;
    return false;
  };
  std::string cn = entry->subject;
  switch (add_behaviour_) {
    case AddBehaviour::Adds:
      // Adding a certificate twice keeps one entry and still reports success.
      if (!present()) entries_.push_back(*entry);
      return {0, added_answer(cn)};
    case AddBehaviour::AlreadyExists:
      // Inserted if missing, so that a later listing agrees with the claim that it exists.
      if (!present()) entries_.push_back(*entry);
      return {HR_CRYPT_E_EXISTS, store_answer({"CertUtil: -addstore command FAILED: 0x80092005 (-2146885627 CRYPT_E_EXISTS)\r\n"
                                     "CertUtil: The object or property already exists.\r\n"})};
    case AddBehaviour::UserCancelled:
      return {HR_CANCELLED, store_answer({"CertUtil: -addstore command FAILED: 0x800704c7 (WIN32: 1223 ERROR_CANCELLED)\r\n"
                                "CertUtil: The operation was canceled by the user.\r\n"})};
    case AddBehaviour::AccessDenied:
      return {HR_ACCESS_DENIED, store_answer({"CertUtil: -addstore command FAILED: 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)\r\n"
                                    "CertUtil: Access is denied.\r\n"})};
    case AddBehaviour::ReportsButDrops:
      // Same answer as a real addition, so a caller can tell the difference only by listing the
      // store.
      return {0, added_answer(cn)};
  }
  // Reached only for a value outside the enum.
  return {HR_INVALID_ARG, ""};
}

void SimulatedCertStore::set_add_behaviour(AddBehaviour b) {
  std::lock_guard lk(mu_);
  add_behaviour_ = b;
}

void SimulatedCertStore::set_query_fails(bool fails) {
  std::lock_guard lk(mu_);
  query_fails_ = fails;
}

// Bypasses add_behaviour_ and does not raise adds_. A certificate already present counts as
// success.
bool SimulatedCertStore::add_pem(const std::string& pem) {
  auto entry = entry_from_pem(pem);
  if (!entry) return false;
  std::lock_guard lk(mu_);
  for (auto& e : entries_)
    if (e.thumbprint == entry->thumbprint) return true;
  entries_.push_back(*entry);
  return true;
}

bool SimulatedCertStore::contains(const std::string& thumbprint) const {
  // Entries built from PEM store lower case, so the argument is lowered to match.
  std::string t = to_lower(thumbprint);
  std::lock_guard lk(mu_);
  for (auto& e : entries_)
    if (e.thumbprint == t) return true;
  return false;
}

// False when no entry had that thumbprint.
bool SimulatedCertStore::remove(const std::string& thumbprint) {
  std::string t = to_lower(thumbprint);
  std::lock_guard lk(mu_);
  auto n = std::erase_if(entries_, [&](const Entry& e) { return e.thumbprint == t; });
  return n > 0;
}

std::vector<SimulatedCertStore::Entry> SimulatedCertStore::entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

int SimulatedCertStore::query_count() const {
  std::lock_guard lk(mu_);
  return queries_;
}

int SimulatedCertStore::add_count() const {
  std::lock_guard lk(mu_);
  return adds_;
}

}  // namespace orvalis

#pragma once
// The current user's Windows root store as `certutil -user` shows it, for running the
// certificate preparation anywhere. Plug `handle` into the simulated Windows layer's
// certutil handler. Answers the two commands the program uses:
//   certutil -user -store Root                     (listing with "Cert Hash(sha1): ...")
//   certutil -user -addstore -f Root <file.pem>     (adds the certificate)
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows_api.h"

namespace orvalis {

class SimulatedCertStore {
 public:
  enum class AddBehaviour {
    Adds,             // exit 0, "added to store"
    AlreadyExists,    // CRYPT_E_EXISTS: non-zero exit, "already exists"; the certificate is there
    UserCancelled,    // the user answered No to the security warning
    AccessDenied,     // the store cannot be written
    ReportsButDrops,  // says it was added but the listing never shows it
  };

  struct Entry {
    std::string subject;      // e.g. "CN=Example Root"
    std::string issuer;
    std::string serial_hex;   // lower case
    std::string not_before;   // as certutil prints it, e.g. "1/2/2025 10:00 AM"
    std::string not_after;
    std::string thumbprint;   // SHA-1, lower case hex
  };

  // Starts with a few unrelated roots, as a real store has.
  SimulatedCertStore();

  WinProcessResult handle(const std::vector<std::string>& args);

  void set_add_behaviour(AddBehaviour b);
  void set_query_fails(bool fails);

  // Adds a PEM certificate directly (as if installed earlier). False when it cannot be read.
  bool add_pem(const std::string& pem);
  bool contains(const std::string& thumbprint) const;  // any case
  bool remove(const std::string& thumbprint);
  std::vector<Entry> entries() const;
  int query_count() const;
  int add_count() const;

 private:
  WinProcessResult list() const;
  WinProcessResult add_file(const std::string& path);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  AddBehaviour add_behaviour_ = AddBehaviour::Adds;
  bool query_fails_ = false;
  mutable int queries_ = 0;
  int adds_ = 0;
};

}  // namespace orvalis

#pragma once
// A shared library opened at run time, for libraries that a session may never use: linking them
// would map them and their dependencies, and resolve their symbols, at every start.
//
// A library stays loaded for the rest of the process once opened (handles are never closed:
// the libraries we open this way start threads and install handlers that outlive any caller).
//
// Threading: any thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace orvalis {

class DynamicLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DynamicLibrary {
 public:
  // Opens `soname` with every symbol bound now and none of them made global. Throws
  // DynamicLibraryError with the loader's reason.
  static DynamicLibrary open(const std::string& soname);
  // The library when the process has it loaded already (linked or opened before), otherwise
  // nothing is loaded and the result is empty.
  static DynamicLibrary if_loaded(const std::string& soname);

  DynamicLibrary() = default;
  explicit operator bool() const { return handle_ != nullptr; }
  const std::string& name() const { return name_; }

  // The address of `symbol`, typed as the declaration the caller names (e.g. decltype(&f)).
  // Throws DynamicLibraryError when the library has no such symbol.
  template <class Pointer>
  Pointer get(const char* symbol) const {
    return reinterpret_cast<Pointer>(address(symbol));
  }
  // Into an existing pointer, so a table of functions is filled without repeating its types.
  template <class Pointer>
  void get(const char* symbol, Pointer& out) const {
    out = get<Pointer>(symbol);
  }

 private:
  DynamicLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* address(const char* symbol) const;

  void* handle_ = nullptr;
  std::string name_;
};

// The table of functions `resolve` takes from `library` (a soname or a path), opened on the
// first call that names it and kept for the life of the process, so a reference handed out stays
// valid. `opened` runs once, under the same lock, before anyone gets the table: the library's
// one-time set-up, which may refuse it by throwing DynamicLibraryError. A library that cannot be
// opened, or is refused, throws DynamicLibraryError, and a later call tries again.
template <class Table>
const Table& function_table(const std::string& library, Table (*resolve)(const DynamicLibrary&),
                            const std::function<void(const Table&)>& opened = {}) {
  static auto* mu = new std::mutex();
  static auto* loaded = new std::map<std::string, std::unique_ptr<const Table>>();
  std::lock_guard lk(*mu);
  if (auto it = loaded->find(library); it != loaded->end()) return *it->second;
  auto table = std::make_unique<const Table>(resolve(DynamicLibrary::open(library)));
  if (opened) opened(*table);
  return *loaded->emplace(library, std::move(table)).first->second;
}

}  // namespace orvalis

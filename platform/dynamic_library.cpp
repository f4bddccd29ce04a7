/*
 * Wraps the loader's dlopen and dlsym, turning their failures into DynamicLibraryError. Handles
 * are never closed, so copies of a DynamicLibrary can share one.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace orvalis {
namespace {

std::string loader_error(const std::string& fallback) {
  const char* e = ::dlerror();
  return e ? std::string(e) : fallback;
}

}  // namespace

DynamicLibrary DynamicLibrary::open(const std::string& soname) {
  void* h = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) throw DynamicLibraryError(loader_error("cannot open " + soname));
  return DynamicLibrary(h, soname);
}

DynamicLibrary DynamicLibrary::if_loaded(const std::string& soname) {
  void* h = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!h) {
    ::dlerror();  // not loaded is an answer, not an error to leave for the next caller
    return {};
  }
  return DynamicLibrary(h, soname);
}

void* DynamicLibrary::address(const char* symbol) const {
  if (!handle_) throw DynamicLibraryError(std::string("no library for ") + symbol);
  ::dlerror();
  // The error state was cleared just before, so a failure here is not blamed on an older message;
  // a null address without any message gets the fallback text.
  void* p = ::dlsym(handle_, symbol);
  if (!p) throw DynamicLibraryError(loader_error(name_ + ": no symbol " + symbol));
  return p;
}

}  // namespace orvalis

// Stands in for a system library built without RTTI (JavaScriptCore): it makes and drops a shared
// pointer, and its drop calls the program's instrumented copy of the shared-pointer code, which
// finds a control block whose virtual table has no type information.
#include <memory>

namespace {
struct Held {
  virtual ~Held() = default;
  int value = 1;
};
std::shared_ptr<Held> held;
}  // namespace

extern "C" void orvalis_nortti_make() { held = std::make_shared<Held>(); }
extern "C" void orvalis_nortti_drop() { held.reset(); }

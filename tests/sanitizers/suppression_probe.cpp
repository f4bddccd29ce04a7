// suppression_probe library|own
//   library: a library without RTTI drops its shared pointer through this program's
//            instrumented shared-pointer code; the project's suppressions cover that.
//   own:     a member call on an object of the wrong type in our own code, which must still
//            be reported.
// Prints "kept going" when nothing stopped it.
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" void orvalis_nortti_make();
extern "C" void orvalis_nortti_drop();

namespace {
struct Speaker {
  virtual ~Speaker() = default;
  virtual int speak() { return 1; }
};
struct Listener {
  virtual ~Listener() = default;
  virtual int listen() { return 2; }
};

int misread(void* object) { return static_cast<Speaker*>(object)->speak(); }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: suppression_probe library|own\n");
    return 2;
  }
  // The program's own copy of the shared-pointer code, which the library's drop binds to.
  auto own = std::make_shared<int>(1);
  if (std::strcmp(argv[1], "library") == 0) {
    orvalis_nortti_make();
    orvalis_nortti_drop();
  } else if (std::strcmp(argv[1], "own") == 0) {
    Listener listener;
    std::printf("%d\n", misread(&listener));
  } else {
    return 2;
  }
  std::printf("kept going %d\n", *own);
  return 0;
}

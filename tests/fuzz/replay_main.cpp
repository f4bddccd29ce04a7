// Runs a fuzz target without libFuzzer, as one test of the test tree: every input of its seed
// folders, then a fixed number of mutations of each (byte flips, cuts, insertions, repeats and
// splices with another seed), drawn from a fixed seed so that each run tries the same inputs.
//
//   fuzz_<name>_replay [--mutations=N] <folder or file>...
//
// A property that does not hold aborts, with the input written to fuzz-replay-failure.bin in
// the working folder so that the libFuzzer build can replay it.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string* current = nullptr;

void keep_failing_input(int) {
  if (current) {
    if (FILE* f = std::fopen("fuzz-replay-failure.bin", "wb")) {
      std::fwrite(current->data(), 1, current->size(), f);
      std::fclose(f);
    }
  }
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void run(const std::string& input) {
  current = &input;
  // A copy of exactly the input's size, so that reading past it is caught.
  std::vector<uint8_t> bytes(input.begin(), input.end());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  current = nullptr;
}

std::string mutate(const std::string& seed, const std::vector<std::string>& all, std::mt19937& rng) {
  std::string s = seed;
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1u << (rng() % 8)));
        break;
      case 1:  // an interesting byte
        if (!s.empty()) s[at] = "\x00\x01\x7f\x80\xff[{\"\\"[rng() % 9];
        break;
      case 2:  // cut
        s.resize(at);
        break;
      case 3:  // erase a run
        if (!s.empty()) s.erase(at, 1 + rng() % 16);
        break;
      case 4: {  // repeat a run
        const std::string run = s.substr(at, 1 + rng() % 32);
        for (unsigned n = 1 + rng() % 8; n > 0 && s.size() < (1u << 20); --n) s.insert(at, run);
        break;
      }
      default: {  // splice in a piece of another seed
        const std::string& other = all[rng() % all.size()];
        if (!other.empty()) {
          const size_t from = rng() % other.size();
          s.insert(at, other.substr(from, 1 + rng() % 64));
        }
        break;
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned mutations = 200;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--mutations=", 12) == 0) {
      mutations = static_cast<unsigned>(std::strtoul(arg + 12, nullptr, 10));
    } else if (fs::is_directory(arg)) {
      for (const auto& e : fs::directory_iterator(arg))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.emplace_back(arg);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> seeds;
  for (const auto& f : files) seeds.push_back(read_all(f));
  seeds.emplace_back();  // the empty input
  std::signal(SIGABRT, keep_failing_input);

  size_t runs = 0;
  std::mt19937 rng(0x0ca77c8a);
  for (const auto& seed : seeds) {
    run(seed);
    ++runs;
    for (unsigned m = 0; m < mutations; ++m, ++runs) run(mutate(seed, seeds, rng));
  }
  std::printf("%zu inputs from %zu seeds\n", runs, seeds.size());
  return 0;
}

// Cold start and idle memory of the program's main window against a bare WebKitGTK window
// (bare_webkit_window) loading the same page, started alternately in one run. Run it on a
// display: `xvfb-run -a build/bench/bench/bench_startup [rounds] [idle seconds]`.
// Start-up: from the process start until the page's load event reached our HTTP server; besides
// the ratio of the medians, the median of the ratios within each round (both started back to back).
// Memory: RSS and PSS, after the idle pause, of the program alone and of it with its WebKit
// helper processes, and how many web processes it runs. Shared objects: the libraries mapped
// into the program's own process at that point (each costs start-up time in the loader). Then
// where the difference in own RSS lies: the median resident size of each mapped file and of the
// heap, thread stacks, malloc arenas and other anonymous memory on both sides, largest
// differences first. The program gets its own pages, so the
// windows it makes in advance are made as in use. Compare the PSS with helpers: the program's
// own PSS rises when fewer web processes share its libraries.
// ORVALIS_BENCH_PROGRAM=path measures that build of the program instead of the tree's own;
// ORVALIS_BENCH_SMAPS_DIR=dir keeps each measured run's /proc/PID/smaps there, per mapping.
// ORVALIS_BENCH_AGAINST=path puts that build of the program (an earlier commit's) in the bare
// window's place, so two builds are compared round by round; the rows still say "bare".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves the page and notes when each run's load event reports back.
class PageServer {
 public:
  PageServer() {
    server_.Get(R"(/page/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>start</title></head><body>"
                      "<h1>Orvalis</h1><p>start-up page</p><script>addEventListener('load',()=>fetch('/loaded/" +
                          std::string(req.matches[1]) + "'))</script></body></html>",
                      "text/html; charset=utf-8");
    });
    server_.Get(R"(/loaded/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        loaded_[std::stoi(req.matches[1])] = Clock::now();
      }
      cv_.notify_all();
      res.set_content("ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(int run) const { return "http://127.0.0.1:" + std::to_string(port_) + "/page/" + std::to_string(run); }
  std::optional<Clock::time_point> wait_loaded(int run, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return loaded_.count(run) > 0; })) return std::nullopt;
    return loaded_[run];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Clock::time_point> loaded_;
};

int free_port() {
  httplib::Server probe;
  return probe.bind_to_any_port("127.0.0.1");
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
            const fs::path& output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Ends the process (SIGTERM, then SIGKILL after `limit`) and reaps it.
void end(pid_t pid, std::chrono::seconds limit) {
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::vector<pid_t> with_descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (auto& d : fs::directory_iterator("/proc")) {
    const std::string name = d.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(d.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> all{root};
  for (size_t i = 0; i < all.size(); ++i)
    for (pid_t c : children[all[i]]) all.push_back(c);
  return all;
}

struct Memory {
  double rss = 0, pss = 0;  // MiB
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double kb;
  std::string unit;
  while (in >> key) {
    if (key == "Rss:" && in >> kb >> unit) m.rss = kb / 1024;
    else if (key == "Pss:" && in >> kb >> unit) m.pss = kb / 1024;
    else in.ignore(1 << 16, '\n');
  }
  return m;
}

// Distinct shared objects (files named *.so or *.so.N) mapped into the process.
int shared_objects_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(in, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = fs::path(path).filename().string();
    const auto so = name.find(".so");
    if (so != std::string::npos && (so + 3 == name.size() || name[so + 3] == '.')) files.insert(path);
  }
  return static_cast<int>(files.size());
}

// Resident KiB of the process by mapped file. Anonymous memory is split by what holds it, as
// glibc and the kernel lay it out: "[heap]" (the main arena), "[thread stacks]" (read-write
// right above an inaccessible guard; each thread's static TLS lies at its top), "[malloc
// arenas]" (the other threads' arenas: read-write at a 64 MiB boundary with the rest of their
// reservation inaccessible behind them) and "[anonymous]" for the rest (the main stack included).
// The process's own executable is split by its segments: headers and symbol tables, text,
// read-only data (with the unwind tables), data made read-only after relocation (.data.rel.ro,
// .got) and writable data.
std::map<std::string, double> resident_by_mapping(pid_t pid) {
  std::error_code ec;
  const std::string executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  struct Vma {
    unsigned long begin = 0, end = 0;
    std::string perms, name;
    double rss = 0, private_dirty = 0;
    bool anonymous() const { return name.empty(); }
  };
  std::vector<Vma> vmas;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      if (!vmas.empty()) vmas.back().rss = std::atof(line.c_str() + 4);
      continue;
    }
    if (line.rfind("Private_Dirty:", 0) == 0) {
      if (!vmas.empty()) vmas.back().private_dirty = std::atof(line.c_str() + 14);
      continue;
    }
    // A mapping's first line: address range, permissions, offset, device, inode, then its name.
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos || range.find_first_not_of("0123456789abcdef-") != std::string::npos) continue;
    fields >> name;
    vmas.push_back({std::stoul(range.substr(0, dash), nullptr, 16), std::stoul(range.substr(dash + 1), nullptr, 16),
                    perms, name});
  }
  constexpr unsigned long kGuardLimit = 64 << 10, kArenaAlignment = 64ul << 20;
  auto guard = [](const Vma& v) { return v.anonymous() && v.perms == "---p"; };
  std::map<std::string, double> kib;
  for (size_t i = 0; i < vmas.size(); ++i) {
    const Vma& v = vmas[i];
    std::string key = v.name;
    const bool first_segment = i == 0 || vmas[i - 1].name != v.name;
    if (!executable.empty() && v.name == executable) {
      // Relocated read-only data is written once by the loader, so its pages are private and dirty.
      const char* part = v.perms[2] == 'x'   ? "text"
                         : v.perms[1] == 'w' ? "data"
                         : first_segment     ? "headers"
                         : v.private_dirty > 0 ? "relocated read-only"
                                               : "read-only data";
      key = v.name + " (" + part + ")";
    } else if (v.name == "[heap]") {
      key = "[heap]";
    } else if (v.anonymous() && v.perms == "rw-p" && i > 0 && guard(vmas[i - 1]) && vmas[i - 1].end == v.begin &&
               vmas[i - 1].end - vmas[i - 1].begin <= kGuardLimit) {
      key = "[thread stacks]";
    } else if (v.anonymous() && v.perms == "rw-p" && v.begin % kArenaAlignment == 0 && i + 1 < vmas.size() &&
               guard(vmas[i + 1]) && vmas[i + 1].begin == v.end) {
      key = "[malloc arenas]";
    } else if (v.anonymous() || v.name[0] == '[') {
      key = "[anonymous]";
    }
    kib[key] += v.rss;
  }
  return kib;
}

bool is_web_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name == "WebKitWebProces";  // the kernel keeps 15 characters
}

struct Sample {
  double start_ms = 0;
  Memory own, tree;
  int web_processes = 0;
  int shared_objects = 0;
  std::map<std::string, double> own_by_mapping;  // KiB
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

class Runner {
 public:
  // `against_program`: the other side is that build of the program, not the bare window.
  Runner(fs::path ours, fs::path bare, int idle_seconds, bool against_program)
      : ours_(std::move(ours)), bare_(std::move(bare)), idle_(idle_seconds), against_program_(against_program) {
    work_ = fs::temp_directory_path() / ("orvalis-bench-startup-" + std::to_string(::getpid()));
    fs::create_directories(work_);
    if (const char* d = std::getenv("ORVALIS_BENCH_SMAPS_DIR"); d && *d) {
      smaps_dir_ = d;
      fs::create_directories(smaps_dir_);
    }
  }
  // A failed run's folder stays for its output.
  ~Runner() {
    if (failed_) return;
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  std::optional<Sample> run(bool ours_side) {
    const int id = next_++;
    const fs::path dir = work_ / std::to_string(id);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "runtime");
    fs::create_directories(dir / "resources");
    // The program's own pages (the floating comment window's among them), without the source
    // tree's .env files.
    fs::create_directory_symlink(fs::path(ORVALIS_SOURCE_DIR) / "data", dir / "resources" / "data");
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env = {"PATH=" + env_or("PATH", "/usr/bin:/bin"),
                                    "DISPLAY=" + env_or("DISPLAY", ":0"),
                                    "HOME=" + (dir / "home").string(),
                                    "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                    "LANG=C.UTF-8"};
    if (const char* xa = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xa);
    std::vector<std::string> argv;
    if (ours_side || against_program_) {
      argv = {(ours_side ? ours_ : bare_).string()};
      env.push_back("FRONTEND_URL=" + pages_.url(id));
      env.push_back("DESKTOP_FRONTEND_MODE=remote");
      env.push_back("WS_PORT=" + std::to_string(free_port()));
      env.push_back("ORVALIS_RESOURCE_DIR=" + (dir / "resources").string());
    } else {
      argv = {bare_.string(), pages_.url(id)};
    }
    const auto started = Clock::now();
    pid_t pid = spawn(argv, env, dir, dir / "output.txt");
    if (pid < 0) return std::nullopt;
    auto loaded = pages_.wait_loaded(id, std::chrono::seconds(30));
    std::optional<Sample> s;
    if (loaded) {
      s.emplace();
      s->start_ms = std::chrono::duration<double, std::milli>(*loaded - started).count();
      std::this_thread::sleep_for(std::chrono::seconds(idle_));
      s->own = memory_of(pid);
      s->shared_objects = shared_objects_of(pid);
      s->own_by_mapping = resident_by_mapping(pid);
      if (!smaps_dir_.empty()) {
        // Read as a stream: /proc reports its files as empty, so a file copy would copy nothing.
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
        std::ofstream(smaps_dir_ / ((ours_side ? "ours_" : "bare_") + std::to_string(id) + ".smaps")) << in.rdbuf();
      }
      for (pid_t p : with_descendants(pid)) {
        auto m = memory_of(p);
        s->tree.rss += m.rss;
        s->tree.pss += m.pss;
        s->web_processes += is_web_process(p);
      }
    } else {
      std::fprintf(stderr, "%s: the page did not load; output in %s\n", argv[0].c_str(),
                   (dir / "output.txt").c_str());
      failed_ = true;
    }
    end(pid, std::chrono::seconds(10));
    return s;
  }

 private:
  fs::path ours_, bare_, work_;
  fs::path smaps_dir_;  // ORVALIS_BENCH_SMAPS_DIR: each measured run's smaps, for a closer look
  int idle_;
  bool against_program_;
  int next_ = 0;
  bool failed_ = false;
  PageServer pages_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 8;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  // ORVALIS_BENCH_PROGRAM measures another build of the program (a tree with other flags).
  const char* program = std::getenv("ORVALIS_BENCH_PROGRAM");
  const fs::path ours = program && *program ? fs::path(program) : here.parent_path() / "orvalis";
  const char* against = std::getenv("ORVALIS_BENCH_AGAINST");
  const bool against_program = against && *against;
  const fs::path bare = against_program ? fs::path(against) : here / "bare_webkit_window";
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no DISPLAY: run it under xvfb-run -a\n");
    return 2;
  }
  Runner runner(ours, bare, idle, against_program);
  // One unmeasured start of each fills the page cache.
  runner.run(false);
  runner.run(true);
  std::vector<Sample> ours_runs, bare_runs;
  for (int i = 0; i < rounds; ++i)
    for (bool side : {i % 2 == 0, i % 2 != 0}) {
      auto s = runner.run(side);
      if (!s) return 1;
      (side ? ours_runs : bare_runs).push_back(*s);
      std::printf("%-6s start %7.1f ms   own RSS %6.1f PSS %6.1f MiB   with helpers RSS %6.1f PSS %6.1f MiB   web processes %d   shared objects %d\n",
                  side ? "ours" : "bare", s->start_ms, s->own.rss, s->own.pss, s->tree.rss, s->tree.pss,
                  s->web_processes, s->shared_objects);
      std::fflush(stdout);
    }
  auto med = [](const std::vector<Sample>& v, auto field) {
    std::vector<double> x;
    for (auto& s : v) x.push_back(field(s));
    return median(x);
  };
  struct Row {
    const char* name;
    double (*field)(const Sample&);
  };
  const Row rows[] = {
      {"start (ms)", [](const Sample& s) { return s.start_ms; }},
      {"own RSS (MiB)", [](const Sample& s) { return s.own.rss; }},
      {"own PSS (MiB)", [](const Sample& s) { return s.own.pss; }},
      {"with helpers RSS (MiB)", [](const Sample& s) { return s.tree.rss; }},
      {"with helpers PSS (MiB)", [](const Sample& s) { return s.tree.pss; }},
      {"web processes", [](const Sample& s) { return double(s.web_processes); }},
      {"shared objects", [](const Sample& s) { return double(s.shared_objects); }},
  };
  std::printf("\n%-24s %10s %10s %8s %10s\n", "median of " "runs", "ours", "bare", "ratio", "difference");
  for (auto& r : rows) {
    double o = med(ours_runs, r.field), b = med(bare_runs, r.field);
    std::printf("%-24s %10.1f %10.1f %8.2f %+10.1f\n", r.name, o, b, b > 0 ? o / b : 0, o - b);
  }
  // Each round starts both back to back, so the ratio within a round is little moved by the
  // load of the machine drifting between rounds; its median is the steadier figure.
  std::vector<double> paired;
  for (size_t i = 0; i < ours_runs.size() && i < bare_runs.size(); ++i)
    if (bare_runs[i].start_ms > 0) paired.push_back(ours_runs[i].start_ms / bare_runs[i].start_ms);
  std::sort(paired.begin(), paired.end());
  if (!paired.empty())
    std::printf("%-24s %10s %10s %8.2f   (rounds %zu, quartiles %.2f-%.2f)\n", "start, within rounds", "", "",
                median(paired), paired.size(), paired[paired.size() / 4], paired[(3 * paired.size()) / 4]);
  std::set<std::string> mappings;
  for (const auto* side : {&ours_runs, &bare_runs})
    for (const auto& s : *side)
      for (const auto& [name, kib] : s.own_by_mapping) mappings.insert(name);
  struct Difference {
    std::string name;
    double ours, bare;
  };
  std::vector<Difference> differences;
  for (const auto& name : mappings) {
    auto resident = [&name](const Sample& s) {
      auto it = s.own_by_mapping.find(name);
      return it == s.own_by_mapping.end() ? 0.0 : it->second;
    };
    differences.push_back({name, med(ours_runs, resident), med(bare_runs, resident)});
  }
  std::sort(differences.begin(), differences.end(), [](const Difference& a, const Difference& b) {
    return std::abs(a.ours - a.bare) > std::abs(b.ours - b.bare);
  });
  std::printf("\n%-60s %10s %10s %10s\n", "own RSS by mapping (KiB, median)", "ours", "bare", "difference");
  for (size_t i = 0; i < differences.size() && i < 32; ++i) {
    const auto& d = differences[i];
    std::printf("%-60s %10.0f %10.0f %+10.0f\n", fs::path(d.name).filename().string().c_str(), d.ours, d.bare,
                d.ours - d.bare);
  }
  return 0;
}

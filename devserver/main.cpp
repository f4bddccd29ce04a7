// orvalis-devserver: the product server on one machine, for development and tests.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "devserver/dev_server.h"
#include "devserver/douyin_standin.h"
#include "devserver/recognition_standin.h"
#include "peers/wechat_console_peer.h"
#include "peers/workflow_peer.h"

namespace {

using orvalis::json;
using orvalis::devserver::DevServer;
using orvalis::devserver::Fault;
using orvalis::devserver::Options;

// The settings that GET /env hands out, taken from the environment when set.
const char* const ENV_KEYS[] = {
    "DIFY_API_URL",
    "DIFY_BACKGROUND_WORKFLOW_TOKEN",
    "DIFY_QUESTION_WORKFLOW_TOKEN",
    "DIFY_ANSWER_WORKFLOW_TOKEN",
    "DIFY_DANMAKU_WORKFLOW_TOKEN",
    "DIFY_AI_QA_WORKFLOW_TOKEN",
    "VOLCENGINE_API_KEY",
    "VOLCENGINE_ASR_URL",
};

// Printed by --help and appended to the error for an unknown option, so it has to be kept in step
// with the branches of parse().
const char* const USAGE = R"(usage: orvalis-devserver [options]
  --db PATH             SQLite file (default: devserver.db in the runtime data directory)
  --host ADDR           listen address (default 127.0.0.1)
  --port N              API port, paths under /api (default 3005; 0 picks a free port)
  --frontend-port N     development console port (default 5173; 0 picks a free port; -1 none)
  --workflow-port N     also serve the AI workflow stand-in on this port (0 picks a free one) and
                        point the cloud configuration at it: DIFY_API_URL and the five workflow
                        tokens, unless given with --env or the environment
  --account NAME        development account (or ORVALIS_DEV_ACCOUNT; default "dev")
  --password TEXT       its password (or ORVALIS_DEV_PASSWORD; default: a random one)
  --console-autofill    let the console (loopback only) read the password to log in unattended
  --env KEY=VALUE       a setting answered by GET /env (repeatable; the environment variables
                        DIFY_API_URL, DIFY_*_WORKFLOW_TOKEN, VOLCENGINE_API_KEY and
                        VOLCENGINE_ASR_URL are taken when set)
  --releases FILE       JSON answered as data.Response by GET /coding/check-update
  --files DIR           files served under /files (installers)
  --console-dir DIR     the console's files (default: share/orvalis/console beside the
                        installed program, else devserver/console of the source tree)
  --wechat-port N       the WeChat Channels console stand-in on 127.0.0.1:N (0 picks a free
                        port; default -1: none); the program finds it through
                        ORVALIS_WECHAT_ORIGIN=http://127.0.0.1:N
  --douyin-port N       a Douyin room on 127.0.0.1:N (0 picks a free port; default -1: none):
                        GET /{digits} is a room page, the console pushes comments, ends the
                        live and refuses the direct way; the program finds it through
                        ORVALIS_DOUYIN_LIVE_ORIGIN=http://127.0.0.1:N and
                        ORVALIS_DOUYIN_PUSH_ORIGIN=ws://127.0.0.1:M
  --douyin-push-port M  the room's push service (default 0: a free port)
  --douyin-comment-ms N the room says something on its own every N ms while someone listens
                        (default 0: only what the console pushes)
  --token-max-age S     seconds a login token stays valid (default 604800, a week)
  --header-timeout-ms N time a request may take to send its line and headers (default 5000)
  --recognition         also run the recognition stand-in on a free loopback port (unless
                        VOLCENGINE_ASR_URL is given); GET /env then hands out its address
                        and VOLCENGINE_API_KEY (a new key unless one is given). It answers any speech with a fixed cycle
                        of phrases, one per two seconds of audio.
  --fault-path PREFIX   fault injection: requests whose path (after /api) starts with PREFIX
  --fault-method M      ... and have this method
  --fault-delay-ms N    ... wait N ms before answering
  --fault-status N      ... answer with status N
  --fault-drop          ... lose the connection instead of answering
  --fault-count N       ... only the next N such requests
Faults can also be set while running through POST /__admin/faults. Admin requests come from
loopback only and carry the header X-Admin-Token with the token that each start writes to the
file DB.admin-token (mode 0600) beside the database.
Each request is logged on stdout as method, path, status and milliseconds.
)";

// A variable that is set but empty counts as not set and gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// With HOME=/home/dev and no XDG_DATA_HOME the result is
// /home/dev/.local/share/Orvalis/devserver.db. Empty variables are passed over, and the temporary
// directory is the last resort. The path is only put together here; no directory is created.
std::filesystem::path default_db_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".local" / "share";
  else base = std::filesystem::temp_directory_path();
  return base / "Orvalis" / "devserver.db";
}

// Goes up two levels from the running program: /opt/orvalis/bin/orvalis-devserver looks in
// /opt/orvalis/share/orvalis/console. The directory counts only if it holds index.html, so a
// program run from a build tree falls through to the sources. The error codes keep a failed lookup
// from throwing.
std::filesystem::path default_console_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed = exe.parent_path().parent_path() / "share" / "orvalis" / "console";
    if (std::filesystem::is_regular_file(installed / "index.html", ec)) return installed;
  }
  return std::filesystem::path(ORVALIS_SOURCE_DIR) / "devserver" / "console";
}

// stoi stops at the first character that is not a digit, so the used count is compared with the
// length: 80x converts 2 of 3 characters and is refused. Conversion errors fall through to the
// same throw, which names the flag.
int to_int(const std::string& flag, const std::string& v) {
  try {
    size_t used = 0;
    int n = std::stoi(v, &used);
    if (used == v.size()) return n;
  } catch (...) {
  }
  throw std::invalid_argument(flag + " needs a whole number, got '" + v + "'");
}

bool password_generated = false;
bool recognition_wanted = false;
int wechat_port = -1;
int douyin_port = -1;  // -1: no Douyin room
int douyin_push_port = 0;
int douyin_comment_ms = 0;
int workflow_port = -1;  // -1: no workflow stand-in

// The development tokens of the five workflows; the stand-in tells the workflows apart by them.
const std::map<std::string, orvalis::testing::WorkflowKind> DEV_WORKFLOW_TOKENS = {
    {"dev-question-workflow", orvalis::testing::WorkflowKind::Question},
    {"dev-answer-workflow", orvalis::testing::WorkflowKind::Answer},
    {"dev-danmaku-workflow", orvalis::testing::WorkflowKind::Danmaku},
    {"dev-background-workflow", orvalis::testing::WorkflowKind::Background},
    {"dev-ai-qa-workflow", orvalis::testing::WorkflowKind::AiQa},
};
const std::map<std::string, std::string> DEV_WORKFLOW_ENV = {
    {"DIFY_QUESTION_WORKFLOW_TOKEN", "dev-question-workflow"},
    {"DIFY_ANSWER_WORKFLOW_TOKEN", "dev-answer-workflow"},
    {"DIFY_DANMAKU_WORKFLOW_TOKEN", "dev-danmaku-workflow"},
    {"DIFY_BACKGROUND_WORKFLOW_TOKEN", "dev-background-workflow"},
    {"DIFY_AI_QA_WORKFLOW_TOKEN", "dev-ai-qa-workflow"},
};

// Environment values are stored first and the flags overwrite them, so the command line wins;
// computed defaults fill what is still empty at the end. A bad argument throws, which main() turns
// into exit code 2.
Options parse(int argc, char** argv) {
  Options o;
  o.account = env_or("ORVALIS_DEV_ACCOUNT", "dev");
  o.password = env_or("ORVALIS_DEV_PASSWORD", "");
  // Unlike env_or, this keeps a variable that is set but empty, and such an entry then counts as
  // present when main() fills gaps with try_emplace.
  for (auto* key : ENV_KEYS)
    if (const char* v = std::getenv(key)) o.env[key] = v;
  Fault fault;
  bool any_fault = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so the loop does not read it as an option. The next argument is
    // taken as it is, even if it begins with dashes.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      std::exit(0);
    } else if (a == "--db") o.db_path = next();
    else if (a == "--host") o.host = next();
    else if (a == "--port") o.port = to_int(a, next());
    else if (a == "--frontend-port") o.frontend_port = to_int(a, next());
    else if (a == "--workflow-port") {
      workflow_port = to_int(a, next());
      if (workflow_port < 0 || workflow_port > 65535) throw std::invalid_argument("--workflow-port must be 0-65535");
    }
    else if (a == "--account") o.account = next();
    else if (a == "--password") o.password = next();
    else if (a == "--console-autofill") o.console_autofill = true;
    else if (a == "--env") {
      auto kv = next();
      auto eq = kv.find('=');
      // The first equals sign splits, so KEY=a=b gives the value a=b. An empty value is allowed,
      // an empty key is not.
      if (eq == std::string::npos || eq == 0) throw std::invalid_argument("--env needs KEY=VALUE");
      o.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--releases") {
      std::ifstream in(next());
      if (!in) throw std::invalid_argument("cannot read the release list file");
      std::stringstream ss;
      ss << in.rdbuf();
      // Malformed JSON throws out of parse() and ends the start like any other bad argument.
      o.releases = json::parse(ss.str());
    } else if (a == "--files") o.files_dir = next();
    else if (a == "--console-dir") o.console_dir = next();
    else if (a == "--recognition") recognition_wanted = true;
    else if (a == "--wechat-port") wechat_port = to_int(a, next());
    else if (a == "--douyin-port" || a == "--douyin-push-port") {
      const int port = to_int(a, next());
      // Only --douyin-port accepts -1, which means no room; the push port starts at 0 because it
      // is used only together with a room.
      if (port < (a == "--douyin-port" ? -1 : 0) || port > 65535) throw std::invalid_argument(a + " must be a port number");
      (a == "--douyin-port" ? douyin_port : douyin_push_port) = port;
    } else if (a == "--douyin-comment-ms") {
      douyin_comment_ms = to_int(a, next());
      if (douyin_comment_ms < 0) throw std::invalid_argument("--douyin-comment-ms must not be negative");
    }
    else if (a == "--token-max-age") {
      o.token_max_age_s = to_int(a, next());
      if (o.token_max_age_s < 0) throw std::invalid_argument("--token-max-age must not be negative");
    } else if (a == "--header-timeout-ms") {
      int ms = to_int(a, next());
      if (ms <= 0) throw std::invalid_argument("--header-timeout-ms must be positive");
      o.limits.header = std::chrono::milliseconds(ms);
    }
    else if (a == "--fault-path") { fault.path_prefix = next(); any_fault = true; }
    else if (a == "--fault-method") { fault.method = next(); any_fault = true; }
    else if (a == "--fault-delay-ms") { fault.delay_ms = to_int(a, next()); any_fault = true; }
    else if (a == "--fault-status") { fault.status = to_int(a, next()); any_fault = true; }
    else if (a == "--fault-drop") { fault.drop = true; any_fault = true; }
    else if (a == "--fault-count") { fault.remaining = to_int(a, next()); any_fault = true; }
    else throw std::invalid_argument("unknown option " + a + "\n" + USAGE);
  }
  // The fault flags together describe a single rule, so a repeated flag replaces its earlier
  // value. Without any of them o.fault is left as it was.
  if (any_fault) o.fault = fault;
  if (o.db_path.empty()) o.db_path = default_db_path().string();
  if (o.console_dir.empty()) o.console_dir = default_console_dir().string();
  if (o.account.empty()) throw std::invalid_argument("the development account name is empty");
  if (o.password.empty()) {
    // The first 13 characters of a UUID are eight hex digits, a dash and four more, as in
    // 1b4e28ba-2fa1. An empty password given on purpose is replaced as well.
    o.password = orvalis::uuid4().substr(0, 13);
    password_generated = true;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by one waiting thread so that a stop is an ordinary call.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to come before any thread is started, since new threads inherit the mask. A thread without
  // it could receive the signal and the default action would end the process at once.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With the signal ignored, a write to a closed connection comes back as an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "orvalis-devserver: " << e.what() << "\n";
    return 2;
  }
  try {
    // A generated password is shown once so that it can be typed in; a given one is known to the
    // caller already and stays out of the output (which scripts keep in log files).
    auto password = password_generated ? options.password : std::string("(as given)");
    std::unique_ptr<orvalis::devserver::RecognitionStandIn> recognition;
    // A recognition address given by the environment or --env wins over the stand-in.
    if (recognition_wanted && !options.env.count("VOLCENGINE_ASR_URL")) {
      auto& key = options.env["VOLCENGINE_API_KEY"];
      if (key.empty()) key = "dev-" + orvalis::uuid4();
      recognition = std::make_unique<orvalis::devserver::RecognitionStandIn>(key);
      options.env["VOLCENGINE_ASR_URL"] = recognition->url();
    }
    std::unique_ptr<orvalis::testing::WorkflowPeer> workflows;
    if (workflow_port >= 0) {
      workflows = std::make_unique<orvalis::testing::WorkflowPeer>(DEV_WORKFLOW_TOKENS);
      workflows->start(options.host, workflow_port);
      // try_emplace leaves entries from the environment or --env alone. The port is asked of the
      // running peer, since workflow_port may be 0.
      options.env.try_emplace("DIFY_API_URL", "http://127.0.0.1:" + std::to_string(workflows->port()) + "/v1");
      for (auto& [key, token] : DEV_WORKFLOW_ENV) options.env.try_emplace(key, token);
    }
    // options is moved from here on; later lines ask the server for its values instead. bind()
    // must come before the ports are printed, as a requested 0 gets its number there.
    DevServer server(std::move(options));
    server.bind();
    std::cout << "orvalis-devserver: API http://127.0.0.1:" << server.port() << "/api\n";
    if (server.frontend_port() > 0)
      std::cout << "orvalis-devserver: console http://127.0.0.1:" << server.frontend_port() << "/\n";
    if (recognition) std::cout << "orvalis-devserver: recognition " << recognition->url() << "\n";
    std::unique_ptr<orvalis::testing::WechatConsolePeer> wechat;
    if (wechat_port >= 0) {
      orvalis::testing::WechatConsolePeer::Options wo;
      wo.port = wechat_port;
      // The console (another host name) drives the stand-in's control routes.
      if (server.frontend_port() > 0) wo.control_origin = "http://localhost:" + std::to_string(server.frontend_port());
      wechat = std::make_unique<orvalis::testing::WechatConsolePeer>(wo);
      wechat->start();
      std::cout << "orvalis-devserver: wechat stand-in " << wechat->origin() << "\n";
    }
    std::unique_ptr<orvalis::devserver::DouyinStandIn> douyin;
    if (douyin_port >= 0) {
      orvalis::devserver::DouyinStandIn::Options d;
      d.port = douyin_port;
      d.push_port = douyin_push_port;
      d.auto_comment_ms = douyin_comment_ms;
      // The console (another host name) drives the room's control routes.
      if (server.frontend_port() > 0) d.control_origin = "http://localhost:" + std::to_string(server.frontend_port());
      douyin = std::make_unique<orvalis::devserver::DouyinStandIn>(d);
      // A taken port throws here. Unwinding to the catch below destroys what was already started,
      // and the program ends with code 1.
      douyin->start();
      std::cout << "orvalis-devserver: douyin live site " << douyin->live_origin() << "\n";
      std::cout << "orvalis-devserver: douyin push " << douyin->push_origin() << "\n";
    }
    if (workflows) std::cout << "orvalis-devserver: workflows " << workflows->base_url() << "\n";
    std::cout << "orvalis-devserver: admin token in " << server.admin_token_file().string() << "\n";
    // The flush makes the lines above appear before run() blocks, also when stdout is a pipe or a
    // file and would otherwise be held in a buffer.
    std::cout << "orvalis-devserver: account " << server.account() << " password " << password << "\n" << std::flush;
    // sigwait takes the signals blocked at the top of main() and calls stop() as ordinary code,
    // free of the limits of a signal handler. The set is copied into the thread, while the server
    // is used by reference.
    std::thread([&server, set] {
      int sig = 0;
      sigwait(&set, &sig);
      server.stop();
    }).detach();
    server.run();
    if (wechat) wechat->stop();
    if (douyin) douyin->stop();
    if (workflows) workflows->stop();
  } catch (const std::exception& e) {
    std::cerr << "orvalis-devserver: " << e.what() << "\n";
    return 1;
  }
  std::cout << "orvalis-devserver: stopped\n";
  return 0;
}

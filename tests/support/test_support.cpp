#include "test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  char tmpl[] = "/tmp/cpe_test_XXXXXX";
  // mkdtemp fills in the six X characters in place, so tmpl must be a writable array.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::string(tmpl) + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  // The search resumes after the whole match, so "aa" counts twice in "aaaa"; an empty needle
  // would match forever and gives 0 instead.
  for (size_t at = text.find(needle); !needle.empty() && at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Only a non-empty rest is added: a final newline makes no extra line, while blank lines inside
  // the text are kept.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::vector<std::string> complete_lines(const std::string &text) {
  const size_t end = text.rfind('\n');
  return end == std::string::npos ? std::vector<std::string>{} : split_lines(text.substr(0, end + 1));
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name) {
  const char *old = std::getenv(name);
  had_old_ = old != nullptr;
  // Copied before setenv, which may invalidate the pointer from getenv.
  if (had_old_) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_old_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace testsupport

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {
// First port of the kernel's range for ports it picks itself (a connect's
// local port, a bind to port 0).
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 0 && low <= 65535 ? low : 32768;
}

// True when nothing holds `port` on any address of either family.
bool port_unused(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (v6) {
    const int zero = 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0 &&
         bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  close(fd);
  return ok;
}
}  // namespace

// Below the kernel's own range: no connection of anything else running takes
// the port as its local one in the meantime (a port the kernel picks is
// anyone's next outgoing port), so it stays free until the peer binds it
// unless another test picks the very same one; a random start makes that rare.
int free_tcp_port() {
  const int high = ephemeral_low() - 1;
  const int low = high > 20000 ? high - 12000 : 1024;
  if (high <= low) return -1;
  std::random_device seed;
  const int span = high - low + 1;
  const int start = static_cast<int>(seed() % static_cast<unsigned>(span));
  for (int i = 0; i < 500; ++i) {
    const int port = low + (start + i * 7919) % span;
    if (port_unused(port)) return port;
  }
  return -1;
}

Listener::Listener() {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return;
  port = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (fd >= 0) close(fd);
}
}  // namespace testsupport

// Set by the build for the test programs; the benchmarks run natively.
#ifndef CPE_TEST_EMULATOR
#define CPE_TEST_EMULATOR ""
#endif

namespace testsupport {

std::vector<std::string> target_emulator() {
  std::vector<std::string> words;
  std::istringstream in(CPE_TEST_EMULATOR);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string target_command(const std::string &program) {
  std::string text;
  for (const std::string &w : target_emulator()) text += w + " ";
  return text + program;
}

void exec_target(const std::string &program, const std::vector<std::string> &args) {
  std::vector<std::string> words = target_emulator();
  if (!words.empty()) {
    // qemu-user: -0 keeps the program's own argv[0].
    words.push_back("-0");
    words.push_back(args.empty() ? program : args[0]);
    words.push_back(program);
    for (size_t i = 1; i < args.size(); ++i) words.push_back(args[i]);
  } else {
    words = args;
  }
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execv(target_emulator().empty() ? program.c_str() : argv[0], argv.data());
}

}  // namespace testsupport

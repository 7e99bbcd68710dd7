// Apache httpd from Debian as the file server of transfer tests: started on a
// free loopback port with its own configuration in a private directory.
//   /files/NAME   open download       /open/up    open upload (CGI)
//   /basic/NAME   Basic download      /basic/up   Basic upload
//   /digest/NAME  Digest download     /digest/up  Digest upload
// Each upload is stored by the CGI script as uploads/NNNN-AUTHTYPE, its exact bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "test_support.h"
#include "transport/auth.h"

namespace transfertest {

using namespace std::chrono_literals;

inline constexpr const char *kUser = "cpe";
inline constexpr const char *kPassword = "s3cret";
inline constexpr const char *kRealm = "files";

// Certificate and key of an HTTPS file server (mod_ssl).
struct TlsFiles {
  std::string cert, key;
};

// Where a server runs: on loopback beside the test, or under `wrap` (such as
// "ip netns exec NS") on `host`.
struct Place {
  std::string host = "127.0.0.1";
  std::vector<std::string> wrap;
};

class ApacheFileServer {
 public:
  // With `tls`, the server speaks HTTPS only (mod_ssl) on its port.
  explicit ApacheFileServer(const TlsFiles *tls = nullptr, Place place = {})
      : tls_(tls ? *tls : TlsFiles{}), place_(std::move(place)) {
    const std::string root = dir_.path();
    for (const char *d : {"htdocs", "htdocs/files", "htdocs/basic", "htdocs/digest", "cgi-bin", "uploads", "run"})
      ::mkdir((root + d).c_str(), 0755);
    // The server drops root rights: its user must reach the tree and store uploads.
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "uploads").c_str(), 0777);
    ::chmod((root + "run").c_str(), 0777);
    testsupport::write_file(root + "cgi-bin/store.cgi",
                            "#!/bin/sh\n"
                            "dir='" + root + "uploads'\n"
                            "n=$(ls \"$dir\" | wc -l)\n"
                            "head -c \"${CONTENT_LENGTH:-0}\" > \"$dir/.part.$$\"\n"
                            "mv \"$dir/.part.$$\" \"$dir/$(printf %04d \"$n\")-${AUTH_TYPE:-none}\"\n"
                            "printf 'Content-Type: text/plain\\r\\n\\r\\nstored\\n'\n");
    ::chmod((root + "cgi-bin/store.cgi").c_str(), 0755);
    testsupport::run_process("/usr/bin/htpasswd", {"-bc", root + "basic.pw", kUser, kPassword}, {});
    testsupport::write_file(root + "digest.pw", std::string(kUser) + ":" + kRealm + ":" + md5hex(std::string(kUser) + ":" +
                                                                                                  kRealm + ":" + kPassword) +
                                                    "\n");
    for (const char *f : {"basic.pw", "digest.pw"}) ::chmod((root + f).c_str(), 0644);
    // A port free a moment ago may be taken by the time the server binds it: try again.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) start(testsupport::free_tcp_port());
  }
  ~ApacheFileServer() {
    if (proc_) proc_->stop(SIGTERM, 10s);
  }
  int port() const { return port_; }
  std::string url(const std::string &path) const {
    return (tls_.cert.empty() ? "http://" : "https://") + place_.host + ":" + std::to_string(port_) + path;
  }
  // Where the file served at `path` lives.
  std::string file_path(const std::string &path) const { return dir_.path() + "htdocs" + path; }
  // Places a file to download at `path` ("/files/x", "/digest/x", ...).
  void put(const std::string &path, const std::string &bytes) {
    const std::string file = dir_.path() + "htdocs" + path;
    testsupport::write_file(file, bytes);
    ::chmod(file.c_str(), 0644);
  }
  // The stored uploads in arrival order: {auth type, bytes}.
  std::vector<std::pair<std::string, std::string>> uploads() const {
    std::vector<std::string> names;
    if (DIR *d = ::opendir((dir_.path() + "uploads").c_str())) {
      while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &n : names)
      out.emplace_back(n.substr(5), testsupport::read_file(dir_.path() + "uploads/" + n));
    return out;
  }
  std::string error_log() const { return testsupport::read_file(dir_.path() + "error.log"); }
  // The requests served so far, in the order they ended.
  struct Served {
    double time;  // when the request arrived, seconds since the epoch
    std::string method, path;
    int status;
  };
  std::vector<Served> served() const {
    std::vector<Served> out;
    for (const std::string &line : testsupport::split_lines(testsupport::read_file(dir_.path() + "access.log"))) {
      char method[16] = {}, path[1024] = {};
      long long usec = 0;
      int status = 0;
      if (std::sscanf(line.c_str(), "%lld %15s %1023s %d", &usec, method, path, &status) == 4)
        out.push_back({static_cast<double>(usec) / 1e6, method, path, status});
    }
    return out;
  }

 private:
  static std::string md5hex(const std::string &text) {
    HASH h;
    HASHHEX hex;
    md5_digest(text.data(), text.size(), h);
    CvtHex(h, hex);
    return hex;
  }
  static bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  void start(int port) {
    const std::string root = dir_.path();
    ::unlink((root + "run/httpd.pid").c_str());
    const std::string mods = "/usr/lib/apache2/modules/";
    std::string conf = "ServerRoot \"" + root + "\"\nServerName " + place_.host + "\nListen " + place_.host + ":" +
                       std::to_string(port) + "\nPidFile " + root + "run/httpd.pid\nErrorLog " + root +
                       "error.log\nLogLevel warn\nDefaultRuntimeDir " + root + "run\n" +
                       "LogFormat \"%{begin:usec}t %m %U %>s\" served\nCustomLog \"" + root + "access.log\" served\n";
    if (::getuid() == 0) conf += "User www-data\nGroup www-data\n";
    for (const char *m : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
                          "auth_digest", "alias", "cgi"})
      conf += std::string("LoadModule ") + m + "_module " + mods + "mod_" + m + ".so\n";
    if (!tls_.cert.empty()) {
      for (const char *m : {"socache_shmcb", "ssl"})
        conf += std::string("LoadModule ") + m + "_module " + mods + "mod_" + m + ".so\n";
      conf += "SSLEngine on\nSSLCertificateFile \"" + tls_.cert + "\"\nSSLCertificateKeyFile \"" + tls_.key +
              "\"\nSSLSessionCache \"shmcb:" + root + "run/ssl_scache(65536)\"\n";
    }
    conf += "DocumentRoot \"" + root + "htdocs\"\n<Directory \"" + root + "htdocs\">\n  Require all granted\n</Directory>\n";
    conf += "ScriptAliasMatch \"^/(open|basic|digest)/up$\" \"" + root + "cgi-bin/store.cgi\"\n<Directory \"" + root +
            "cgi-bin\">\n  Require all granted\n</Directory>\n";
    conf += "<Location \"/basic/\">\n  AuthType Basic\n  AuthName \"" + std::string(kRealm) +
            "\"\n  AuthBasicProvider file\n  AuthUserFile \"" + root + "basic.pw\"\n  Require valid-user\n</Location>\n";
    conf += "<Location \"/digest/\">\n  AuthType Digest\n  AuthName \"" + std::string(kRealm) +
            "\"\n  AuthDigestProvider file\n  AuthUserFile \"" + root +
            "digest.pw\"\n  AuthDigestDomain /digest/\n  Require valid-user\n</Location>\n";
    testsupport::write_file(root + "httpd.conf", conf);
    std::vector<std::string> cmd = place_.wrap;
    cmd.insert(cmd.end(), {"/usr/sbin/apache2", "-X", "-f", root + "httpd.conf"});
    proc_ = std::make_unique<testsupport::Process>(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()),
                                                   std::map<std::string, std::string>{}, root);
    // The server writes its pid once it has bound its port; here it must
    // also accept (a connection alone could reach whoever took the port).
    auto ready = [&] {
      return testsupport::file_exists(root + "run/httpd.pid") && (!place_.wrap.empty() || accepts(port));
    };
    if (proc_->wait_until([&] { return !proc_->running() || ready(); }, 15s) && proc_->running())
      port_ = port;
    else
      proc_.reset();
  }

  TlsFiles tls_;
  Place place_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> proc_;
  int port_ = 0;
};

}  // namespace transfertest

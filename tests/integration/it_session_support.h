// The ACS simulator as a test peer, and readers of its JSON-lines record.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent_process.h"

namespace sessiontest {

using namespace std::chrono_literals;

// A script step sending `body` as an ACS request.
inline std::string json_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
// Calls function `fn` of the simulated gateway of `box` (as the agent would:
// mode, data, a zero locate) before the agent runs; -100 when it is missing.
inline int gateway_call(testsupport::AgentSandbox &box, const char *fn, int mode, void *data) {
  testsupport::ScopedEnv state("SIMGW_STATE_DIR", box.state_dir());
  testsupport::ScopedEnv store("VALMER_STORE", box.store_path());
  void *lib = dlopen(LIBDEV_PATH, RTLD_NOW);
  if (lib == nullptr) return -100;
  auto f = reinterpret_cast<int (*)(int, void *, int *)>(dlsym(lib, fn));
  int loc[4] = {};
  const int rc = f ? f(mode, data, loc) : -100;
  dlclose(lib);
  return rc;
}

// A GetParameterValues request body for `names`.
inline std::string gpv(const std::vector<std::string> &names) {
  std::string body = "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                     std::to_string(names.size()) + "]\">";
  for (const std::string &n : names) body += "<string>" + n + "</string>";
  return body + "</ParameterNames></cwmp:GetParameterValues>";
}

// SetParameterAttributes asking for active notification of `name`.
inline std::string set_active_notification(const std::string &name) {
  return "<cwmp:SetParameterAttributes><ParameterList SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[1]\">"
         "<SetParameterAttributesStruct><Name>" +
         name +
         "</Name><NotificationChange>1</NotificationChange><Notification>2</Notification>"
         "<AccessListChange>0</AccessListChange><AccessList SOAP-ENC:arrayType=\"xsd:string[0]\"/>"
         "</SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>";
}

// A script whose session k answers with the steps of sessions[k].
inline std::string script(const std::vector<std::vector<std::string>> &sessions) {
  std::string out = "{\"sessions\":[";
  for (size_t i = 0; i < sessions.size(); ++i) {
    out.append(i ? ",[" : "[");
    for (size_t j = 0; j < sessions[i].size(); ++j) out.append(j ? "," : "").append(sessions[i][j]);
    out.append("]");
  }
  return out.append("]}");
}

inline std::string rpc(const std::string &body) {
  return R"({"type":"rpc","body":")" + json_escape(body) + "\"}";
}


// One recorded CPE request: the raw JSON line and a few field readers. The
// simulator writes flat records, so the fields are read with patterns.
struct Rec {
  std::string line;
  std::string str(const std::string &key) const {
    std::smatch m;
    const std::regex re("\"" + key + "\": \"((?:[^\"\\\\]|\\\\.)*)\"");
    return std::regex_search(line, m, re) ? m[1].str() : std::string();
  }
  long num(const std::string &key, long absent = -999) const {
    std::smatch m;
    const std::regex re("\"" + key + "\": (-?[0-9]+)");
    return std::regex_search(line, m, re) ? std::stol(m[1].str()) : absent;
  }
  bool has(const std::string &text) const { return line.find(text) != std::string::npos; }
  std::string kind() const { return str("kind"); }
  long conn() const { return num("conn"); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("\"events\": \\[([^\\]]*)\\]"))) return out;
    const std::string list = m[1].str();
    const std::regex item("\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1].str());
    return out;
  }
  double time() const {
    std::smatch m;
    return std::regex_search(line, m, std::regex("\"time\": ([0-9.]+)")) ? std::stod(m[1].str()) : 0.0;
  }
};

class AcsSim {
 public:
  // `args` are extra simulator options; `script` is a JSON text (may be empty);
  // `wrap` is a command the simulator runs under (such as "ip netns exec NS").
  AcsSim(const std::vector<std::string> &args, const std::string &script = "",
         const std::vector<std::string> &wrap = {}) {
    std::vector<std::string> a = {"python3", ACS_SIM_PATH, "--port", "0", "--record", dir_.file("rec.jsonl"),
                                  "--ready-file", dir_.file("ready")};
    if (!script.empty()) {
      testsupport::write_file(dir_.file("script.json"), script);
      a.push_back("--script");
      a.push_back(dir_.file("script.json"));
    }
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.begin(), wrap.begin() + (wrap.empty() ? 0 : 1), wrap.end());
    proc_ = std::make_unique<testsupport::Process>(wrap.empty() ? "/usr/bin/env" : wrap[0], a,
                                                   std::map<std::string, std::string>{}, dir_.path());
    proc_->wait_until([&] { return testsupport::file_exists(dir_.file("ready")); }, 15s);
    const std::string ready = testsupport::read_file(dir_.file("ready"));
    std::smatch m;
    // The port follows the last ':' ("127.0.0.1:P", "[::1]:P").
    if (std::regex_search(ready, m, std::regex(":([0-9]+)\\s*$"))) port_ = std::stoi(m[1].str());
  }
  ~AcsSim() { proc_->stop(15, 5s); }
  int port() const { return port_; }
  std::string url(const std::string &path = "/acs") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Rec> records() const {
    std::vector<Rec> out;
    for (const std::string &l : testsupport::complete_lines(testsupport::read_file(dir_.file("rec.jsonl"))))
      if (!l.empty()) out.push_back(Rec{l});
    return out;
  }
  // Polls until `pred(records())` holds or the limit passes.
  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    return proc_->wait_until([&] { return pred(records()); }, limit);
  }
  std::string dump() const { return testsupport::read_file(dir_.file("rec.jsonl")).substr(0, 20000); }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> proc_;
  int port_ = 0;
};

inline size_t count_kind(const std::vector<Rec> &r, const std::string &kind) {
  size_t n = 0;
  for (const Rec &x : r) n += x.kind() == kind;
  return n;
}

// Undoes the five entities the agent's serialiser may write.
inline std::string xml_unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static const std::pair<const char *, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto &[name, c] : kEntities) {
      const std::string n = name;
      if (s.compare(i, n.size(), n) == 0) {
        out += c;
        i += n.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += s[i];
  }
  return out;
}

// Text of the Value that follows <Name>name</Name>; "<none>" when absent.
inline std::string value_of(const std::string &xml, const std::string &name) {
  const size_t at = xml.find("<Name>" + name + "</Name>");
  if (at == std::string::npos) return "<none>";
  const size_t open = xml.find('>', xml.find("<Value", at));
  if (open != std::string::npos && xml[open - 1] == '/') return "";  // <Value ... />
  const size_t close = xml.find("</Value>", open);
  if (open == std::string::npos || close == std::string::npos) return "<none>";
  return xml_unescape(xml.substr(open + 1, close - open - 1));
}

// The recorded request body with the JSON escapes undone.
inline std::string body_of(const Rec &r) {
  const std::string tag = "\"body\": \"";
  const size_t at = r.line.find(tag);
  if (at == std::string::npos) return {};
  std::string out;
  for (size_t i = at + tag.size(); i < r.line.size(); ++i) {
    if (r.line[i] == '\\' && i + 1 < r.line.size()) {
      const char n = r.line[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else if (r.line[i] == '"') {
      break;
    } else {
      out += r.line[i];
    }
  }
  return out;
}

// Body of the first `kind` message of a session whose Inform carries event
// `code`; empty when there is none (yet).
inline std::string first_in_session_with_event(const std::vector<Rec> &recs, const std::string &code,
                                               const std::string &kind) {
  bool in_session = false;
  for (const Rec &r : recs) {
    if (r.kind() == "Inform") {
      const std::vector<std::string> e = r.events();
      in_session = std::find(e.begin(), e.end(), code) != e.end();
    } else if (in_session && r.kind() == kind) {
      return body_of(r);
    }
  }
  return {};
}

}  // namespace sessiontest

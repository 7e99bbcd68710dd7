#include "linux_diag_files.h"

#include <mutex>

#include "cpe_build_config.h"
#include "linux_sys.h"
#include "simgw_state.h"

namespace linuxdev {

namespace {

constexpr int kLines = 12;

std::mutex g_files_mu;

std::string path_of(DiagFile f) {
  std::string dir = setting("CPE_DIAG_DIR", CPE_DEFAULT_DIAG_DIR);
  if (dir.empty() || dir.back() != '/') dir += '/';
  switch (f) {
    case DiagFile::Download: return dir + "http_dldiag.info";
    case DiagFile::Upload: return dir + "http_uldiag.info";
    case DiagFile::Echo: break;
  }
  return dir + "udpechodiag.info";
}

// Lines holding a time, by file.
bool is_time(DiagFile f, int line) {
  switch (f) {
    case DiagFile::Download: return line == dl::Rom || line == dl::Bom || line == dl::Eom || line >= dl::TcpRequest;
    case DiagFile::Upload: return line == ul::Rom || line == ul::Bom || line == ul::Eom || line >= ul::TcpRequest;
    case DiagFile::Echo: break;
  }
  return line >= echo::First;
}

std::vector<std::string> read_locked(DiagFile f) {
  std::string text;
  std::vector<std::string> lines;
  if (simgw::read_file(path_of(f), text) && text.size() < 4096) {
    size_t at = 0;
    for (int i = 0; i < kLines && at < text.size(); ++i) {
      const size_t eol = text.find('\n', at);
      if (eol == std::string::npos) break;
      lines.push_back(text.substr(at, eol - at));
      at = eol + 1;
    }
  }
  if (lines.size() != kLines) {
    lines.clear();
    for (int i = 0; i < kLines; ++i) lines.push_back(diag_default(f, i));
  }
  return lines;
}

}  // namespace

std::string diag_default(DiagFile f, int line) {
  if (is_time(f, line)) return kTimeZero;
  if (f != DiagFile::Echo) {
    if (line == dl::State) return "None";
    if (line == dl::Interface || line == dl::Url) return "";
    return f == DiagFile::Upload && line == ul::Length ? "4096" : "0";
  }
  if (line == echo::Port) return "1500";
  if (line == echo::PlusSupported) return "1";
  return line == echo::Interface || line == echo::Source ? "" : "0";
}

std::vector<std::string> read_diag_file(DiagFile f) {
  std::lock_guard<std::mutex> lock(g_files_mu);
  return read_locked(f);
}

bool edit_diag_file(DiagFile f, const std::function<bool(std::vector<std::string> &)> &edit) {
  std::lock_guard<std::mutex> lock(g_files_mu);
  std::vector<std::string> lines = read_locked(f);
  if (!edit(lines) || lines.size() != kLines) return false;
  std::string text;
  for (const std::string &l : lines) {
    // A line never carries a line end: the twelve-line layout stays.
    if (l.find('\n') != std::string::npos) return false;
    text += l + "\n";
  }
  return simgw::write_file_atomic(path_of(f), text);
}

}  // namespace linuxdev

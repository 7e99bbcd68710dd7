// The diagnostics state files the agent resets at every start (HTTP
// download, HTTP upload, UDP echo): twelve lines each, in the directory
// CPE_DIAG_DIR. This library keeps the tests' settings and results there.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace linuxdev {

enum class DiagFile { Download, Upload, Echo };

// The idle time of a result not measured.
inline constexpr const char *kTimeZero = "0000-00-00T00:00:00.000000";

// Lines of each file (0-based).
namespace dl {
enum : int { State, Interface, Url, Dscp, Priority, Rom, Bom, Eom, TestBytes, TotalReceived, TcpRequest, TcpResponse };
}
namespace ul {
enum : int { State, Interface, Url, Dscp, Priority, Length, Rom, Bom, Eom, TotalSent, TcpRequest, TcpResponse };
}
namespace echo {
enum : int { Enable, Interface, Port, Source, PlusEnabled, PlusSupported, PacketsReceived, PacketsResponded,
             BytesReceived, BytesResponded, First, Last };
}

// The file's twelve lines; the idle defaults for a missing or malformed file.
std::vector<std::string> read_diag_file(DiagFile f);
// Changes the file under the files' lock: `edit` gets its lines and returns
// false to leave it as it was. False when nothing was written.
bool edit_diag_file(DiagFile f, const std::function<bool(std::vector<std::string> &)> &edit);
// The idle default of one line.
std::string diag_default(DiagFile f, int line);

}  // namespace linuxdev

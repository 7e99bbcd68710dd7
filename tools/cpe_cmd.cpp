// cpe_cmd: sends one command text to the agent's local command queue, the way
// the gateway's own processes report changes.
//
//   cpe_cmd [-k key_path] TEXT...
//
// The words of TEXT are joined with single spaces, e.g.
//   cpe_cmd 2 InternetGatewayDevice.DeviceInfo.ProvisioningCode
//   cpe_cmd 5 600
// The queue is named by ftok(key_path, 0xff); key_path defaults to
// $CPE_CLI_KEY_PATH or the build's default (/etc/Varkel/conf/param.xml)
// and must exist.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/settings.h"

namespace {
constexpr int kProjectId = 0xff;
constexpr size_t kTextSize = 256;

struct Msg {
  long mtype;
  char mtext[kTextSize];
};

int usage() {
  std::fprintf(stderr, "usage: cpe_cmd [-k key_path] TEXT...\n");
  return 2;
}
}  // namespace

int main(int argc, char **argv) {
  std::string key_path = settings::cli_key_path();
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "-k") == 0) {
    if (i + 1 >= argc) return usage();
    key_path = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage();

  std::string text;
  for (; i < argc; ++i) {
    if (!text.empty()) text += ' ';
    text += argv[i];
  }
  if (text.size() > kTextSize - 1) {
    std::fprintf(stderr, "cpe_cmd: command text longer than %zu characters\n", kTextSize - 1);
    return 1;
  }

  const key_t key = ftok(key_path.c_str(), kProjectId);
  if (key == -1) {
    std::fprintf(stderr, "cpe_cmd: ftok(%s): %s\n", key_path.c_str(), std::strerror(errno));
    return 1;
  }
  // Created if the agent has not opened it yet; the message then waits there.
  const int qid = msgget(key, IPC_CREAT | 0600);
  if (qid < 0) {
    std::fprintf(stderr, "cpe_cmd: msgget: %s\n", std::strerror(errno));
    return 1;
  }
  Msg msg{};
  msg.mtype = 1;
  std::memcpy(msg.mtext, text.data(), text.size());
  msg.mtext[text.size()] = '\0';
  while (msgsnd(qid, &msg, text.size() + 1, 0) != 0) {
    if (errno == EINTR) continue;
    std::fprintf(stderr, "cpe_cmd: msgsnd: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

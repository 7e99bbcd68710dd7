#include "core/agent_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/file_util.h"
#include "core/global_res.h"
#include "valmer/valmer.h"

namespace {

constexpr int kLines = 13;

// Reads a store item into a zeroed buffer one byte longer than the item, so a
// value that fills the whole item is still terminated.
template <size_t N>
void read_text_item(int h, unsigned int item, int length, int option, char (&field)[N]) {
  char buf[260] = {0};
  static_assert(N <= sizeof(buf));
  // At most 259 bytes are asked for, which leaves the last byte of the zeroed buffer as
  // terminator.
  read_valmer(h, item, buf, length < static_cast<int>(sizeof(buf)) ? length : 259, option);
  copy_field(field, buf);
}

int number_from_line(const char *line, size_t len) {
  // The copy cuts the number off from the rest of the file. On an empty line, atoi run on the file
  // buffer itself would skip the newline and return the next line's number; here it gets an empty
  // string and gives 0.
  char buf[32] = {0};
  memcpy(buf, line, len < 31 ? len : 31);
  return atoi(buf);
}

void assign_line(TR_agent_conf *c, int k, const char *line, size_t len) {
  std::string text(line, len);
  switch (k) {
    case 1: copy_field(c->acs_url, text.c_str()); break;
    case 2: copy_field(c->acs_username, text.c_str()); break;
    case 3: copy_field(c->acs_password, text.c_str()); break;
    case 4: c->period_enable = static_cast<unsigned short>(number_from_line(line, len)); break;
    case 5: c->period_iv = number_from_line(line, len); break;
    case 6: copy_field(c->period_time, text.c_str()); break;
    case 7: copy_field(c->store_text, text.c_str()); break;
    case 8: c->ser_port = number_from_line(line, len); break;
    case 9: copy_field(c->ser_username, text.c_str()); break;
    case 10: copy_field(c->ser_password, text.c_str()); break;
    case 11: c->max_try_time = number_from_line(line, len); break;
    case 12: copy_field(c->reboot_cmd_key, text.c_str()); break;
    case 13: c->flag_reboot = number_from_line(line, len); break;
    default: break;
  }
}

}  // namespace

int get_agent_conf(TR_agent_conf *conf) {
  memset(conf, 0, sizeof(*conf));
  struct stat st;
  if (stat(agent_paths.agent_conf_path, &st) != 0) {
    printf("File %s not exist\n", agent_paths.agent_conf_path);
    return -1;
  }
  int fd = open(agent_paths.agent_conf_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printf("Can't open file %s\n", agent_paths.agent_conf_path);
    return -1;
  }
  char buf[4096] = {0};
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) {
    printf("Read file %s error\n", agent_paths.agent_conf_path);
    return -1;
  }
  const char *p = buf;
  const char *end = buf + n;
  for (int k = 1; k <= kLines && p < end; ++k) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) break;  // an unterminated last line does not count
    assign_line(conf, k, p, static_cast<size_t>(nl - p));
    p = nl + 1;
  }
  return 0;
}

int set_agent_conf(const TR_agent_conf *conf) {
  char buf[2048];
  int n = snprintf(buf, sizeof(buf), "%s\n%s\n%s\n%d\n%d\n%s\n%s\n%d\n%s\n%s\n%d\n%s\n%d\n",
                   conf->acs_url, conf->acs_username, conf->acs_password,
                   static_cast<int>(conf->period_enable), conf->period_iv, conf->period_time,
                   conf->store_text, conf->ser_port, conf->ser_username, conf->ser_password,
                   conf->max_try_time, conf->reboot_cmd_key, conf->flag_reboot);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf) ||
      !write_file_atomic(agent_paths.agent_conf_path, buf, static_cast<size_t>(n))) {
    printf("Can't open file %s\n", agent_paths.agent_conf_path);
    return -1;
  }
  return 0;
}

bool is_period_time_text(const char *text) {
  // strptime also accepts fields without leading zeros, such as "2024-1-1T1:1:1"; requiring 19
  // characters keeps to the fixed-width form.
  if (text == nullptr || std::strlen(text) != 19 || std::strcmp(text, "0000-00-00T00:00:00") == 0) return false;
  tm parts{};
  const char *end = strptime(text, "%Y-%m-%dT%H:%M:%S", &parts);
  return end != nullptr && *end == '\0';
}

int init_agent_conf() {
  // A Reboot accepted before the restart is recorded only in agent.conf; carry
  // it over the rebuild so the next boot still reports "M Reboot" with its key.
  TR_agent_conf previous;
  const bool have_previous = access(agent_paths.agent_conf_path, F_OK) == 0 && get_agent_conf(&previous) == 0;
  bool keep_reboot = have_previous && previous.flag_reboot == 1;
  // The store has no item for PeriodicInformTime: the value the ACS set lives
  // only in agent.conf and must survive the rebuild, or the schedule would
  // move back to the default grid at every start.
  const bool keep_period_time = have_previous && is_period_time_text(previous.period_time);

  TR_agent_conf conf;
  memset(&conf, 0, sizeof(conf));
  int h = open_valmer(0, 0);
  read_text_item(h, 0x300005, 256, 0, conf.acs_url);
  read_text_item(h, 0x300006, 256, 0, conf.acs_username);
  read_text_item(h, 0x300007, 256, 0, conf.acs_password);
  read_valmer(h, 0x300020, &conf.period_enable, 2, 0x8000);
  read_valmer(h, 0x300021, &conf.period_iv, 4, 0);
  read_text_item(h, 0x80300110, 36, 4, conf.store_text);
  read_valmer(h, 0x300011, &conf.ser_port, 4, 0);
  read_text_item(h, 0x300012, 256, 0, conf.ser_username);
  read_text_item(h, 0x300013, 256, 0, conf.ser_password);
  read_text_item(h, 0x300014, 33, 4, conf.reboot_cmd_key);
  close_valmer(h);
  copy_field(conf.period_time, keep_period_time ? previous.period_time : "0000-00-00T00:00:00");
  conf.max_try_time = 3;
  conf.flag_reboot = 0;
  if (keep_reboot) {
    copy_field(conf.reboot_cmd_key, previous.reboot_cmd_key);
    conf.flag_reboot = 1;
  }
  if (set_agent_conf(&conf) != 0) {
    printf("Set agent info error\n");
    return -1;
  }
  return 0;
}

int take_store_acs_url() {
  TR_agent_conf conf;
  if (get_agent_conf(&conf) != 0) return -1;
  char url[sizeof conf.acs_url] = {};
  const int h = open_valmer(0, 0);
  read_text_item(h, 0x300005, 256, 0, url);
  close_valmer(h);
  if (url[0] == '\0' || std::strcmp(url, conf.acs_url) == 0) return 0;
  copy_field(conf.acs_url, url);
  return set_agent_conf(&conf) == 0 ? 1 : -1;
}

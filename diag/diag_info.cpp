/*
 * Stores each diagnostic's record as plain text, one value per line and without field names, so a
 * value is known only by its line number. An init function zeroes a record on its stack, fills in
 * the defaults that are not zero and passes it to the matching set function. That one lists the
 * fields in file order for write_info, which formats them in memory and writes the file in one go.
 * Failure comes back as -1 through each level.
 */
#include "diag/diag_info.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/file_util.h"
#include "core/global_res.h"
#include "core/settings.h"

namespace {

// 26 characters plus the terminator, so it fits the 32-byte time fields.
constexpr const char *kTimeZero = "0000-00-00T00:00:00.000000";

// Writes the formatted text atomically; "Can't open file" as the writer's only failure message.
template <typename... Args>
int write_info(const char *file_name, const char *format, Args... args) {
  std::string path = settings::diag_dir() + file_name;
  char buf[2048];
  int n = snprintf(buf, sizeof(buf), format, args...);
  // snprintf returns the length it needed without the terminator: 2047 still fits, 2048 means the
  // text was cut. Such a text is not written at all.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf) ||
      !write_file_atomic(path, buf, static_cast<size_t>(n))) {
    printf("Can't open file %s\n", path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int set_dldiag_info(const TR_dldiag_info *i) {
  return write_info("http_dldiag.info", "%s\n%s\n%s\n%d\n%d\n%s\n%s\n%s\n%d\n%d\n%s\n%s\n", i->state,
                    i->interface, i->url, static_cast<int>(i->dscp),
                    static_cast<int>(i->ethernet_priority), i->rom_time, i->bom_time, i->eom_time,
                    i->test_bytes_received, i->total_bytes_received, i->tcp_open_request_time,
                    i->tcp_open_response_time);
}

int set_uldiag_info(const TR_uldiag_info *i) {
  // Unlike the download file, the test length comes sixth, before the three times, so the two
  // layouts are not interchangeable.
  return write_info("http_uldiag.info", "%s\n%s\n%s\n%d\n%d\n%d\n%s\n%s\n%s\n%d\n%s\n%s\n", i->state,
                    i->interface, i->url, static_cast<int>(i->dscp),
                    static_cast<int>(i->ethernet_priority), i->test_file_length, i->rom_time,
                    i->bom_time, i->eom_time, i->total_bytes_sent, i->tcp_open_request_time,
                    i->tcp_open_response_time);
}

int set_udpdiag_info(const TR_udpdiag_info *i) {
  return write_info("udpechodiag.info", "%d\n%s\n%d\n%s\n%d\n%d\n%d\n%d\n%d\n%d\n%s\n%s\n",
                    static_cast<int>(i->enable), i->interface, i->udp_port, i->source_ip,
                    static_cast<int>(i->echo_plus_enabled), static_cast<int>(i->echo_plus_supported),
                    i->packets_received, i->packets_responded, i->bytes_received,
                    i->bytes_responded, i->time_first_packet, i->time_last_packet);
}

int init_dldiag_info() {
  TR_dldiag_info info;
  memset(&info, 0, sizeof(info));
  copy_field(info.state, "None");
  copy_field(info.url, settings::diag_download_url().c_str());
  // Through a char pointer the array size is lost, so the bound of 32 is passed by hand and must
  // match the declared size of these five fields.
  for (char *t : {info.rom_time, info.bom_time, info.eom_time, info.tcp_open_request_time,
                  info.tcp_open_response_time})
    copy_field(t, 32, kTimeZero);
  if (set_dldiag_info(&info) != 0) {
    printf("Set download diagnostics info error\n");
    return -1;
  }
  return 0;
}

int init_uldiag_info() {
  TR_uldiag_info info;
  memset(&info, 0, sizeof(info));
  copy_field(info.state, "None");
  copy_field(info.url, settings::diag_upload_url().c_str());
  info.test_file_length = 4096;
  for (char *t : {info.rom_time, info.bom_time, info.eom_time, info.tcp_open_request_time,
                  info.tcp_open_response_time})
    copy_field(t, 32, kTimeZero);
  if (set_uldiag_info(&info) != 0) {
    printf("Set upload diagnostics info error\n");
    return -1;
  }
  return 0;
}

int init_udpdiag_info() {
  TR_udpdiag_info info;
  memset(&info, 0, sizeof(info));
  info.udp_port = 1500;
  info.echo_plus_supported = 1;
  copy_field(info.time_first_packet, kTimeZero);
  copy_field(info.time_last_packet, kTimeZero);
  if (set_udpdiag_info(&info) != 0) {
    printf("Set UDP echo diagnostics info error\n");
    return -1;
  }
  return 0;
}

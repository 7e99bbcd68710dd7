// stun.conf: the STUN client's fourteen settings and results lines.
#pragma once

#include <cstddef>
#include <cstdint>

struct TR_stun_conf {
  char udp_conn_req_addr[256];  // 1: "a.b.c.d:port" or "[v6]:port" of the NAT binding
  int32_t reserved_2;           // 2: carried along
  int16_t stun_enable;          // 3
  char server_addr[258];        // 4: name or address (IPv6 bare or in brackets); empty = the ACS host
  int32_t server_port;          // 5
  char username[256];           // 6
  char password[256];           // 7
  int32_t min_keepalive_period; // 8: seconds, the shortest keep-alive period allowed
  int32_t keepalive_period;     // 9: seconds, the longest keep-alive period (-1: none given)
  int16_t nat_detected;         // 10
  int32_t retransmissions;      // 11
  int32_t response_wait;        // 12: seconds
  int32_t first_pause;          // 13: seconds
  int32_t local_port;           // 14
};

inline constexpr int kStunConfLines = 14;
inline constexpr size_t kStunConfMaxRead = 4096;

// The defaults of a new stun.conf.
TR_stun_conf stun_conf_defaults();

// Parses the file text. 0; -1 with more than fourteen lines, a line longer
// than its field, or a number that is not a whole decimal in range (`why`
// then names the line). Missing trailing lines keep their defaults.
int parse_stun_conf(const char *text, size_t len, TR_stun_conf &out, int *bad_line = nullptr);
// The fourteen lines of `conf`.
int format_stun_conf(const TR_stun_conf &conf, char *out, size_t out_size);

// True when `a` and `b` hold the same settings: every line but the results
// (1 and 10) and the carried line 2.
bool same_stun_settings(const TR_stun_conf &a, const TR_stun_conf &b);

// File at stun_conf_path. A damaged file gives a log line and -1.
int get_stun_conf(TR_stun_conf *conf);
int set_stun_conf(const TR_stun_conf *conf);
// Creates stun.conf with the defaults when missing. 0 or -1.
int init_stun_conf();

// State files of the gateway's HTTP download, HTTP upload and UDP echo
// diagnostics, reset to their idle defaults at every start.
#pragma once

// Each record holds the values of one state file, and its set function turns them into text, so
// the memory layout never reaches the disk. Strings are printed with %s and must end with a NUL
// inside their array. A new field shows up in the file only once the format string and argument
// list of the set function have it too.
struct TR_dldiag_info {
  char state[32];
  char interface[256];
  char url[256];
  unsigned short dscp;
  unsigned short ethernet_priority;
  char rom_time[32];
  char bom_time[32];
  char eom_time[32];
  int test_bytes_received;
  int total_bytes_received;
  char tcp_open_request_time[32];
  char tcp_open_response_time[32];
};

struct TR_uldiag_info {
  char state[32];
  char interface[256];
  char url[256];
  unsigned short dscp;
  unsigned short ethernet_priority;
  int test_file_length;
  char rom_time[32];
  char bom_time[32];
  char eom_time[32];
  int total_bytes_sent;
  char tcp_open_request_time[32];
  char tcp_open_response_time[32];
};

struct TR_udpdiag_info {
  unsigned short enable;
  char interface[256];
  int udp_port;
  char source_ip[256];
  unsigned short echo_plus_enabled;
  unsigned short echo_plus_supported;
  int packets_received;
  int packets_responded;
  int bytes_received;
  int bytes_responded;
  char time_first_packet[32];
  char time_last_packet[32];
};

// The set functions only read the record and return 0, or -1 when the file was not written.
int set_dldiag_info(const TR_dldiag_info *info);
int set_uldiag_info(const TR_uldiag_info *info);
int set_udpdiag_info(const TR_udpdiag_info *info);
int init_dldiag_info();
int init_uldiag_info();
int init_udpdiag_info();

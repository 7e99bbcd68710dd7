// agent.conf: the 13-line settings file rebuilt from the configuration store at
// every start and read afresh by every user.
#pragma once

struct TR_agent_conf {
  char acs_url[256];
  char acs_username[256];
  char acs_password[256];
  unsigned short period_enable;
  int period_iv;
  char period_time[24];
  char store_text[36];
  int ser_port;
  char ser_username[256];
  char ser_password[256];
  int max_try_time;
  char reboot_cmd_key[36];
  int flag_reboot;
};

int get_agent_conf(TR_agent_conf *conf);
int set_agent_conf(const TR_agent_conf *conf);
// True for a PeriodicInformTime as agent.conf keeps it ("YYYY-MM-DDThh:mm:ss",
// UTC), the unset "0000-00-00T00:00:00" excluded.
bool is_period_time_text(const char *text);
int init_agent_conf();
// Takes the store's ACS URL (item 0x300005) into agent.conf when it is set
// and differs from the one there: 1 taken, 0 nothing to take, -1 failure.
int take_store_acs_url();

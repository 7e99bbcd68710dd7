#include "session/inform.h"

#include <mutex>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/changed_params.h"
#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/retry.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "model/TRF_param.h"
#include "model/param_value.h"
#include "session/autonomous_transfer.h"
#include "session/event.h"
#include "transport/acs_session.h"
#include "transport/cwmp_version.h"
#include "transport/soap_text.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"inform", 3};

// The two arrays of the argument record, released whatever the exit.
struct InformArrays {
  // TR_inform_info keeps raw pointers into these vectors, so they must outlive its use and must
  // not grow once a pointer has been taken.
  std::vector<TR_event_struct> events;
  std::vector<ParameterValueStruct> params;
};

// `<name attributes>text</name>` with the text made safe, or `<name
// attributes />` when there is no text.
void text_child(std::string &out, const char *name, const char *text, std::string_view attributes = {}) {
  // Attributes are copied as they are, so the caller supplies the leading space and text that
  // needs no escaping; only the element text is escaped. A null and an empty text both give the
  // self-closing form.
  out += '<';
  out += name;
  out += attributes;
  if (!text || !*text) {
    out += " />";
    return;
  }
  out += '>';
  xml_append_safe_escaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

int32_t int_value(const ParameterValueStruct &p) {
  int32_t v = 0;
  // The value field is a plain byte array, so the number is copied out bytewise rather than read
  // through a cast pointer, which could break alignment and aliasing rules.
  std::memcpy(&v, p.value, sizeof v);
  return v;
}

// xsi:type and text of one value; false for a type letter outside the table.
bool format_value(const ParameterValueStruct &p, const char *&xsd, std::string &text) {
  switch (p.type) {
    case 'b':
      xsd = "xsd:boolean";
      text = std::to_string(int_value(p));
      return true;
    case 'i':
      xsd = "xsd:int";
      text = std::to_string(int_value(p));
      return true;
    case 'u':
      xsd = "xsd:unsignedInt";
      text = std::to_string(static_cast<uint32_t>(int_value(p)));
      return true;
    case 'd': {
      xsd = "xsd:dateTime";
      // The device library hands dateTime values over as text; a value that is
      // not such a text is taken as seconds since the epoch.
      std::string raw(p.value, strnlen(p.value, sizeof p.value));
      long secs = strtimetosec(raw.c_str());
      if (secs == -1) secs = int_value(p);
      char buf[kTimeBufSize];
      if (format_time(secs, buf, sizeof buf) != 0) return false;
      text = buf;
      return true;
    }
    default:
      // Every other type is text by now (64-bit numbers in decimal).
      xsd = xsd_type_of(p.type);
      text.assign(p.value, strnlen(p.value, sizeof p.value));
      return xsd != nullptr;
  }
}

// The fixed names of the served model (the WAN parameter not included).
struct FixedNames {
  const char *const *names;
  int count;
};
FixedNames fixed_names() {
  // The constant also counts the WAN parameter, whose path comes from the device at run time,
  // hence one less for the table.
  if (tr181) return {kInformParamNames181, kInformFixedParams181 - 1};
  return {kInformParamNames, kInformFixedParams - 1};
}

// Forced parameters of the served model's standard that a model may leave
// out: reported after the fixed ones where the model has them.
constexpr const char *kInformOptional098[] = {"InternetGatewayDevice.DeviceSummary"};
FixedNames optional_names() {
  if (tr181) return {nullptr, 0};
  return {kInformOptional098, static_cast<int>(std::size(kInformOptional098))};
}

bool is_fixed_name(const char *name, const char *wan) {
  for (const FixedNames list : {fixed_names(), optional_names()})
    for (int i = 0; i < list.count; ++i)
      if (std::strcmp(name, list.names[i]) == 0) return true;
  return std::strcmp(name, wan) == 0;
}

bool read_identity(TR_inform_info &info) {
  struct {
    const char *func;
    char *field;
    size_t size;
  } calls[] = {{lib_section.manu_dev_func, info.Manufacturer, sizeof info.Manufacturer},
               {lib_section.oui_dev_func, info.OUI, sizeof info.OUI},
               {lib_section.class_dev_func, info.ProductClass, sizeof info.ProductClass},
               {lib_section.serial_dev_func, info.SerialNumber, sizeof info.SerialNumber}};
  for (auto &c : calls) {
    // The library writes a text of the field's width; a larger scratch buffer
    // keeps an overlong answer from running past the record.
    char scratch[kParamValueSize] = {};
    if (call_dev_func(c.func, 0, scratch, nullptr) != 0) {
      LOG(1, "Invoke dev_func failed.\n");
      LOG(1, "Invoke get_deviceid_struct failed.\n");
      return false;
    }
    scratch[sizeof scratch - 1] = '\0';
    copy_field(c.field, c.size, scratch);
  }
  return true;
}

bool read_wan_name(TR_inform_info &info) {
  const auto fn = devlib::find<devlib::TextFn>(lib_section.wan_dev_func);
  char scratch[kParamValueSize] = {};
  if (!fn || fn(scratch) != 0) {
    if (fn) LOG(1, "Call dll device func failed.\n");
    LOG(1, "Invoke del_dll_func failed.\n");
    return false;
  }
  scratch[sizeof scratch - 1] = '\0';
  if (!copy_field(info.wan_param_name, scratch)) {
    LOG(1, "WAN parameter name too long\n");
    return false;
  }
  return true;
}

// Everything up to the SOAP frame; false leads to the failure exit.
bool collect(cwmp::AcsSession &session, TR_inform_info &info, InformArrays &arrays) {
  // The device's answers for one Inform come from one look at its state.
  DevCallBatch batch;
  if (!read_identity(info)) return false;

  // A due heartbeat has a session of its own: the other events wait for the next.
  const bool heartbeat = event_queued(EVENT_HEARTBEAT);
  session.state.heartbeat = heartbeat;
  for_each_event([&](event_list_node &n) {
    if ((std::strcmp(n.event_code, EVENT_HEARTBEAT) == 0) != heartbeat) return;
    if (std::strcmp(n.event_code, EVENT_M_RETRY_CONNECT) != 0) {
      TR_event_struct e{};
      copy_field(e.event_code, n.event_code);
      copy_field(e.cmd_key, n.cmd_key);
      arrays.events.push_back(e);
    }
    n.sent_flag = 1;
  });
  info.event._ptr = arrays.events.data();
  info.event._size = static_cast<int>(arrays.events.size());

  if (!read_wan_name(info)) return false;

  // The tree lock is taken before the changed-parameter lock, the order every
  // other thread follows, and kept while the device library reads the values.
  std::lock_guard<std::mutex> tree(tree_lock);
  int count = 0;
  if (!heartbeat) {
    for_each_changed_param([&](param_list_node &n) {
      if (!is_fixed_name(n.name, info.wan_param_name)) ++count;
    });
  }
  LOG(4, "param_size = %d\n", count);
  // The fixed names, the WAN address, then the optional ones the model has.
  std::vector<const char *> forced;
  const FixedNames fixed = fixed_names();
  forced.assign(fixed.names, fixed.names + fixed.count);
  forced.push_back(info.wan_param_name);
  const FixedNames optional = optional_names();
  for (int i = 0; i < optional.count; ++i)
    if (param_search(optional.names[i]) != nullptr) forced.push_back(optional.names[i]);
  const int fixed_count = static_cast<int>(forced.size());
  arrays.params.assign(static_cast<size_t>(fixed_count) + static_cast<size_t>(count), ParameterValueStruct{});
  info.para_list._ptr = arrays.params.data();
  info.para_list._size = static_cast<int>(arrays.params.size());

  for (int i = 0; i < fixed_count; ++i) {
    copy_field(arrays.params[static_cast<size_t>(i)].name, forced[static_cast<size_t>(i)]);
    if (get_para_val(i, &info) != 0) {
      LOG(1, "Get_parameter's type and value failed! i=%d\n", i);
      return false;
    }
  }
  if (count > 0) {
    int next = fixed_count;
    bool ok = true;
    for_each_changed_param([&](param_list_node &n) {
      if (!ok || next >= fixed_count + count) return;
      if (is_fixed_name(n.name, info.wan_param_name)) return;
      copy_field(arrays.params[static_cast<size_t>(next)].name, n.name);
      n.sent_flag = 1;
      if (get_para_val(next, &info) != 0) {
        ok = false;
        return;
      }
      ++next;
    });
    if (!ok) {
      // Logged here: inside the walk the line would name the lambda.
      LOG(1, "Get_parameter's type and value failed!\n");
      return false;
    }
    // Fewer nodes than counted cannot happen under the tree lock; keep the
    // list exact anyway.
    info.para_list._size = next;
  }
  return true;
}

}  // namespace

// Each path must exist in the parameter tree and name a value, not an object: a single failed
// lookup makes collect give up and no Inform is sent.
const char *const kInformParamNames[kInformFixedParams - 1] = {
    "InternetGatewayDevice.DeviceInfo.SpecVersion",
    "InternetGatewayDevice.DeviceInfo.HardwareVersion",
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    "InternetGatewayDevice.DeviceInfo.Description",
    "InternetGatewayDevice.DeviceInfo.Customerid",
    "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
    "InternetGatewayDevice.ManagementServer.ParameterKey",
};

// Used in place of the table above when tr181 is set; the same condition applies to its paths.
const char *const kInformParamNames181[kInformFixedParams181 - 1] = {
    "Device.RootDataModelVersion",
    "Device.DeviceInfo.HardwareVersion",
    "Device.DeviceInfo.SoftwareVersion",
    "Device.DeviceInfo.ProvisioningCode",
    "Device.ManagementServer.ConnectionRequestURL",
    "Device.ManagementServer.ParameterKey",
    "Device.ManagementServer.AliasBasedAddressing",
};


int get_para_val(int index, TR_inform_info *info) {
  if (!info || index < 0 || index >= info->para_list._size) return -1;
  ParameterValueStruct &entry = info->para_list._ptr[index];
  void *found = param_search(entry.name);
  // A path ending with '.' names an object, which has no value.
  const size_t len = strnlen(entry.name, sizeof entry.name);
  if (!found || len == 0 || entry.name[len - 1] == '.') {
    LOG(1, "Do not find match parameter\n");
    LOG(1, "name = %s\n", entry.name);
    return -1;
  }
  auto *param = static_cast<TR_param *>(found);
  entry.type = param->type;
  std::memset(entry.value, 0, sizeof entry.value);
  int locate[kLocateSlots] = {};
  if (param->parent) std::memcpy(locate, param->parent->locate, sizeof locate);
  // A secret with a notification set is reported without its value.
  if (param->rw == 1) return 0;
  if (is_wide_type(param->type)) {
    uint64_t bits = 0;
    if (read_wide_value(param, bits) != 0) {
      LOG(1, "Get parameter value from dev_func failed.\n");
      return -1;
    }
    copy_field(entry.value, wide_text(param->type, bits).c_str());
    return 0;
  }
  if (call_dev_func(param->dev_func, 0, entry.value, locate) == -1) {
    LOG(1, "Get parameter value from dev_func failed.\n");
    return -1;
  }
  entry.value[sizeof entry.value - 1] = '\0';
  return 0;
}

bool read_param_text(const char *path, std::string &text) {
  ParameterValueStruct entry{};
  if (!path || !copy_field(entry.name, path)) return false;
  TR_inform_info info{};
  info.para_list._ptr = &entry;
  info.para_list._size = 1;
  if (!param_search(path) || get_para_val(0, &info) != 0) return false;
  const char *xsd = nullptr;
  return format_value(entry, xsd, text);
}

bool read_management_param(const std::string &relative, std::string &text) {
  return read_param_text((std::string(served_root_path()) + "ManagementServer." + relative).c_str(), text);
}

// Appends to method as it goes, so a -1 leaves partial text there; build_inform throws that text
// away.
int gen_inform_argument(TR_inform_info *info, std::string &method) {
  if (!info) return -1;
  method += "<DeviceId>";
  text_child(method, "Manufacturer", info->Manufacturer);
  text_child(method, "OUI", info->OUI);
  text_child(method, "ProductClass", info->ProductClass);
  text_child(method, "SerialNumber", info->SerialNumber);
  method += "</DeviceId>";

  // Remembers where the children begin, so that the Event element can be put around them once they
  // are written. Two events give the array type cwmp:EventStruct[2].
  size_t mark = method.size();
  for (int i = 0; i < info->event._size; ++i) {
    method += "<EventStruct>";
    text_child(method, "EventCode", info->event._ptr[i].event_code);
    text_child(method, "CommandKey", info->event._ptr[i].cmd_key);
    method += "</EventStruct>";
  }
  soap_text_wrap(method, mark, "Event",
                 " xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:EventStruct[" +
                     std::to_string(info->event._size) + "]\"");
  soap_text_int_element(method, "MaxEnvelopes", 1);
  char now[kTimeBufSize];
  if (format_time(static_cast<long>(time(nullptr)), now, sizeof now) != 0) {
    LOG(1, "generate current time failed\n");
    return -1;
  }
  text_child(method, "CurrentTime", now);
  soap_text_int_element(method, "RetryCount", info->RetryCount);

  mark = method.size();
  for (int i = 0; i < info->para_list._size; ++i) {
    const ParameterValueStruct &p = info->para_list._ptr[i];
    const char *xsd = nullptr;
    std::string text;
    // One entry of an unknown type fails the whole Inform instead of being skipped, which would
    // leave the array size in the wrapper wrong.
    if (!format_value(p, xsd, text)) {
      const char t[2] = {p.type, '\0'};
      LOG(1, "Don't support this Data type: %s\n", t);
      LOG(1, "generate parameter list failed\n");
      return -1;
    }
    method += "<ParameterValueStruct>";
    text_child(method, "Name", p.name);
    text_child(method, "Value", text.c_str(), std::string(" xsi:type=\"") + xsd + "\"");
    method += "</ParameterValueStruct>";
  }
  soap_text_wrap(method, mark, "ParameterList",
                 " xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                     std::to_string(info->para_list._size) + "]\"");
  return 0;
}

namespace {
int build_inform(cwmp::AcsSession &session) {
  TR_inform_info info{};
  InformArrays arrays;
  info.MaxEnvelopes = 1;
  info.RetryCount = retry::failures();
  if (!collect(session, info, arrays)) {
    // No fault instead: an ACS expects the session to open with an Inform.
    LOG(1, "Generate inform method failed\n");
    return -1;
  }
  LOG(4, "Invoke process_inform success!\n");
  copy_field(session.header_id_val, "inform");
  session.have_soap_head = 1;
  // The Inform offers the agent's highest version; the InformResponse
  // decides the rest of the session.
  const cwmp::Version offered = cwmp::offered_version();
  session.version = offered;
  std::string versions;
  // Past 1.2 the namespace no longer tells versions apart: only this header
  // does, and only the 1.4 schema has it.
  if (offered == cwmp::Version::k1_4)
    versions = "<cwmp:SupportedCWMPVersions SOAP-ENV:mustUnderstand=\"0\">" + cwmp::supported_list(offered) +
               "</cwmp:SupportedCWMPVersions>";
  std::string text;
  soap_text_open(text, session.version, session.header_id_val, "Inform", versions);
  if (gen_inform_argument(&info, text) != 0) {
    LOG(1, "Generate inform method failed\n");
    return -1;
  }
  soap_text_close(text, "Inform");
  if (!soap_attach_text(session.xmlroot, std::move(text))) {
    LOG(1, "Generate soap frame fail.\n");
    LOG(1, "Generate inform method failed\n");
    return -1;
  }
  LOG(4, "Generate Inform method Success.\n");
  return 0;
}
}  // namespace

int init_inform(cwmp::AcsSession &session) {
  try {
    return build_inform(session);
  } catch (const std::bad_alloc &) {
    LOG(1, "Generate inform method failed\n");
    return -1;
  }
}

int process_inform_resp(cwmp::AcsSession &session, mxml_node_t *method) {
  session.state.ACS_MAX_ENVELOPES = 0;
  if (std::strcmp(session.header_id_val, "inform") != 0) {
    LOG(1, "ID value is error in inform response\n");
    LOG(1, "process inform response failed\n");
    return -1;
  }
  session.have_soap_head = 0;
  session.header_id_val[0] = '\0';
  if (!method) {
    LOG(1, "process inform response failed\n");
    return -1;
  }
  for (mxml_node_t *n = xml_first_child_element(method); n; n = xml_first_child_element(n)) {
    const char *name = mxmlGetElement(n);
    if (!name) break;
    if (std::strstr(name, "MaxEnvelopes")) {
      const char *text = xml_get_text(n);
      if (!text || !*text) {
        LOG(1, "No maxenvelopes in informresponse.\n");
        LOG(1, "process inform response failed\n");
        return -1;
      }
      const long v = std::strtol(text, nullptr, 10);
      session.state.ACS_MAX_ENVELOPES = v > 0 && v < 1000000 ? static_cast<int>(v) : 0;
      break;
    }
  }
  if (session.state.ACS_MAX_ENVELOPES == 0) session.state.ACS_MAX_ENVELOPES = 1;
  const cwmp::Version used =
      cwmp::negotiate(cwmp::offered_version(), session.received_namespace, session.received_use_version);
  session.version = used;
  if (used == cwmp::Version::k1_0) drop_autonomous_transfers_for_version();
  LOG(4, "CWMP version of this session: %s\n", cwmp::version_text(used));
  LOG(4, " ACS_MAX_ENVELOPES : %d\n", session.state.ACS_MAX_ENVELOPES);
  retry::reset();
  session.state.inform_flag = 1;
  clear_acknowledged_boot_state();
  modify_event_list();
  LOG(4, "Invoke modify_event_list successful.\n");
  if (session.state.heartbeat) {
    // What the heartbeat left waiting gets the next session.
    bool waiting = false;
    for_each_event([&](event_list_node &n) {
      waiting = waiting || (n.sent_flag == 0 && std::strcmp(n.event_code, EVENT_M_RETRY_CONNECT) != 0);
    });
    if (waiting) post_inform();
  }
  flush_changed_param_list();
  LOG(4, "Invoke flush_changed_param_list successful.\n");
  return 0;
}

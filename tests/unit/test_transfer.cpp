// Download and Upload against a scripted file server on loopback, with the
// simulated gateway as device library: the fault code of every bad answer,
// the requests on the wire, the answers to the ACS, and the saved state.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/byte_order.h"
#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "cwmp_schema.h"
#include "fake_file_server.h"
#include "model/TRF_param.h"
#include "platform/simgw/simgw_image.h"
#include "rpc/download.h"
#include "rpc/file_server.h"
#include "rpc/upload.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/transfer_tasks.h"
#include "session/transfercomplete.h"
#include "session/transfer_worker.h"
#include "core/agent_clock.h"
#include "tasks/queued_transfers.h"
#include "transport/soapgen.h"
#include "soap_dispatch.h"
#include "tasks/cpe_task_list.h"
#include "tasks/dl_conf.h"
#include "test_support.h"
#include "valmer/valmer.h"
#include "test_session.h"

using testsupport::FakeFileServer;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// The flash size in bytes that the fixture gives the simulated gateway. The size limits are
// counted from it: flash + 256 = 4352 is still accepted, 4353 is not.
constexpr int kFlash = 4096;

// The length is taken from the body itself, so the framing is right; cases that need a wrong
// length write their answer by hand.
std::string http200(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string chunked200(const std::string &body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Pieces of 7 bytes make even a small file span several chunks: 45 bytes become six chunks of 7
  // and one of 3. An empty body gives only the closing zero chunk.
  for (size_t at = 0; at < body.size(); at += 7) {
    const std::string piece = body.substr(at, 7);
    char size[16];
    // Chunk sizes are hexadecimal in HTTP, hence `%zx`.
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}
std::string challenge(const std::string &scheme_and_params) {
  return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + scheme_and_params + "\r\nContent-Length: 0\r\n\r\n";
}
const std::string kDigest = challenge("Digest realm=\"files\", nonce=\"abc123\", qop=\"auth\"");

std::string firmware(size_t payload = 300) { return simgw_image::build("SGFW", "v2.0", std::string(payload, 'f')); }

// Runs the agent's transfer code in this process against the simulated device library. Queues,
// semaphores, configuration paths and the library handle are process-wide, so `SetUp` fills them
// and `TearDown` resets them; what is saved goes to a temporary directory that is new for each
// test.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    def_level = 0;
    mkdir(dir_.file("state").c_str(), 0755);
    // `RTLD_GLOBAL` lets the library's functions also be found through the handle of the program
    // itself, which the test with its own flash writer puts in place of this one.
    lib_ = dlopen(LIBDEV_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    handle = lib_;
    // The agent finds device functions by the names stored in `lib_section`, so each field gets
    // the name that the simulated library exports. A test can swap one function by writing another
    // name.
    const std::pair<char *, const char *> names[] = {
        {lib_section.dev_sysflashsizeget_func, "downsys"}, {lib_section.dev_killallapps_func, "downkil"},
        {lib_section.dev_parseimagedata_func, "downpar"},  {lib_section.dev_writestreamtoflash_func, "taskwst"},
        {lib_section.dev_writestreamtoflash_web_func, "taskweb"}, {lib_section.dev_flashimage_func, "taskfla"},
        {lib_section.dev_reboot_func, "taskreb"},          {lib_section.get_upfig, "upfig"},
        {lib_section.get_uplog, "uplog"}};
    for (const auto &n : names) copy_field(n.first, kLibBufSize, n.second);
    copy_field(agent_paths.task_conf_path, dir_.file("tasklist_conf.conf").c_str());
    copy_field(agent_paths.dl_conf_path, dir_.file("dl.conf").c_str());
    ASSERT_EQ(init_task_list(), 0);
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(init_request(), 0);
    // Starting from zero, the count of `SEM_INFORM` is the number of sessions asked for during the
    // test, which `posts` reads. `SEM_CONNECTED` starts at one: the connection slot is free.
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
    ASSERT_EQ(sem_init(&SEM_CONNECTED, 0, 1), 0);
  }
  void TearDown() override {
    // The worker is stopped before anything else, because it uses the lists, the saved state and
    // the library that the following lines reset or unload.
    transfer_worker::stop();
    // Undoes the stop request one test makes; it is process-wide and would otherwise reach the
    // tests after it.
    agent_clock::clear_stop();
    init_task_list();
    init_request();
    clear_events();
    testsupport::test_session().drop_received();
    if (testsupport::test_session().xmlroot) mxmlDelete(testsupport::test_session().xmlroot);
    testsupport::test_session().xmlroot = nullptr;
    handle = nullptr;
    dev_lib_forget();  // the next library may come at the same handle
    // Closes `lib_` and not `handle`, since a test may have pointed `handle` at something else.
    if (lib_) dlclose(lib_);
  }
  // Queued events are nodes of the list; resetting its head alone would leak them.
  static void clear_events() {
    std::vector<std::string> codes;
    // The codes are copied out first and the events deleted afterwards, so that the list does not
    // change while it is being walked.
    for_each_event([&](event_list_node &n) { codes.emplace_back(n.event_code); });
    for (const std::string &c : codes) del_event(c.c_str());
    init_event_list();
  }
  static TR_download download(const std::string &url, uint32_t size, const char *type = "1 Firmware Upgrade Image") {
    // Fields not set below stay zero, so the Download has no credentials and no delay unless the
    // test adds them.
    TR_download dl{};
    copy_field(dl.command_key, "ck-1");
    copy_field(dl.file_type, type);
    copy_field(dl.url, url.c_str());
    dl.file_size = size;
    return dl;
  }
  // The file a session's Download left with its "trf_download" task.
  static std::string session_image() {
    // The list is a ring with `cpe_task_list_head` as its fixed node: the walk starts behind the
    // head and ends on coming back to it. An empty list gives the empty string.
    for (const task_list *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next)
      if (holds_fetched_image(*t)) return static_cast<const FetchedImage *>(t->func_param_struct)->data;
    return "";
  }
  std::string state(const char *name) const { return testsupport::read_file(dir_.file("state/") + name); }
  // Reads the raw bytes of one stored item, past the functions that interpret them. `len` is an
  // upper bound and the result is cut to what was read, so a failed read or an empty item gives an
  // empty string; pass more than the expected size to notice an item that is too long.
  std::string store_item(unsigned item, int len) const {
    std::string buf(static_cast<size_t>(len), '\0');
    const int h = open_valmer(0, 0);
    const int n = read_valmer(h, item, buf.data(), len, 0);
    close_valmer(h);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  // Writes an item directly, without the checks and the ordering of `write_dl_conf`, which is how
  // the tests build damaged or half-written states.
  void store_put(unsigned item, const std::string &bytes) {
    const int h = open_valmer(0, 0);
    write_valmer(h, item, bytes.data(), static_cast<int>(bytes.size()), 0);
    close_valmer(h);
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // One string per event, in list order, as event code, a bar and the command key, so that a
    // test can compare codes, keys and order at once.
    for_each_event([&](event_list_node &n) { out.push_back(std::string(n.event_code) + "|" + n.cmd_key); });
    return out;
  }
  const TR_tran_comp *queued_tc() {
    req *r = search_req_node(REQ_TRANSFER_COMPLETE);
    // Null when no TransferComplete is queued. The pointer leads into the queued request, so it
    // must not be kept across an answer or a reset of the list.
    return r ? static_cast<const TR_tran_comp *>(r->req_param_struct) : nullptr;
  }
  // Lets the transfer worker run what is queued, as start-up and a session's end do.
  static void run_worker() {
    // `wait_idle` has a bound, here 20000 ms, so a worker that hangs fails the test rather than
    // blocking it.
    transfer_worker::start();
    ASSERT_TRUE(transfer_worker::wait_idle(20000));
  }
  // Counts by taking: each successful `sem_trywait` uses up one post, so a second call reports
  // only what came after the first.
  int posts() {
    int n = 0;
    while (sem_trywait(&SEM_INFORM) == 0) ++n;
    return n;
  }

  // First, because the environment values below are built from it. All of them are set when the
  // members are built, so they are in place before `SetUp` loads the library.
  TempDir dir_;
  ScopedEnv state_{"SIMGW_STATE_DIR", dir_.file("state/")};
  ScopedEnv store_{"VALMER_STORE", dir_.file("valmer.db")};
  ScopedEnv conf_{"CPE_CONF_DIR", dir_.path()};
  ScopedEnv flash_{"SIMGW_FLASH_SIZE", std::to_string(kFlash)};
  // With this setting a reboot leaves a count in the state file `reboots`, so a test can go on
  // after it and compare the number.
  ScopedEnv reboot_{"SIMGW_REBOOT", "record"};
  // Kept short so that the cases with a silent server end soon; the test of the agent's stop
  // raises it for itself.
  ScopedEnv timeout_{"CPE_TRANSFER_TIMEOUT", "1"};
  void *lib_ = nullptr;
};

// Every way a file server can answer, and the fault code that names it.
TEST_F(Transfer, FetchOutcomes) {
  const std::string fw = firmware();
  const std::string big = firmware(kFlash + 400);  // beyond the flash + 256
  struct Case {
    const char *name;
    std::vector<std::string> answers;
    // The size the Download announces, used as an upper limit: 1000 for a shorter file is fine,
    // one byte less than the file gives 9002. With 0 the size is unknown and the flash sets the
    // limit, giving 9001 when exceeded.
    uint32_t file_size;
    const char *user, *password;
    int rc;
    // How many requests the server must have seen. 0 shows a refusal before connecting, 2 shows
    // one retry after a Digest challenge; the challenge loop has three answers scripted, yet the
    // client must stop after the second.
    size_t requests;
  } cases[] = {
      {"length", {http200(fw)}, static_cast<uint32_t>(fw.size()), "", "", 0, 1},
      {"chunked", {chunked200(fw)}, 1000, "", "", 0, 1},
      {"up to the close", {"HTTP/1.0 200 OK\r\n\r\n" + fw}, 1000, "", "", 0, 1},
      {"size 0 with a length", {http200(fw)}, 0, "", "", 0, 1},
      {"size 0, length beyond the flash", {http200(big)}, 0, "", "", 9001, 1},
      {"size 0, unframed body beyond the flash", {"HTTP/1.0 200 OK\r\n\r\n" + big}, 0, "", "", 9001, 1},
      {"more bytes than the size", {http200(fw)}, static_cast<uint32_t>(fw.size() - 1), "", "", 9002, 1},
      {"size beyond flash + 256", {http200(fw)}, kFlash + 257, "", "", 9001, 0},
      {"size of flash + 256", {http200(fw)}, kFlash + 256, "", "", 0, 1},
      {"garbage", {"garbage\r\n\r\n"}, 1000, "", "", 9010, 1},
      {"wrong length", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + fw}, 1000, "", "", 9010, 1},
      {"bad chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n" + fw}, 1000, "", "", 9010, 1},
      {"redirect", {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n"}, 1000, "", "",
       9010, 1},
      {"not found", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, 1000, "", "", 9010, 1},
      {"nothing at all", {FakeFileServer::kSilent}, 1000, "", "", 9010, 1},
      {"closes at once", {""}, 1000, "", "", 9010, 1},
      {"bad image", {http200(fw.substr(0, fw.size() - 1) + "X")}, 1000, "", "", 9010, 1},
      {"challenge without credentials", {kDigest}, 1000, "", "", 9010, 1},
      {"challenge loop", {kDigest, kDigest, kDigest}, 1000, "u", "p", 9012, 2},
      {"digest", {kDigest, http200(fw)}, 1000, "u", "p", 0, 2},
      {"basic refused", {challenge("Basic realm=\"files\"")}, 1000, "u", "p", 9012, 1},
      {"401 without challenge", {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}, 1000, "u", "p", 9002, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileServer server(c.answers);
    TR_download dl = download(server.url("/fw.bin"), c.file_size);
    copy_field(dl.username, c.user);
    copy_field(dl.password, c.password);
    // Filled with leftovers on purpose, so that the checks after a failure show that the call
    // clears both fields and does not merely leave them alone.
    FetchedImage image{"left from before", 3};
    EXPECT_EQ(dev_download_file(&dl, &image), c.rc);
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.rc == 0) {
      EXPECT_EQ(image.data, fw);
      EXPECT_EQ(image.type, 1);
    } else {
      EXPECT_EQ(image.data, "");  // nothing that could be written
      EXPECT_EQ(image.type, 0);
    }
  }
}

TEST_F(Transfer, RequestsOnTheWire) {
  const std::string fw = firmware();
  // The answers are used in order: the first request is challenged, the second gets the file.
  FakeFileServer server({kDigest, http200(fw)});
  TR_download dl = download(server.url("/dir/fw.bin"), 1000);
  copy_field(dl.username, "user");
  copy_field(dl.password, "secret");
  FetchedImage image;
  ASSERT_EQ(dev_download_file(&dl, &image), 0);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first request already carries Basic credentials, before the server has asked for them. It
  // is compared as a whole, so a changed header, order or space fails here.
  EXPECT_EQ(reqs[0], "GET /dir/fw.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0\r\n"
                     "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n"
                     "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
  EXPECT_EQ(reqs[1].rfind("GET /dir/fw.bin HTTP/1.1\r\n", 0), 0u);
  // The comparison stops at `cnonce=`, because the value behind it is chosen by the client and not
  // known to the test.
  EXPECT_NE(reqs[1].find("\r\nAuthorization: Digest username=\"user\", realm=\"files\", qop=\"auth\", "
                         "algorithm=\"MD5\", uri=\"/dir/fw.bin\", nonce=\"abc123\", nc=00000001, cnonce="),
            std::string::npos)
      << reqs[1];
}

TEST_F(Transfer, FileTypesAndSchemes) {
  const std::string web = simgw_image::build("SGWB", "w1", "<html/>");
  const std::string cfg = std::string(simgw_image::kConfigMagic) + "a=1\n";
  struct Case {
    // The leading number alone is enough: "2" and "2 Web Content" give the same result. An unknown
    // or empty type is 9003, while a known type with a file of another kind is 9010.
    const char *type;
    std::string file;
    int rc;
    int imagetype;
  } cases[] = {
      {"2", web, 0, 2},
      {"2 Web Content", web, 0, 2},
      {"3 Vendor Configuration File", cfg, 0, 3},
      {"3", cfg, 0, 3},
      {"1", cfg, 9010, 0},  // a configuration file is no firmware image
      {"4 Unknown", cfg, 9003, 0},
      {"", cfg, 9003, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    FakeFileServer server({http200(c.file)});
    TR_download dl = download(server.url("/f"), 1000, c.type);
    FetchedImage image;
    EXPECT_EQ(dev_download_file(&dl, &image), c.rc);
    // The type is set only for an accepted file; a refused one leaves 0, as it does in
    // `FetchOutcomes`.
    EXPECT_EQ(image.type, c.imagetype);
  }
  FetchedImage image;
  // Three refusals with three causes: a scheme that is not supported gives 9013, a port above
  // 65535 gives 9002, and a device function name that cannot be found also gives 9002.
  TR_download dl = download("ftp://127.0.0.1:1/f", 1000);
  EXPECT_EQ(dev_download_file(&dl, &image), 9013);
  dl = download("http://127.0.0.1:99999/f", 1000);
  EXPECT_EQ(dev_download_file(&dl, &image), 9002);
  copy_field(lib_section.dev_parseimagedata_func, kLibBufSize, "no_such_function");
  dl = download("http://127.0.0.1:1/f", 1000);
  EXPECT_EQ(dev_download_file(&dl, &image), 9002);
}

std::string envelope(const std::string &body) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><SOAP-ENV:Header><cwmp:ID "
         "SOAP-ENV:mustUnderstand=\"1\">9</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}
// `size` and `delay` are passed as text so that a test can send "-1" as well. `extra` goes in
// before the closing tag, to add an element the agent does not know.
std::string download_request(const std::string &url, const std::string &size, const std::string &delay,
                             const std::string &extra = "") {
  return envelope("<cwmp:Download><CommandKey>dk</CommandKey><FileType>1 Firmware Upgrade Image</FileType><URL>" +
                  url + "</URL><Username></Username><Password></Password><FileSize>" + size +
                  "</FileSize><TargetFileName></TargetFileName><DelaySeconds>" + delay +
                  "</DelaySeconds><SuccessURL></SuccessURL><FailureURL></FailureURL>" + extra + "</cwmp:Download>");
}

TEST_F(Transfer, DownloadRequestFormsAndAnswers) {
  const std::string small = simgw_image::build("SGFW", "s", "p");  // 45 bytes
  struct Case {
    const char *name;
    std::string size, delay;
    // True when the file is to be fetched before the answer goes out. The cases mark the limits:
    // the size must be known and under 100 and the delay under 10, so 99 with no delay is fetched
    // now, while 100 with no delay or 50 with delay 10 is put off.
    bool in_session;
  } cases[] = {
      {"small and soon", std::to_string(small.size()), "9", true},
      {"size 99", "99", "0", true},
      {"size 100", "100", "0", false},
      {"delay 10", "50", "10", false},
      {"size -1 counts as large", "-1", "0", false},
      {"size 0 is unknown", "0", "0", false},
      {"delay 3600", "50", "3600", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both the task and the saved record of the previous case must go, or the next Download would
    // be refused with 9004 because one is still waiting.
    init_task_list();
    clear_dl_conf(agent_paths.dl_conf_path);
    FakeFileServer server({http200(small)});
    ASSERT_EQ(testsupport::dispatch_envelope(download_request(server.url("/s.bin"), c.size, c.delay,
                                                              "<Unknown>x</Unknown>")),
              0);
    const std::string answer = testsupport::serialized_answer(100000);
    EXPECT_SCHEMA_VALID(answer);
    ASSERT_TRUE(task_queued(TASK_TRF_DOWNLOAD));
    // The list was emptied above, so the node behind the head is the Download just queued.
    const task_list *t = cpe_task_list_head.next;
    if (c.in_session) {
      // Status 0 means done, so real times are given: the "2" is the first digit of the year. A
      // deferred Download answers status 1 with the year 0001, which stands for an unknown time.
      EXPECT_NE(answer.find("<Status>0</Status><StartTime>2"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("0001-01-01"), std::string::npos);
      EXPECT_TRUE(holds_fetched_image(*t));
      EXPECT_EQ(session_image(), small);
      // Nothing is saved as pending here, since the fetched file travels in the task itself.
      EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_NONE);
    } else {
      EXPECT_NE(answer.find("<Status>1</Status><StartTime>0001-01-01T00:00:00Z</StartTime>"
                            "<CompleteTime>0001-01-01T00:00:00Z</CompleteTime>"),
                std::string::npos)
          << answer;
      EXPECT_TRUE(server.requests().empty());  // fetched at session end
      ASSERT_NE(t->func_param_struct, nullptr);
      // Saved as the pending Download, the same record read back.
      EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_DOWNLOAD);
      TR_download saved{};
      ASSERT_EQ(read_dl_conf(agent_paths.dl_conf_path, &saved), 0);
      EXPECT_EQ(std::memcmp(&saved, t->func_param_struct, sizeof saved), 0);
      // The stored item is the 1656-byte record with its numbers little-endian.
      const std::string item = store_item(kDlRecordItem, 2000);
      // 2000 was asked for, more than the record holds, so an item longer than the record would
      // fail here as well.
      ASSERT_EQ(item.size(), sizeof saved);
      EXPECT_EQ(load_le32(item.data() + offsetof(TR_download, file_size)), saved.file_size);
      EXPECT_EQ(load_le32(item.data() + offsetof(TR_download, delay_seconds)), std::stoul(c.delay));
      EXPECT_EQ(item.substr(offsetof(TR_download, url), strnlen(saved.url, sizeof saved.url)), saved.url);
      // The kind is stored as text with its closing NUL. The explicit length 2 is needed, because
      // a plain string literal would end before that NUL.
      EXPECT_EQ(store_item(kDlKindItem, 6), std::string("0\0", 2));
    }
  }
}

TEST_F(Transfer, DownloadRequestsRefusedAtOnce) {
  // Only the last case fetches this one-byte file, which is no valid image and gives 9010. The
  // other cases that name this URL are refused on the key length or the file type first.
  FakeFileServer server({http200("x")});
  const std::string url = server.url("/x");
  struct Case {
    const char *name;
    std::string request;
    // The CWMP fault code the answer must carry. The over-long URL has 9 + 248 = 257 characters,
    // one more than its field takes.
    int code;
  } cases[] = {
      {"URL longer than its field", download_request("http://h/" + std::string(248, 'u'), "500", "0"), 9003},
      {"key longer than 32", envelope("<cwmp:Download><CommandKey>" + std::string(33, 'k') +
                                      "</CommandKey><FileType>1</FileType><URL>" + url + "</URL></cwmp:Download>"),
       9003},
      {"fetch fails in session", download_request("http://127.0.0.1:1/x", "50", "0"), 9002},
      {"unknown file type", envelope("<cwmp:Download><CommandKey>t</CommandKey><FileType>4 Unknown</FileType><URL>" +
                                     url + "</URL><FileSize>500</FileSize></cwmp:Download>"),
       9003},
      {"ftp", download_request("ftp://127.0.0.1/x", "500", "0"), 9013},
      {"no URL", download_request("", "500", "0"), 9013},
      {"bad file inside the session", download_request(url, "50", "0"), 9010},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    init_task_list();
    // The dispatcher returns 0 even for a refused request: the refusal is an ordinary answer with
    // a fault in it, not a failure to handle the message.
    ASSERT_EQ(testsupport::dispatch_envelope(c.request), 0);
    const std::string answer = testsupport::serialized_answer(100000);
    EXPECT_SCHEMA_VALID(answer);
    EXPECT_NE(answer.find("<FaultCode>" + std::to_string(c.code) + "</FaultCode>"), std::string::npos) << answer;
    // A refused Download must leave nothing behind, neither a task nor a saved record, or it would
    // run although the ACS was told of a fault.
    EXPECT_FALSE(task_queued(TASK_TRF_DOWNLOAD));
    EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_NONE);
  }
  // The URL of exactly 256 characters fits.
  init_task_list();
  ASSERT_EQ(testsupport::dispatch_envelope(download_request("http://h/" + std::string(247, 'u'), "500", "0")), 0);
  EXPECT_TRUE(task_queued(TASK_TRF_DOWNLOAD));
  // A second Download while one waits is refused: it could never be reported.
  ASSERT_EQ(testsupport::dispatch_envelope(download_request(url, "500", "0")), 0);
  // The Download accepted just above is still queued and is what blocks this one.
  EXPECT_NE(testsupport::serialized_answer(100000).find("<FaultCode>9004</FaultCode>"), std::string::npos);
}

TEST_F(Transfer, UploadOutcomes) {
  struct Case {
    const char *name;
    const char *type;
    const char *user, *password;
    std::vector<std::string> answers;
    int rc;
    // 0 for the unknown type, which is refused before a connection is made. Failures of the
    // exchange itself are 9011, refused credentials 9012.
    size_t requests;
  } cases[] = {
      {"config, no credentials", "1 Vendor Configuration File", "", "", {"HTTP/1.1 200 OK\r\n\r\n"}, 0, 1},
      {"log, created", "2 Vendor Log File", "u", "", {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}, 0, 1},
      {"digest", "1 Vendor Configuration File", "u", "p", {kDigest, "HTTP/1.1 200 OK\r\n\r\n"}, 0, 2},
      {"digest refused", "1 Vendor Configuration File", "u", "p", {kDigest, kDigest}, 9012, 2},
      {"basic refused", "1 Vendor Configuration File", "u", "p", {challenge("Basic realm=\"x\"")}, 9012, 1},
      {"server error", "1 Vendor Configuration File", "", "", {"HTTP/1.1 500 Oops\r\n\r\n"}, 9011, 1},
      {"'200 OK' only in the body", "1 Vendor Configuration File", "", "",
       {"HTTP/1.1 403 Forbidden\r\n\r\n200 OK"}, 9011, 1},
      {"garbage", "1 Vendor Configuration File", "", "", {"nonsense"}, 9011, 1},
      {"silent", "1 Vendor Configuration File", "", "", {FakeFileServer::kSilent}, 9011, 1},
      {"closes at once", "1 Vendor Configuration File", "", "", {""}, 9011, 1},
      {"unknown type", "3 Vendor Configuration File", "", "", {}, 9003, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileServer server(c.answers);
    EXPECT_EQ(dev_upload(c.type, server.url("/up/cfg").c_str(), c.user, c.password), c.rc);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    // Without a request there is nothing on the wire to compare.
    if (reqs.empty()) continue;
    char file[kUploadFileSize] = {};
    // Asks the device library for the same file again to know the body that should have been sent.
    // This relies on the simulated device giving the same content on both calls.
    ASSERT_EQ(dev_upload_func(file, std::strstr(c.type, "Log") ? lib_section.get_uplog : lib_section.get_upfig), 0);
    const std::string body = file;
    const std::string head = "POST /up/cfg HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\n"
                             "Connection:keep-alive\r\nContent-Type: text/plain\r\nContent-Length:" +
                             std::to_string(body.size()) + "\r\n";
    // Credentials go out with the first request whenever there is a user name, even with an empty
    // password, which has its own encoded form. Without a user name there is no header at all.
    const std::string auth = c.user[0] ? "Authorization: Basic " + std::string(c.password[0] ? "dTpw" : "dTo=") + "\r\n"
                                       : "";
    EXPECT_EQ(reqs[0], head + auth + "\r\n" + body);
    if (reqs.size() == 2) {
      // The retry after a Digest challenge is a differently built request with its own headers.
      // `rfind` with position 0 tests a prefix, so the part of the Digest header that changes from
      // run to run is left out.
      EXPECT_EQ(reqs[1].rfind("POST /up/cfg HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: gSOAP/2.7\r\n"
                              "Connection:keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nAuthorization: Digest username=\"u\"",
                              0),
                0u)
          << reqs[1];
      // The body must be sent in full a second time, as the server refused the first request.
      EXPECT_EQ(reqs[1].substr(reqs[1].size() - body.size()), body);
    }
  }
}

// A server that sends one byte just before each wait would end holds the
// agent no longer than the transfer's overall deadline (cut to 2 s here),
// and the transfer ends with its standard fault. The deadline follows the
// size at the lowest rate accepted, under the cap.
TEST_F(Transfer, SlowDripServerEndsAtTheOverallDeadline) {
  {
    // Empty values make the built-in limits apply for this block, whatever the surrounding
    // environment holds.
    ScopedEnv rate("CPE_TRANSFER_MIN_RATE", "");
    ScopedEnv cap("CPE_TRANSFER_MAX_SECONDS", "");
    // The deadline is a base plus one second for each started KiB: 1 byte adds 1 s and 100 * 1024
    // bytes add 100 s. For 2^40 bytes the sum is far beyond the cap, so the cap is the result.
    const struct {
      uint64_t bytes;
      int seconds;
    } defaults[] = {{0, kTransferBaseSeconds},
                    {1, kTransferBaseSeconds + 1},
                    {100 * 1024, kTransferBaseSeconds + 100},
                    {uint64_t{1} << 40, kTransferMaxSeconds}};
    for (const auto &d : defaults) EXPECT_EQ(transfer_deadline_seconds(d.bytes), d.seconds) << d.bytes;
  }
  ScopedEnv cap("CPE_TRANSFER_MAX_SECONDS", "2");
  const std::string fw = firmware();
  const std::string drip = std::string(FakeFileServer::kDrip) + http200(fw);
  {
    SCOPED_TRACE("download");
    FakeFileServer server({drip});
    // The announced size is exact, so the file would be accepted if it arrived in time; only the
    // deadline can make this fail.
    TR_download dl = download(server.url("/fw.bin"), static_cast<uint32_t>(fw.size()));
    FetchedImage image;
    EXPECT_EQ(dev_download_file(&dl, &image), 9010);
    EXPECT_EQ(image.data, "");
    // Fewer bytes sent than the whole answer has shows that the client left early rather than
    // reading to the end and failing then.
    EXPECT_LT(server.dripped(), http200(fw).size()) << "cut short, not waited out";
  }
  {
    SCOPED_TRACE("upload");
    // The 4096 spaces stretch the header, so at one byte per wait the answer cannot be complete
    // before the deadline.
    FakeFileServer server({std::string(FakeFileServer::kDrip) + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" +
                           std::string(4096, ' ') + "\r\n\r\n"});
    EXPECT_EQ(dev_upload("1 Vendor Configuration File", server.url("/up/cfg").c_str(), "", ""), 9011);
    // A missed deadline is final: the upload is not tried a second time.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(Transfer, UploadRequestAnsweredAtOnceAndQueued) {
  // The upload is only queued, so the URL is not contacted here; the answer is status 1 with the
  // unknown time, even with a delay of 0.
  ASSERT_EQ(testsupport::dispatch_envelope(
                envelope("<cwmp:Upload><CommandKey>uk</CommandKey><FileType>2 Vendor Log File</FileType>"
                         "<URL>http://127.0.0.1:1/x</URL><Username>u</Username><Password>p</Password>"
                         "<DelaySeconds>0</DelaySeconds><Other/></cwmp:Upload>")),
            0);
  std::string answer = testsupport::serialized_answer(100000);
  EXPECT_SCHEMA_VALID(answer);
  EXPECT_NE(answer.find("<Status>1</Status><StartTime>0001-01-01T00:00:00Z</StartTime>"), std::string::npos)
      << answer;
  ASSERT_TRUE(task_queued(TASK_TRF_UPLOAD));
  const auto *ul = static_cast<const TR_upload *>(cpe_task_list_head.next->func_param_struct);
  EXPECT_STREQ(ul->command_key, "uk");
  // The credentials must be kept with the task, because the transfer runs after the request itself
  // is gone.
  EXPECT_STREQ(ul->password, "p");
  // Refused at once: an unknown type, a scheme other than http and https.
  for (const auto &[type, url, code] : {std::tuple<std::string, std::string, int>{"3 Vendor Configuration File",
                                                                                   "http://h/x", 9003},
                                        {"1 Vendor Configuration File", "ftp://h/x", 9013}}) {
    SCOPED_TRACE(type + " " + url);
    ASSERT_EQ(testsupport::dispatch_envelope(envelope("<cwmp:Upload><CommandKey>k</CommandKey><FileType>" + type +
                                                      "</FileType><URL>" + url + "</URL></cwmp:Upload>")),
              0);
    answer = testsupport::serialized_answer(100000);
    EXPECT_SCHEMA_VALID(answer);
    EXPECT_NE(answer.find("<FaultCode>" + std::to_string(code) + "</FaultCode>"), std::string::npos) << answer;
  }
  // A second Upload while the first is queued, or while its outcome waits for the ACS, is refused.
  const std::string second = envelope("<cwmp:Upload><CommandKey>u2</CommandKey><FileType>2 Vendor Log File"
                                      "</FileType><URL>http://h/x</URL></cwmp:Upload>");
  ASSERT_EQ(testsupport::dispatch_envelope(second), 0);
  EXPECT_NE(testsupport::serialized_answer(100000).find("<FaultCode>9004</FaultCode>"), std::string::npos);
  // Empties the queue, so that from here on only the saved outcome can be the reason for the
  // refusal.
  init_task_list();
  TR_tran_comp waiting{};
  copy_field(waiting.command_key, "uk");
  ASSERT_EQ(write_upload_tc(&waiting), 0);
  ASSERT_EQ(testsupport::dispatch_envelope(second), 0);
  EXPECT_NE(testsupport::serialized_answer(100000).find("<FaultCode>9004</FaultCode>"), std::string::npos);
  // Removed so that the next request fails because of its password and not again with 9004.
  clear_upload_tc();
  // A password longer than its field is refused, not cut.
  ASSERT_EQ(testsupport::dispatch_envelope(envelope("<cwmp:Upload><CommandKey>k</CommandKey><FileType>2 Vendor Log "
                                                    "File</FileType><URL>http://h/x</URL><Password>" +
                                                    std::string(257, 'p') + "</Password></cwmp:Upload>")),
            0);
  answer = testsupport::serialized_answer(100000);
  EXPECT_SCHEMA_VALID(answer);
  EXPECT_NE(answer.find("<FaultCode>9003</FaultCode>"), std::string::npos) << answer;
}


// ---- Pending-transfer state and the transfer tasks -------------------------

// Stands in for the firmware writer: notes what the saved state said while the
// write ran, and answers as told.
int g_probe_kind = -5;
// -5 is neither a kind nor a code the probe can record, so finding it after a run means that the
// writer was not called.
int g_probe_code = -5;
int g_probe_answer = 0;
// C linkage and default visibility keep the name plain and exported, because the agent looks the
// function up by the text in `lib_section`.
extern "C" __attribute__((visibility("default"))) int transfer_test_flash(const char *, int) {
  TR_tran_comp tc{};
  g_probe_kind = flag_dl_conf(agent_paths.dl_conf_path);
  g_probe_code = read_dl_conf(agent_paths.dl_conf_path, &tc) == 0 ? tc.fault_struct.fault_code : -1;
  // Returned as the result of the write: 0 counts as success, the other value the test uses as a
  // failure.
  return g_probe_answer;
}

TEST_F(Transfer, PendingDownloadIsSavedByteForByte) {
  // 13 characters of scheme and host plus 243 make 256, the longest URL the field takes, so the
  // record is tested with the field full.
  TR_download dl = download("http://files/" + std::string(243, 'p'), 123456);  // 256 characters
  copy_field(dl.command_key, std::string(32, 'k').c_str());
  copy_field(dl.password, "pw");
  // Close to the top of the unsigned 32-bit range, so a detour through a signed or narrower number
  // would change it.
  dl.delay_seconds = 0xfffffffe;
  ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_DOWNLOAD, &dl), 0);
  const std::string rec = store_item(kDlRecordItem, 2000);
  // The offsets below pin the stored layout. The URL has 257 bytes from 98 on, 256 characters and
  // a NUL, and the numbers sit at 872 and 1136. A record saved before a restart is read after it,
  // so moving a field would break a pending Download.
  ASSERT_EQ(rec.size(), 1656u);
  EXPECT_EQ(rec.substr(0, 32), std::string(32, 'k'));
  EXPECT_EQ(rec.substr(98, 256), std::string(dl.url));
  EXPECT_EQ(rec.substr(612, 3), std::string("pw\0", 3));
  EXPECT_EQ(rec.substr(872, 4), std::string("\x40\xe2\x01\x00", 4));  // 123456, little-endian
  EXPECT_EQ(rec.substr(1136, 4), std::string("\xfe\xff\xff\xff", 4));
  EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_DOWNLOAD);
  TR_download back{};
  ASSERT_EQ(read_dl_conf(agent_paths.dl_conf_path, &back), 0);
  EXPECT_EQ(std::memcmp(&back, &dl, sizeof dl), 0);
  EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_DOWNLOAD);  // reading does not consume

  // The TransferComplete replaces it; a crash between its items leaves a whole state.
  TR_tran_comp tc{};
  copy_field(tc.command_key, std::string(32, 'k').c_str());
  tc.fault_struct.fault_code = 9002;
  tc.start_time = 1000;
  tc.complete_time = 2000;
  ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_TRANSFER_COMPLETE, &tc), 0);
  // The kind changes from "0" to "1", which is how a reader tells a waiting Download from a
  // finished one.
  EXPECT_EQ(store_item(kDlKindItem, 6), std::string("1\0", 2));
  // The record item now holds only the key. At its full 32 characters it is stored without a
  // closing NUL, so the reader has to add one, as the string comparison further down checks.
  EXPECT_EQ(store_item(kDlRecordItem, 2000), std::string(32, 'k'));
  // 9002 is 0x232a, stored low byte first as 2a 23 00 00.
  EXPECT_EQ(store_item(kDlFaultCodeItem, 4), std::string("\x2a\x23\0\0", 4));
  // The test set only the code; the text belonging to it is added on the way to the store.
  EXPECT_EQ(store_item(kDlFaultStringItem, 300).substr(0, 15), std::string("Internal error\0", 15));
  TR_tran_comp got{};
  ASSERT_EQ(read_dl_conf(agent_paths.dl_conf_path, &got), 0);
  EXPECT_STREQ(got.command_key, tc.command_key);
  EXPECT_EQ(got.fault_struct.fault_code, 9002);
  EXPECT_STREQ(got.fault_struct.fault_string, "Internal error");
  EXPECT_EQ(got.start_time, 1000u);
  EXPECT_EQ(got.complete_time, 2000u);
  ASSERT_EQ(clear_dl_conf(agent_paths.dl_conf_path), 0);
  EXPECT_EQ(store_item(kDlKindItem, 6), std::string("-1\0", 3));
  EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_NONE);
  // 2 is no known kind, and writing it must be refused.
  EXPECT_EQ(write_dl_conf(agent_paths.dl_conf_path, 2, &tc), -1);
}

TEST_F(Transfer, DamagedStatesGiveACleanStart) {
  // All zeros is a valid Download: every text is empty and ends inside its field. The damaged
  // cases differ from it in a single respect.
  const std::string whole(1656, '\0');
  std::string unterminated = whole;
  // Fills all 257 bytes of the URL field, leaving no room for the NUL that a reader would need to
  // find the end.
  unterminated.replace(98, 257, std::string(257, 'u'));
  const std::string code(4, '\0');
  struct Case {
    const char *name;
    std::string kind, record, code;
    int kind_read;
  } cases[] = {
      {"unknown kind", std::string("7\0", 2), whole, code, DL_KIND_NONE},
      {"kind text garbage", "\xff\xfe", whole, code, DL_KIND_NONE},
      {"short Download record", std::string("0\0", 2), whole.substr(0, 100), code, DL_KIND_NONE},
      {"unterminated URL", std::string("0\0", 2), unterminated, code, DL_KIND_NONE},
      {"TransferComplete without its code", std::string("1\0", 2), whole.substr(0, 32), "", DL_KIND_NONE},
      {"TransferComplete with a short key", std::string("1\0", 2), "k", code, DL_KIND_NONE},
      {"empty kind", "", whole, code, DL_KIND_NONE},
      {"whole Download", std::string("0\0", 2), whole, code, DL_KIND_DOWNLOAD},
      // Kind written, key not yet: the saved Download's own key is the key.
      {"TransferComplete over a Download record", std::string("1\0", 2), whole, code, DL_KIND_TRANSFER_COMPLETE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes all five items, so that nothing from the case before can complete or spoil
    // the state under test.
    store_put(kDlKindItem, c.kind);
    store_put(kDlRecordItem, c.record);
    store_put(kDlStartItem, std::string(4, '\0'));
    store_put(kDlCompleteItem, std::string(4, '\0'));
    store_put(kDlFaultCodeItem, c.code);
    EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), c.kind_read);
    EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), c.kind_read);  // a damaged state was cleared for good
  }
  // A stored fault code the table does not know is reported as an internal error.
  store_put(kDlKindItem, std::string("1\0", 2));
  // 1337 is 0x0539, low byte first 39 05. The record item still holds the zeros of the last case,
  // so the state is complete and only its code is odd.
  store_put(kDlFaultCodeItem, std::string("\x39\x05\0\0", 4));  // 1337
  TR_tran_comp tc{};
  ASSERT_EQ(read_dl_conf(agent_paths.dl_conf_path, &tc), 0);
  EXPECT_EQ(tc.fault_struct.fault_code, 9002);
  EXPECT_STREQ(tc.fault_struct.fault_string, "Internal error");
  store_put(kUploadTcItem, "short");
  EXPECT_EQ(read_upload_tc(&tc), -1);
  // The record that was too short is not just refused but removed, so it cannot block later
  // uploads.
  EXPECT_EQ(store_item(kUploadTcItem, 400), "");
}

TEST_F(Transfer, DeferredImagesAreWrittenWithTheFailureOnRecordFirst) {
  // `lib_` stays loaded with global symbols, so the other device functions, for the flash size,
  // the image check and the reboot, are still found through this handle.
  handle = dlopen(nullptr, RTLD_NOW);  // the probe writer lives in this executable
  copy_field(lib_section.dev_flashimage_func, kLibBufSize, "transfer_test_flash");
  for (int answer : {0, 1}) {
    SCOPED_TRACE(answer);
    g_probe_answer = answer;
    g_probe_kind = g_probe_code = -5;
    const std::string fw = firmware();
    FakeFileServer server({http200(fw)});
    TR_download dl = download(server.url("/fw"), 0);
    ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_DOWNLOAD, &dl), 0);
    // A second task is needed to show below that the work behind the Download is saved before the
    // reboot.
    ASSERT_EQ(add_task_list(TASK_DEV_REBOOT, nullptr), 0);
    // The result is 0 for both answers of the writer: a failed write is also followed by a reboot
    // and reported after it.
    EXPECT_EQ(handle_download_task(&dl, nullptr), 0);
    // While the write runs, the saved state already says "finished with 9002". If the device dies
    // in the middle, the next start reports a failure; only a successful write replaces the code
    // with 0, as checked below.
    EXPECT_EQ(g_probe_kind, DL_KIND_TRANSFER_COMPLETE);
    EXPECT_EQ(g_probe_code, 9002);
    TR_tran_comp tc{};
    ASSERT_EQ(read_dl_conf(agent_paths.dl_conf_path, &tc), 0);
    EXPECT_EQ(tc.fault_struct.fault_code, answer == 0 ? 0 : 9002);
    EXPECT_STREQ(tc.command_key, "ck-1");
    EXPECT_NE(tc.start_time, 0u);
    EXPECT_EQ(queued_tc(), nullptr);  // reported from the saved state after the reboot
    // The remaining tasks were saved for the next start.
    EXPECT_EQ(testsupport::read_file(agent_paths.task_conf_path).size(), 4u + kTaskRecordSize);
  }
  EXPECT_NE(state("device.log").find("applications stopped"), std::string::npos);
  // One reboot for each of the two rounds, the failed write included.
  EXPECT_EQ(state("reboots"), "2\n");
}

TEST_F(Transfer, WebAndConfigurationAreWritten) {
  const std::string web = simgw_image::build("SGWB", "w", "<html/>");
  const std::string cfg = std::string(simgw_image::kConfigMagic) + "k=v\n";
  // One server for both downloads: its answers are handed out in order, first the web content,
  // then the configuration.
  FakeFileServer server({http200(web), http200(cfg)});
  TR_download dl = download(server.url("/w"), 0, "2 Web Content");
  EXPECT_EQ(handle_download_task(&dl, nullptr), 0);
  EXPECT_EQ(state("flash/web.bin"), web);
  dl = download(server.url("/c"), 0, "3");
  EXPECT_EQ(handle_download_task(&dl, nullptr), 0);
  EXPECT_EQ(state("flash/config.bin"), cfg);
  TR_tran_comp tc{};
  ASSERT_EQ(read_dl_conf(agent_paths.dl_conf_path, &tc), 0);
  EXPECT_EQ(tc.fault_struct.fault_code, 0);
  // Web content and configuration files each lead to a reboot too.
  EXPECT_EQ(state("reboots"), "2\n");
}

TEST_F(Transfer, FailedFetchIsReportedAtOnceWithoutReboot) {
  FakeFileServer server({"HTTP/1.1 404 Not Found\r\n\r\n"});
  TR_download dl = download(server.url("/none"), 0);
  ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_DOWNLOAD, &dl), 0);
  // -3 tells the caller that the Download ended in a fault. No reboot follows, so the
  // TransferComplete is queued at once and not left to the next start.
  EXPECT_EQ(handle_download_task(&dl, nullptr), -3);
  ASSERT_NE(queued_tc(), nullptr);
  EXPECT_EQ(queued_tc()->fault_struct.fault_code, 9010);
  EXPECT_STREQ(queued_tc()->fault_struct.fault_string, "Download failure");
  // Both events carry the command key of the Download, by which the ACS matches them to its
  // request.
  EXPECT_EQ(events(), (std::vector<std::string>{"7 TRANSFER COMPLETE|ck-1", "M Download|ck-1"}));
  EXPECT_EQ(posts(), 1);
  EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_TRANSFER_COMPLETE);  // kept until answered
  EXPECT_EQ(state("reboots"), "");
}

TEST_F(Transfer, ADownloadThatKeepsDyingIsGivenUp) {
  TR_download dl = download("http://127.0.0.1:1/never", 0);
  ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_DOWNLOAD, &dl), 0);
  // Sets the counter as if earlier starts had each begun this Download and died, so that the next
  // start meets the limit.
  set_dl_conf_attempts(kMaxDownloadAttempts);
  EXPECT_EQ(init_download_phase1(nullptr), -3);
  ASSERT_NE(queued_tc(), nullptr);
  EXPECT_EQ(queued_tc()->fault_struct.fault_code, 9002);
  EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_TRANSFER_COMPLETE);
  // A new Download starts counting afresh.
  ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_DOWNLOAD, &dl), 0);
  // Writing a new pending Download resets the counter, or it would be given up before its first
  // try.
  EXPECT_EQ(dl_conf_attempts(), 0);
}

TEST_F(Transfer, EveryTransferCompleteWaitsForItsAnswer) {
  // An upload reported just before a reboot, and a firmware write's outcome.
  FakeFileServer server({"HTTP/1.1 200 OK\r\n\r\n"});
  // The task keeps this pointer and the worker uses it later, so it comes from the heap and not
  // from the stack. The test hands it over and does not free it.
  auto *ul = static_cast<TR_upload *>(std::calloc(1, sizeof(TR_upload)));
  copy_field(ul->command_key, "up-key");
  copy_field(ul->file_type, "1 Vendor Configuration File");
  copy_field(ul->url, server.url("/u").c_str());
  install_transfer_handlers();
  ASSERT_EQ(write_pending_upload(*ul), 0);  // as its acceptance does
  ASSERT_EQ(add_task_list(TASK_TRF_UPLOAD, ul), 0);
  ASSERT_EQ(add_task_list(TASK_DEV_REBOOT, nullptr), 0);
  // The upload goes to its worker; the reboot waits behind it.
  EXPECT_EQ(exec_task(), kTaskHandedOff);
  // Gives the tasks behind the upload to the worker, to be run after it. That is why the list is
  // empty below although no reboot has happened.
  transfer_worker::keep_rest_of_walk();
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
  EXPECT_EQ(state("reboots"), "");
  run_worker();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(state("reboots"), "1\n");
  EXPECT_EQ(posts(), 1);  // the upload's own session, which the reboot then cut short
  TR_tran_comp up{};
  // The upload's outcome has its own place in the store, apart from the Download state, so the two
  // can wait side by side.
  ASSERT_EQ(read_upload_tc(&up), 0);
  EXPECT_STREQ(up.command_key, "up-key");
  EXPECT_EQ(up.fault_struct.fault_code, 0);
  TR_tran_comp fw{};
  copy_field(fw.command_key, "fw-key");
  fw.start_time = 5;
  fw.complete_time = 6;
  ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_TRANSFER_COMPLETE, &fw), 0);

  // Every start queues them again, with their events, until the ACS answers.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    // Emptying the lists plays a restart: what lived in memory is gone and only the saved state
    // can bring it back.
    init_request();
    clear_events();
    ASSERT_EQ(init_download_phase2(), 0);
    ASSERT_NE(queued_tc(), nullptr);
    EXPECT_STREQ(queued_tc()->command_key, "fw-key");
    // Two outcomes are waiting but only one request is queued, the firmware's. The upload shows
    // only by its "M Upload" event until its turn comes.
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"7 TRANSFER COMPLETE|fw-key", "M Download|fw-key",
                                                  "M Upload|up-key"}));
    EXPECT_EQ(posts(), 0);  // the boot session carries them
  }
  // The answer consumes the firmware's state and brings the upload's forward.
  copy_field(testsupport::test_session().header_id_val, "transfercomplete");
  // Answering the first report clears its saved state and queues the next one without a restart.
  // The ID is set again before the second answer, as that one belongs to another request.
  EXPECT_EQ(process_tran_comp_resp(testsupport::test_session(), nullptr), 0);
  EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_NONE);
  ASSERT_NE(queued_tc(), nullptr);
  EXPECT_STREQ(queued_tc()->command_key, "up-key");
  copy_field(testsupport::test_session().header_id_val, "transfercomplete");
  EXPECT_EQ(process_tran_comp_resp(testsupport::test_session(), nullptr), 0);
  EXPECT_EQ(queued_tc(), nullptr);
  EXPECT_EQ(read_upload_tc(&up), -1);
  init_request();
  // Another start after both answers finds nothing to report, so neither is sent twice.
  ASSERT_EQ(init_download_phase2(), 0);
  EXPECT_EQ(queued_tc(), nullptr);
}

TEST_F(Transfer, StartUpWorksOffSavedWork) {
  // Builds the saved task list: a 4-byte little-endian count, then records of fixed size that
  // begin with the task name. The count is passed separately so that it can disagree with the
  // records.
  auto task_file = [](int32_t count, const std::vector<std::string> &names) {
    std::string out(4, '\0');
    store_le32s(out.data(), count);
    for (const std::string &n : names) {
      std::string rec(kTaskRecordSize, '\0');
      rec.replace(0, n.size(), n);
      out += rec;
    }
    return out;
  };
  struct Case {
    const char *name;
    std::string file;
    // As the cases show, 0 means that work was found, 1 a count of zero or less, and 2 a file that
    // is empty or cannot be used. An unusable file is emptied, one with a bad count is left as it
    // is.
    int rc;
    std::string file_after;
  } cases[] = {
      {"no file content", "", 2, ""},
      {"count 0", task_file(0, {}), 1, task_file(0, {})},
      {"negative count", task_file(-4, {}), 1, task_file(-4, {})},
      {"unknown task", task_file(1, {"format_disk"}), 2, ""},
      {"count beyond the records", task_file(3, {"dev_reboot"}), 2, ""},
      {"upload and reboot dropped", task_file(2, {"trf_upload", "dev_reboot"}), 0, task_file(1, {"dev_reboot"})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::write_file(agent_paths.task_conf_path, c.file));
    EXPECT_EQ(init_unfinished_task(), c.rc);
    EXPECT_EQ(testsupport::read_file(agent_paths.task_conf_path), c.file_after);
    // Not even the last case, whose file still holds a reboot record afterwards, may reboot during
    // start-up, or the device could restart without end.
    EXPECT_EQ(state("reboots"), "");
  }
}

TEST_F(Transfer, StartUpResumesAPendingDownloadWithOrWithoutItsTask) {
  const std::string fw = firmware();
  // The saved Download is enough by itself: the second round has an empty task file, so the return
  // value is 2, and the Download still runs.
  for (bool with_task : {true, false}) {
    SCOPED_TRACE(with_task);
    FakeFileServer server({http200(fw)});
    TR_download dl = download(server.url("/fw"), 0);
    ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_DOWNLOAD, &dl), 0);
    std::string file;
    if (with_task) {
      // The count 1, low byte first, followed by one record.
      file.assign("\1\0\0\0", 4);
      std::string rec(kTaskRecordSize, '\0');
      rec.replace(0, 12, "trf_download");
      file += rec;
    }
    ASSERT_TRUE(testsupport::write_file(agent_paths.task_conf_path, file));
    EXPECT_EQ(init_unfinished_task(), with_task ? 0 : 2);
    EXPECT_EQ(server.requests().size(), 0u);  // start-up never fetches: the worker does
    run_worker();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(state("flash/firmware.bin"), fw);
    EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_TRANSFER_COMPLETE);
    // The attempt is counted when the worker begins, which is what lets a Download that keeps
    // dying be given up.
    EXPECT_EQ(dl_conf_attempts(), 1);
    // Cleared so that the second round starts from its own Download and not from this outcome.
    clear_dl_conf(agent_paths.dl_conf_path);
  }
  EXPECT_EQ(state("reboots"), "2\n");
}


TEST_F(Transfer, AResumedDownloadThatFailsIsReportedOnceAndConsumedWhenAnswered) {
  FakeFileServer server({"HTTP/1.1 404 Not Found\r\n\r\n"});
  TR_download dl = download(server.url("/gone"), 0);
  ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_DOWNLOAD, &dl), 0);
  ASSERT_TRUE(testsupport::write_file(agent_paths.task_conf_path, ""));
  EXPECT_EQ(init_unfinished_task(), 2);
  ASSERT_EQ(init_download_phase2(), 0);
  // The Download is still pending at this point and has no outcome, so this phase must not queue a
  // report.
  EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
  run_worker();
  EXPECT_EQ(posts(), 1);  // a session for it
  // Exactly one request, although the start-up code and the worker both deal with this Download.
  EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);
  ASSERT_NE(queued_tc(), nullptr);
  EXPECT_EQ(queued_tc()->fault_struct.fault_code, 9010);
  EXPECT_EQ(events(), (std::vector<std::string>{"7 TRANSFER COMPLETE|ck-1", "M Download|ck-1"}));
  copy_field(testsupport::test_session().header_id_val, "transfercomplete");
  EXPECT_EQ(process_tran_comp_resp(testsupport::test_session(), nullptr), 0);
  // The answer also removes the saved outcome, so the next start does not report it again.
  EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_NONE);
  EXPECT_EQ(state("reboots"), "");
}

// The worker gives the ACS connection slot up while the file server is
// talked to (a session may run meanwhile) and reports only once it holds the
// slot again: nothing a session uses changes under it.
TEST_F(Transfer, TheWorkerFetchesWithoutTheConnectionSlot) {
  FakeFileServer server({FakeFileServer::kSilent});
  auto *dl = static_cast<TR_download *>(std::malloc(sizeof(TR_download)));
  *dl = download(server.url("/fw"), 0);
  // The test itself plays the session here: it holds the only slot while the tasks are queued, so
  // the worker must wait even after it was started.
  ASSERT_EQ(sem_wait(&SEM_CONNECTED), 0);  // the session that queued it
  install_transfer_handlers();
  ASSERT_EQ(add_task_list(TASK_TRF_DOWNLOAD, dl), 0);  // saved as the pending Download
  ASSERT_EQ(add_task_list(TASK_DEV_REBOOT, nullptr), 0);
  ASSERT_EQ(exec_task(), kTaskHandedOff);
  transfer_worker::keep_rest_of_walk();
  transfer_worker::start();
  EXPECT_EQ(dl_conf_attempts(), 0);  // nothing starts while the session holds the slot
  transfer_worker::release_connection_slot();
  // Once the request has arrived, the worker is known to be inside the fetch and to have given the
  // slot back.
  ASSERT_TRUE(server.wait_requests(1, std::chrono::seconds(10)));
  // A session takes the slot during the fetch; the outcome waits for it.
  ASSERT_TRUE(transfer_worker::take_connection_slot(dev_get_cur_time() + 10));
  EXPECT_EQ(dl_conf_attempts(), 1);
  const std::vector<QueuedTransfer> listed = queued_transfers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, kTransferInProgress);
  // The silent server's time-out may already have passed by now, but the outcome cannot be queued
  // while this test holds the slot.
  EXPECT_EQ(queued_tc(), nullptr);
  EXPECT_EQ(state("reboots"), "");
  transfer_worker::release_connection_slot();
  ASSERT_TRUE(transfer_worker::wait_idle(20000));
  ASSERT_NE(queued_tc(), nullptr);
  EXPECT_EQ(queued_tc()->fault_struct.fault_code, 9010);
  EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_TRANSFER_COMPLETE);
  EXPECT_EQ(state("reboots"), "1\n");  // the task after it ran once it was done
}

// A stop of the agent ends the wait for a silent file server long before its
// time-out; the Download stays pending for the next start, nothing reported.
TEST_F(Transfer, AStopLeavesTheFetchPending) {
  // Overrides the short time-out of the fixture for this test, so that a quick end can come only
  // from the stop.
  ScopedEnv slow("CPE_TRANSFER_TIMEOUT", "60");
  FakeFileServer server({FakeFileServer::kSilent});
  TR_download dl = download(server.url("/fw"), 0);
  ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_DOWNLOAD, &dl), 0);
  // Queues the saved Download directly, without a task in the list, as a start does that finds
  // only the pending record.
  transfer_worker::queue_download();
  transfer_worker::start();
  // The stop must come while the worker waits for an answer; before the request is sent there
  // would be no wait to interrupt.
  ASSERT_TRUE(server.wait_requests(1, std::chrono::seconds(10)));
  agent_clock::request_stop();
  ASSERT_TRUE(transfer_worker::wait_idle(10000));
  // Still a pending Download and not a finished one: a stop is no failure, so no fault is saved
  // for the ACS.
  EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_DOWNLOAD);
  EXPECT_EQ(dl_conf_attempts(), 1);  // counted: the next start counts on from it
  EXPECT_EQ(queued_tc(), nullptr);
  EXPECT_EQ(posts(), 0);
}

}  // namespace

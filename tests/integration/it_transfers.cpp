// Download and Upload in real sessions: the agent against the scripted ACS
// simulator and Apache httpd as file server, the simulated gateway writing
// its flash and restarting the agent in place; kill -9 at every step of a
// deferred download still ends in exactly one delivered TransferComplete.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../unit/fake_file_server.h"
#include "agent_process.h"
#include "apache_file_server.h"
#include "cwmp_schema.h"
#include "it_session_support.h"
#include "platform/simgw/simgw_image.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::Rec;
using sessiontest::rpc;
using testsupport::AgentSandbox;
using testsupport::Process;
using transfertest::ApacheFileServer;

namespace {

// Steps of a simulator script, as JSON text. session() joins steps into one session and script()
// joins sessions into the whole script, which start_acs() hands to the simulator.
const std::string kInformResponse = R"({"type":"inform_response"})";
const std::string kTcResponse = R"({"type":"transfer_complete_response"})";
const std::string kEmpty = R"({"type":"empty"})";
// Holds the answer back so the agent waits right there.
std::string held(const std::string &step) { return R"({"type":"delay","seconds":120,"then":)" + step + "}"; }

std::string session(const std::vector<std::string> &steps) {
  std::string out;
  // The comma goes in front of each step but the first: steps a and b give [a,b], and an empty
  // list gives [].
  for (const std::string &s : steps) out += (out.empty() ? "" : ",") + s;
  return "[" + out + "]";
}
std::string script(const std::vector<std::string> &sessions) {
  std::string out;
  for (const std::string &s : sessions) out += (out.empty() ? "" : ",") + s;
  return "{\"sessions\":[" + out + "]}";
}

// Builds the Download request. The arguments are pasted into the XML as they are, so they must not
// contain characters such as & or <. A size of 0 leaves the length to be learned from the file
// server.
std::string download(const std::string &key, const std::string &type, const std::string &url, size_t size,
                     const std::string &user = "", const std::string &password = "") {
  return rpc("<cwmp:Download><CommandKey>" + key + "</CommandKey><FileType>" + type + "</FileType><URL>" + url +
             "</URL><Username>" + user + "</Username><Password>" + password + "</Password><FileSize>" +
             std::to_string(size) +
             "</FileSize><TargetFileName></TargetFileName><DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL>"
             "<FailureURL></FailureURL></cwmp:Download>");
}
std::string upload(const std::string &key, const std::string &type, const std::string &url, const std::string &user,
                   const std::string &password) {
  return rpc("<cwmp:Upload><CommandKey>" + key + "</CommandKey><FileType>" + type + "</FileType><URL>" + url +
             "</URL><Username>" + user + "</Username><Password>" + password +
             "</Password><DelaySeconds>0</DelaySeconds></cwmp:Upload>");
}

// The version string matters as well as the contents: the gateway is expected to show v2.1 in
// firmware.version after the write.
std::string firmware() { return simgw_image::build("SGFW", "v2.1", std::string(3000, 'F')); }

// Fixture for the transfer tests: a sandboxed agent, an Apache file server and a scripted ACS. A
// test puts its files on the server, calls start_acs() with the script and then start_agent(). It
// follows the session through indexes into the ACS records and compares the gateway's state files
// with what was served.
class TransferAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.install_model();
    // Limits the simulated flash to 65536 bytes; the oversize case below announces more than that.
    box_.env()["SIMGW_FLASH_SIZE"] = "65536";
    box_.store_set("0x300020", "0", "short");  // sessions only when something is due
    ASSERT_GT(web_.port(), 0) << "Apache did not start: " << web_.error_log();
  }
  void TearDown() override {
    // Stopped before the records are read, so that none is added during the checks.
    if (agent_) agent_->stop(SIGKILL, 5s);
    agent_.reset();
    if (acs_) {
      // Every message the agent sent is a valid CWMP message.
      for (const Rec &r : acs_->records()) {
        const std::string body = sessiontest::body_of(r);
        if (!body.empty()) EXPECT_SCHEMA_VALID(body);
      }
    }
    acs_.reset();
  }
  // Also stores the ACS address in the agent's settings, so it has to run before start_agent().
  void start_acs(const std::string &text) {
    acs_ = std::make_unique<AcsSim>(std::vector<std::string>{}, text);
    ASSERT_GT(acs_->port(), 0);
    box_.store_set("0x300005", acs_->url("/acs"));
  }
  // Can be called again on the same sandbox: settings, logs and flash stay as the previous process
  // left them, as on a real device.
  void start_agent() {
    agent_ = std::make_unique<Process>(CPE_AGENT_PATH,
                                       std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M",
                                                                "1", "-L", "4"},
                                       box_.env(), box_.root());
  }
  // Power cut: the agent dies at once, then the device starts it again.
  void kill_and_restart() {
    agent_->stop(SIGKILL, 5s);
    // Set before the new start because the environment is handed over at launch. It also replaces
    // the "hang" that one test uses for its first run.
    box_.env()["SIMGW_REBOOT"] = "exec";
    start_agent();
  }
  // Index of the first record at or after `from` that satisfies `pred`, or -1.
  template <class Pred>
  int wait_record(Pred pred, size_t from = 0, std::chrono::milliseconds limit = 30s) {
    // Stays -1 when the time runs out, which callers test with ASSERT_GE(..., 0). The index counts
    // from the start of the ACS, so index + 1 can be passed as the next from to look only at later
    // records.
    int found = -1;
    acs_->wait_for(
        [&](const std::vector<Rec> &r) {
          for (size_t i = from; i < r.size(); ++i)
            if (pred(r[i])) {
              found = static_cast<int>(i);
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  // Fetches the records anew and returns a copy, so the result stays valid while the simulator
  // adds more. The index must come from a successful wait_record().
  Rec at(int i) const { return acs_->records().at(static_cast<size_t>(i)); }
  size_t count(const std::string &kind, size_t from = 0) const {
    const auto r = acs_->records();
    size_t n = 0;
    for (size_t i = from; i < r.size(); ++i) n += r[i].kind() == kind;
    return n;
  }
  std::string log() const {
    // The rotated file comes first, so the text stays in the order it was written even if the log
    // was rotated during the test.
    return testsupport::read_file(box_.log_dir() + "cpe.log.bak") + testsupport::read_file(box_.log_dir() + "cpe.log");
  }
  // Reads a file from the simulated gateway's state directory. Tests take an empty result as a
  // sign that the gateway never wrote it.
  std::string gw(const std::string &name) const { return testsupport::read_file(box_.state_dir() + name); }
  // Tells the Inform of a start or restart from those of ordinary sessions. The first start sends
  // one too, so searches for a restart must begin after it.
  static bool boot_inform(const Rec &r) {
    const auto e = r.events();
    return r.kind() == "Inform" && std::find(e.begin(), e.end(), "1 BOOT") != e.end();
  }
  // The Inform after a transfer: "7 TRANSFER COMPLETE" and the method's event with its key.
  static void expect_transfer_events(const Rec &inform, const std::string &method, const std::string &key) {
    const auto e = inform.events();
    EXPECT_NE(std::find(e.begin(), e.end(), "7 TRANSFER COMPLETE"), e.end()) << inform.line;
    // The code and the key are matched as one piece of XML, so the key must belong to this very
    // event and not to another one in the list.
    EXPECT_NE(sessiontest::body_of(inform).find("<EventCode>" + method + "</EventCode><CommandKey>" + key +
                                                "</CommandKey>"),
              std::string::npos)
        << sessiontest::body_of(inform);
  }
  // Checks key and fault code, and that neither time is the "unknown" value 0001-01-01. A start
  // time in 1970 would be an unset clock value printed as a date.
  static void expect_tc(const Rec &tc, const std::string &key, long code) {
    EXPECT_EQ(tc.str("command_key"), key) << tc.line;
    EXPECT_EQ(tc.num("fault_code"), code) << tc.line;
    const std::string body = sessiontest::body_of(tc);
    EXPECT_EQ(body.find("0001-01-01"), std::string::npos) << body;  // both times known
    EXPECT_EQ(body.find("<StartTime>1970"), std::string::npos) << body;
  }

  // Declared first and so destroyed last: the processes below work in its directories.
  AgentSandbox box_;
  ApacheFileServer web_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

TEST_F(TransferAgent, SmallDownloadIsFetchedInTheSessionAndWritten) {
  const std::string web = simgw_image::build("SGWB", "w", "<p>hi</p>");  // 53 bytes
  web_.put("/files/web.bin", web);
  start_acs(script({session({kInformResponse, download("w-1", "2 Web Content", web_.url("/files/web.bin"), web.size()),
                             kEmpty})}));
  start_agent();
  const int resp = wait_record([](const Rec &r) { return r.kind() == "DownloadResponse"; });
  ASSERT_GE(resp, 0) << log();
  const std::string body = sessiontest::body_of(at(resp));
  // The trailing 2 is the first digit of the year. It tells a real start time from the unknown
  // time, which begins with 0001.
  EXPECT_NE(body.find("<Status>0</Status><StartTime>2"), std::string::npos) << body;
  // Searching from the response on leaves out the boot Inform of the first start; this one has to
  // come from the restart after the write.
  ASSERT_GE(wait_record(boot_inform, static_cast<size_t>(resp)), 0) << log();
  EXPECT_EQ(gw("flash/web.bin"), web);
  EXPECT_EQ(count("TransferComplete"), 0u);  // Status 0 was the report
}

TEST_F(TransferAgent, DeferredFirmwareWithDigestIsWrittenAndReportedAfterTheRestart) {
  const std::string fw = firmware();
  web_.put("/digest/fw.bin", fw);
  start_acs(script({session({kInformResponse,
                             download("fw-7", "1 Firmware Upgrade Image", web_.url("/digest/fw.bin"), fw.size(),
                                      transfertest::kUser, transfertest::kPassword),
                             kEmpty})}));
  start_agent();
  // Taken before the restart. Replacing the process image by exec keeps the process ID, so an
  // equal value at the end proves that no second process was started.
  const pid_t pid = agent_->pid();
  const int resp = wait_record([](const Rec &r) { return r.kind() == "DownloadResponse"; });
  ASSERT_GE(resp, 0) << log();
  // Status 1 means that the transfer is still to come, and both times must then be the unknown
  // time.
  EXPECT_NE(sessiontest::body_of(at(resp)).find("<Status>1</Status><StartTime>0001-01-01T00:00:00Z</StartTime>"
                                                "<CompleteTime>0001-01-01T00:00:00Z</CompleteTime>"),
            std::string::npos)
      << sessiontest::body_of(at(resp));
  // The restart ends the write, and its Inform already announces the finished transfer; the
  // TransferComplete has to follow it in the records.
  const int boot = wait_record(boot_inform, static_cast<size_t>(resp));
  ASSERT_GE(boot, 0) << log() << web_.error_log();
  expect_transfer_events(at(boot), "M Download", "fw-7");
  const int tc = wait_record([](const Rec &r) { return r.kind() == "TransferComplete"; }, static_cast<size_t>(boot));
  ASSERT_GE(tc, 0) << log();
  expect_tc(at(tc), "fw-7", 0);
  EXPECT_EQ(gw("flash/firmware.bin"), fw);
  EXPECT_EQ(gw("firmware.version"), "v2.1");
  EXPECT_EQ(agent_->pid(), pid);  // restarted in place
}

TEST_F(TransferAgent, FailedDownloadsEndInTransferCompleteWithTheirCode) {
  const std::string fw = firmware();
  web_.put("/digest/fw.bin", fw);
  web_.put("/files/bad.bin", fw.substr(0, fw.size() - 1) + "X");
  // One byte every 200 ms: each wait is short, the whole never ends; the
  // overall deadline (cut to 8 s) ends it with the standard fault. The cut
  // bounds every fetch of the run: the Digest exchange of wrong-credentials
  // must end well within it even on a loaded machine, or it ends in 9010.
  testsupport::FakeFileServer drip({std::string(testsupport::FakeFileServer::kDrip) + "HTTP/1.1 200 OK\r\nContent-Length: " +
                                    std::to_string(fw.size()) + "\r\n\r\n" + fw});
  box_.env()["CPE_TRANSFER_MAX_SECONDS"] = "8";
  struct Case {
    const char *key;
    std::string rpc;
    long code;
  } cases[] = {
      {"wrong-credentials", download("wrong-credentials", "1", web_.url("/digest/fw.bin"), fw.size(),
                                     transfertest::kUser, "wrong"),
       9012},
      {"oversize", download("oversize", "1", web_.url("/digest/fw.bin"), 65536 + 257), 9001},
      {"bad-image", download("bad-image", "1 Firmware Upgrade Image", web_.url("/files/bad.bin"), 0), 9010},
      {"missing", download("missing", "1", web_.url("/files/none.bin"), 5000), 9010},
      {"slow-drip", download("slow-drip", "1", drip.url("/fw.bin"), fw.size()), 9010},
  };
  // Each outcome starts its own session, which then asks for the next download.
  // A type no TransferComplete could report is refused at once.
  const std::string unknown = download("unknown-type", "4 Unknown", web_.url("/files/bad.bin"), 5000);
  std::vector<std::string> sessions = {session({kInformResponse, unknown, cases[0].rpc, kEmpty})};
  for (size_t i = 1; i < std::size(cases); ++i) sessions.push_back(session({kInformResponse, kTcResponse, cases[i].rpc, kEmpty}));
  start_acs(script(sessions));
  start_agent();
  const int refused = wait_record([](const Rec &r) { return r.kind() == "Fault"; });
  ASSERT_GE(refused, 0) << log();
  EXPECT_EQ(at(refused).num("fault_code"), 9003) << at(refused).line;
  size_t from = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = c.key;
    const int tc = wait_record([&](const Rec &r) { return r.kind() == "TransferComplete"; }, from);
    ASSERT_GE(tc, 0) << log();
    expect_tc(at(tc), key, c.code);
    // Its Inform reported it.
    int inform = tc;
    while (inform > 0 && at(inform).kind() != "Inform") --inform;
    expect_transfer_events(at(inform), "M Download", key);
    from = static_cast<size_t>(tc) + 1;
  }
  EXPECT_EQ(gw("reboots"), "");  // nothing was written
  EXPECT_EQ(gw("flash/firmware.bin"), "");
}

TEST_F(TransferAgent, SizeZeroUsesTheServersLengthWithBasicCredentials) {
  const std::string cfg = std::string(simgw_image::kConfigMagic) + "igd_x=1\n";
  web_.put("/basic/cfg.txt", cfg);
  start_acs(script({session({kInformResponse,
                             download("cfg-0", "3 Vendor Configuration File", web_.url("/basic/cfg.txt"), 0,
                                      transfertest::kUser, transfertest::kPassword),
                             kEmpty})}));
  start_agent();
  // Record 0 is the Inform of the first start; searching from 1 finds the one after the
  // configuration was written.
  const int boot = wait_record(boot_inform, 1);
  ASSERT_GE(boot, 0) << log();
  const int tc = wait_record([](const Rec &r) { return r.kind() == "TransferComplete"; }, static_cast<size_t>(boot));
  ASSERT_GE(tc, 0) << log();
  expect_tc(at(tc), "cfg-0", 0);
  // The stored file includes the leading magic text, exactly as it was served.
  EXPECT_EQ(gw("flash/config.bin"), cfg);
}

TEST_F(TransferAgent, UploadsReachTheServerByteForByteWithBasicAndDigest) {
  // The second session first answers the report on the first upload and then asks for the other
  // one, so the two never overlap.
  start_acs(script({session({kInformResponse,
                             upload("up-cfg", "1 Vendor Configuration File", web_.url("/basic/up"), transfertest::kUser,
                                    transfertest::kPassword),
                             kEmpty}),
                    session({kInformResponse, kTcResponse,
                             upload("up-log", "2 Vendor Log File", web_.url("/digest/up"), transfertest::kUser,
                                    transfertest::kPassword),
                             kEmpty})}));
  start_agent();
  const int first = wait_record([](const Rec &r) { return r.kind() == "TransferComplete"; });
  ASSERT_GE(first, 0) << log();
  expect_tc(at(first), "up-cfg", 0);
  // Starting one record after the first report keeps it from being found twice.
  const int second =
      wait_record([](const Rec &r) { return r.kind() == "TransferComplete"; }, static_cast<size_t>(first) + 1);
  ASSERT_GE(second, 0) << log();
  expect_tc(at(second), "up-log", 0);
  int inform = second;
  while (inform > 0 && at(inform).kind() != "Inform") --inform;
  expect_transfer_events(at(inform), "M Upload", "up-log");
  const auto ups = web_.uploads();
  ASSERT_EQ(ups.size(), 2u) << web_.error_log();
  EXPECT_EQ(ups[0].first, "Basic");
  // The configuration upload is the magic text followed by the gateway's current value store.
  EXPECT_EQ(ups[0].second, std::string(simgw_image::kConfigMagic) + gw("values.db"));
  EXPECT_EQ(ups[1].first, "Digest");
  // An empty upload would pass the prefix comparison below without proving anything.
  ASSERT_FALSE(ups[1].second.empty());
  // The device log may go on growing after the upload, so only its beginning, as long as the
  // uploaded part, is compared.
  EXPECT_EQ(gw("device.log").substr(0, ups[1].second.size()), ups[1].second);
}

// kill -9 at each step of a deferred firmware download: exactly one
// TransferComplete is delivered after the next start, with the outcome. Each
// step is reached deterministically: the ACS or the file server holds its
// answer, or the device hangs on its way down.
class KilledDownload : public TransferAgent {
 protected:
  // Runs the Download, cuts the power at `cut` (the predicate tells when the
  // agent stands there), restarts, and checks the one TransferComplete.
  // `want` is the outcome the TransferComplete carries; `while_off` runs
  // between the power cut and the restart.
  template <class AtStep>
  void run(const std::vector<std::string> &first_session,
           const std::vector<std::string> &later_sessions, AtStep at_step, int want = 0,
           const std::function<void()> &while_off = {}) {
    std::vector<std::string> sessions = {session(first_session)};
    for (const std::string &s : later_sessions) sessions.push_back(s);
    start_acs(script(sessions));
    start_agent();
    ASSERT_TRUE(at_step()) << log();
    const size_t cut = acs_->records().size();
    agent_->stop(SIGKILL, 5s);
    if (while_off) while_off();
    box_.env()["SIMGW_REBOOT"] = "exec";
    start_agent();
    const int tc = wait_record([](const Rec &r) { return r.kind() == "TransferComplete"; }, cut, 60s);
    ASSERT_GE(tc, 0) << log();
    expect_tc(at(tc), "kill-1", want);
    int inform = tc;
    while (inform > 0 && at(inform).kind() != "Inform") --inform;
    EXPECT_TRUE(boot_inform(at(inform))) << at(inform).line;
    expect_transfer_events(at(inform), "M Download", "kill-1");
    EXPECT_EQ(gw("flash/firmware.bin"), fw_);
    // Delivered once: answered, it is gone for good after yet another start.
    ASSERT_GE(wait_record([](const Rec &r) { return r.kind() == "empty"; }, static_cast<size_t>(tc) + 1), 0);
    const size_t before = acs_->records().size();
    kill_and_restart();
    const int next = wait_record(boot_inform, before);
    ASSERT_GE(next, 0) << log();
    const auto e = at(next).events();
    EXPECT_EQ(std::find(e.begin(), e.end(), "7 TRANSFER COMPLETE"), e.end()) << at(next).line;
    ASSERT_GE(wait_record([](const Rec &r) { return r.kind() == "empty"; }, static_cast<size_t>(next) + 1), 0);
    EXPECT_EQ(count("TransferComplete", before), 0u);
  }
  std::string download_rpc(const std::string &url) {
    return download("kill-1", "1 Firmware Upgrade Image", url, fw_.size(), transfertest::kUser,
                    transfertest::kPassword);
  }
  const std::string fw_ = firmware();
};

TEST_F(KilledDownload, BeforeTheFetch) {
  web_.put("/digest/fw.bin", fw_);
  // The ACS holds its answer to the DownloadResponse: the session never ends, the fetch never starts.
  run({kInformResponse, download_rpc(web_.url("/digest/fw.bin")), held(kEmpty)}, {},
      [&] { return wait_record([](const Rec &r) { return r.kind() == "DownloadResponse"; }) >= 0; });
}

TEST_F(KilledDownload, DuringTheFetch) {
  // The first fetch is accepted and never answered; the resumed one gets the file.
  testsupport::FakeFileServer server({testsupport::FakeFileServer::kSilent,
                                      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fw_.size()) + "\r\n\r\n" + fw_});
  run({kInformResponse, download_rpc(server.url("/fw.bin")), kEmpty}, {}, [&] {
    // One request seen and no answer given: the agent is waiting in the middle of the fetch.
    return agent_->wait_until([&] { return server.requests().size() == 1; }, 30s);
  });
  // One request before the cut and one after it. The second restart inside run() must not have
  // added a third.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(KilledDownload, AfterTheWriteBeforeTheReboot) {
  web_.put("/digest/fw.bin", fw_);
  // Set before run() starts the agent. The restart after the cut switches to "exec", so the device
  // comes up normally from then on.
  box_.env()["SIMGW_REBOOT"] = "hang";  // the device stops on its way down
  run({kInformResponse, download_rpc(web_.url("/digest/fw.bin")), kEmpty}, {}, [&] {
    // The counter reaches 1 only on the way down, after the firmware was written, which places the
    // cut between the write and the restart.
    return agent_->wait_until([&] { return gw("reboots") == "1\n"; }, 30s);
  });
  // Written once: the restart reported it and did not fetch again.
  const std::string dev = gw("device.log");
  // The first and the last occurrence are at the same place, so the line was not logged a second
  // time.
  EXPECT_EQ(dev.find("firmware written"), dev.rfind("firmware written")) << dev;
}

// The power fails right after the image was written, before the agent
// recorded the success: after the restart the device is asked which image
// it runs. The downloaded one: success. Its old one (the new image did not
// boot): the failure stands.
class KilledAfterImageWrite : public KilledDownload {
 protected:
  void cut(const std::string &running, int want) {
    web_.put("/digest/fw.bin", fw_);
    box_.env()["SIMGW_AFTER_FLASH"] = "hang";
    run({kInformResponse, download_rpc(web_.url("/digest/fw.bin")), kEmpty}, {},
        [&] {
          return agent_->wait_until([&] { return gw("device.log").find("firmware written") != std::string::npos; },
                                    30s);
        },
        want,
        [&] {
          if (!running.empty()) testsupport::write_file(box_.state_dir() + "firmware.version", running);
        });
    const std::string dev = gw("device.log");
    EXPECT_EQ(dev.find("firmware written"), dev.rfind("firmware written")) << "written once: " << dev;
  }
};

TEST_F(KilledAfterImageWrite, DeviceRunsTheDownloadedImage) { cut("", 0); }

TEST_F(KilledAfterImageWrite, DeviceFellBackToItsOldImage) { cut("v1.0", 9002); }

TEST_F(KilledDownload, AfterTheRestartBeforeTheAnswer) {
  // At this cut the firmware is already written and its report already sent; only the answer is
  // still due. The agent cannot know whether the ACS took the report, so it must keep it and
  // deliver it again after the restart.
  web_.put("/digest/fw.bin", fw_);
  // The boot session after the write: the ACS takes the TransferComplete and holds its answer.
  run({kInformResponse, download_rpc(web_.url("/digest/fw.bin")), kEmpty},
      {session({kInformResponse, held(kTcResponse)})},
      [&] { return wait_record([](const Rec &r) { return r.kind() == "TransferComplete"; }) >= 0; });
}

// A file server that drips its bytes holds a deferred Download until its
// overall deadline; meanwhile the agent goes on: a connection request gets its
// session, and a start-up with the Download pending informs without waiting.
class SlowDripTransfer : public TransferAgent {
 protected:
  void SetUp() override {
    TransferAgent::SetUp();
    cr_port_ = testsupport::free_tcp_port();
    box_.store_set("0x300011", std::to_string(cr_port_), "int");
    box_.store_set("0x300012", kCrUser);
    box_.store_set("0x300013", kCrPass);
    box_.env()["CPE_TRANSFER_MAX_SECONDS"] = "8";
  }
  testsupport::RunResult connection_request() {
    return testsupport::run_process("/usr/bin/curl",
                                    {"-s", "-S", "--max-time", "10", "--digest", "-u",
                                     std::string(kCrUser) + ":" + kCrPass, "-w", "\n%{http_code}",
                                     "http://127.0.0.1:" + std::to_string(cr_port_) + "/0"},
                                    {}, 15s);
  }
  std::string drip_answer() const {
    return std::string(testsupport::FakeFileServer::kDrip) + "HTTP/1.1 200 OK\r\nContent-Length: " +
           std::to_string(fw_.size()) + "\r\n\r\n" + fw_;
  }
  std::string drip_download(const testsupport::FakeFileServer &drip) {
    return download("drip-1", "1 Firmware Upgrade Image", drip.url("/fw.bin"), fw_.size());
  }
  // The TransferComplete after `from`: 9010, reported in a session of its
  // own after the sessions that went on during the fetch.
  int expect_deadline_fault(size_t from) {
    const int tc = wait_record([](const Rec &r) { return r.kind() == "TransferComplete"; }, from, 60s);
    EXPECT_GE(tc, 0) << log();
    if (tc < 0) return tc;
    expect_tc(at(tc), "drip-1", 9010);
    int inform = tc;
    while (inform > 0 && at(inform).kind() != "Inform") --inform;
    expect_transfer_events(at(inform), "M Download", "drip-1");
    EXPECT_EQ(gw("flash/firmware.bin"), "");
    return tc;
  }
  static constexpr const char *kCrUser = "acs-cr";
  static constexpr const char *kCrPass = "cr-secret";
  int cr_port_ = 0;
  const std::string fw_ = firmware();
};

TEST_F(SlowDripTransfer, AConnectionRequestDuringTheFetchGetsItsSession) {
  testsupport::FakeFileServer drip({drip_answer()});
  start_acs(script({session({kInformResponse, drip_download(drip), kEmpty}), session({kInformResponse, kEmpty}),
                    session({kInformResponse, kTcResponse, kEmpty})}));
  start_agent();
  ASSERT_TRUE(drip.wait_requests(1, 30s)) << log();
  const size_t before = acs_->records().size();
  const auto cr = connection_request();
  ASSERT_EQ(cr.exit_status, 0) << cr.err;
  EXPECT_EQ(cr.out, "Connection Request OK\n200");
  const int inform = wait_record(
      [](const Rec &r) {
        const auto e = r.events();
        return r.kind() == "Inform" && std::find(e.begin(), e.end(), "6 CONNECTION REQUEST") != e.end();
      },
      before, 20s);
  ASSERT_GE(inform, 0) << log();
  // Its session ran to its end while the file still dripped: no transfer
  // outcome in it, and the fetch had not ended.
  const auto e = at(inform).events();
  EXPECT_EQ(std::find(e.begin(), e.end(), "7 TRANSFER COMPLETE"), e.end()) << at(inform).line;
  const int done = wait_record([](const Rec &r) { return r.kind() == "empty"; }, static_cast<size_t>(inform), 20s);
  ASSERT_GE(done, 0) << log();
  EXPECT_EQ(count("TransferComplete"), 0u);
  EXPECT_LT(drip.dripped(), drip_answer().size() - std::strlen(testsupport::FakeFileServer::kDrip));
  EXPECT_GT(expect_deadline_fault(static_cast<size_t>(done)), done);
}

TEST_F(SlowDripTransfer, AStartWithTheDownloadPendingInformsWithoutWaitingForIt) {
  testsupport::FakeFileServer drip({drip_answer(), drip_answer()});
  start_acs(script({session({kInformResponse, drip_download(drip), kEmpty}), session({kInformResponse, kEmpty}),
                    session({kInformResponse, kEmpty}), session({kInformResponse, kTcResponse, kEmpty})}));
  start_agent();
  ASSERT_TRUE(drip.wait_requests(1, 30s)) << log();
  const size_t cut = acs_->records().size();
  kill_and_restart();
  // The boot session runs to its end beside the resumed fetch, with the
  // connection-request port open.
  const int boot = wait_record(boot_inform, cut, 20s);
  ASSERT_GE(boot, 0) << log();
  const auto e = at(boot).events();
  EXPECT_EQ(std::find(e.begin(), e.end(), "7 TRANSFER COMPLETE"), e.end()) << at(boot).line;
  const int done = wait_record([](const Rec &r) { return r.kind() == "empty"; }, static_cast<size_t>(boot), 20s);
  ASSERT_GE(done, 0) << log();
  ASSERT_TRUE(drip.wait_requests(2, 30s)) << log();
  // The connection-request port serves meanwhile.
  const auto cr = connection_request();
  ASSERT_EQ(cr.exit_status, 0) << cr.err;
  EXPECT_EQ(cr.out, "Connection Request OK\n200");
  const int cr_session = wait_record([](const Rec &r) { return r.kind() == "empty"; }, static_cast<size_t>(done) + 1, 20s);
  ASSERT_GE(cr_session, 0) << log();
  EXPECT_EQ(count("TransferComplete"), 0u);
  EXPECT_GT(expect_deadline_fault(static_cast<size_t>(cr_session)), cr_session);
}

}  // namespace

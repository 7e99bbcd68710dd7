/*
 * Validates a SOAP message by writing its filtered view to a temporary directory and running
 * xmllint on it in a child process. Without a given version, the namespace found in the message
 * selects the schema. The result is empty only when xmllint exits 0; failures to start or finish
 * it come back as text too.
 */
#include "cwmp_schema.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "test_support.h"

namespace testsupport {

namespace {

#ifndef CPE_SOURCE_DIR
#error "CPE_SOURCE_DIR must name the source tree"
#endif

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty, or the loop would not end.
void replace_all(std::string &s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::string schema_view(const std::string &message) {
  std::string s = message;
  // The form with its leading space goes first, so no stray space stays behind; the second pass
  // catches one that follows other whitespace.
  replace_all(s, " xsi:type=\"SOAP-ENC:Array\"", "");
  replace_all(s, "xsi:type=\"SOAP-ENC:Array\"", "");
  return s;
}

std::string cwmp_schema_path(const std::string &version) {
  std::string file = "cwmp-" + version + ".xsd";
  // Dots become dashes except the one of the extension: cwmp-1.2.xsd has 12 characters, index 8 is
  // spared, and the result is cwmp-1-2.xsd.
  for (char &c : file)
    if (c == '.' && &c != &file[file.size() - 4]) c = '-';
  return std::string(CPE_SOURCE_DIR) + "/tests/schema/" + file;
}

std::string cwmp_schema_errors(const std::string &message) {
  std::string version = "1.0";
  // The quotes make the whole attribute value match. A message with neither namespace is checked
  // as 1.0.
  if (message.find("\"urn:dslforum-org:cwmp-1-1\"") != std::string::npos) version = "1.1";
  if (message.find("\"urn:dslforum-org:cwmp-1-2\"") != std::string::npos) version = "1.4";
  return cwmp_schema_errors(message, version);
}

std::string cwmp_schema_errors(const std::string &message, const std::string &version) {
  if (message.find("Envelope") == std::string::npos) return "no SOAP envelope in the message";
  TempDir dir;
  const std::string doc = dir.file("message.xml");
  const std::string out = dir.file("xmllint.out");
  if (!write_file(doc, schema_view(message))) return "cannot write " + doc;
  const std::string schema = cwmp_schema_path(version);
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    std::FILE *f = std::freopen(out.c_str(), "w", stderr);
    if (!f || dup2(fileno(stderr), STDOUT_FILENO) < 0) _exit(126);
    execlp("xmllint", "xmllint", "--noout", "--nonet", "--schema", schema.c_str(), doc.c_str(),
           static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "xmllint did not finish";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::string text = read_file(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) text += "xmllint could not be run";
  return text.empty() ? "xmllint failed" : text;
}

}  // namespace testsupport

// Validation of the agent's SOAP messages against the CWMP schemas
// (tests/schema/: the standard's 1.0 to 1.4 files with local locations, and
// minimal local SOAP envelope and encoding schemas) by xmllint.
#pragma once

#include <string>

namespace testsupport {

// The message as it is validated: the xsi:type="SOAP-ENC:Array" that the
// agent puts on its arrays (ACSes expect it; a validator calls it not validly
// derived from the declared list types) is removed; nothing else is changed.
std::string schema_view(const std::string &message);

// Empty when `message` (a whole SOAP envelope, with or without the XML
// declaration) is valid, else the validator's complaint. The schema is that
// of the message's namespace: cwmp-1-0 and cwmp-1-1 their own, cwmp-1-2 the
// 1.4 schema (1.2 to 1.4 share that namespace; 1.4 holds them all).
std::string cwmp_schema_errors(const std::string &message);
// The same against the schema of `version` ("1.0" ... "1.4").
std::string cwmp_schema_errors(const std::string &message, const std::string &version);
// The schema file of `version`.
std::string cwmp_schema_path(const std::string &version);

}  // namespace testsupport

// EXPECT_SCHEMA_VALID(message): a gtest check with the complaint as its message.
#define EXPECT_SCHEMA_VALID(message)                                          \
  do {                                                                        \
    const std::string cwmp_schema_msg_ = (message);                           \
    const std::string cwmp_schema_err_ = testsupport::cwmp_schema_errors(cwmp_schema_msg_); \
    EXPECT_EQ(cwmp_schema_err_, "") << cwmp_schema_msg_;                       \
  } while (0)

// EXPECT_SCHEMA_VALID_AS(message, "1.2"): against the schema of that version.
#define EXPECT_SCHEMA_VALID_AS(message, version)                              \
  do {                                                                        \
    const std::string cwmp_schema_msg_ = (message);                           \
    const std::string cwmp_schema_err_ = testsupport::cwmp_schema_errors(cwmp_schema_msg_, (version)); \
    EXPECT_EQ(cwmp_schema_err_, "") << (version) << ": " << cwmp_schema_msg_;  \
  } while (0)

// Validation of the agent's SOAP messages against the CWMP 1.0 schema
// (tests/schema/, with minimal local SOAP envelope and encoding schemas) by
// xmllint.
#pragma once

#include <string>

namespace testsupport {

// The message as it is validated: the xsi:type="SOAP-ENC:Array" that the
// agent puts on its arrays (ACSes expect it; a validator calls it not validly
// derived from the declared list types) is removed; nothing else is changed.
std::string schema_view(const std::string &message);

// Empty when `message` (a whole SOAP envelope, with or without the XML
// declaration) is valid, else the validator's complaint.
std::string cwmp_schema_errors(const std::string &message);

}  // namespace testsupport

// EXPECT_SCHEMA_VALID(message): a gtest check with the complaint as its message.
#define EXPECT_SCHEMA_VALID(message)                                          \
  do {                                                                        \
    const std::string cwmp_schema_msg_ = (message);                           \
    const std::string cwmp_schema_err_ = testsupport::cwmp_schema_errors(cwmp_schema_msg_); \
    EXPECT_EQ(cwmp_schema_err_, "") << cwmp_schema_msg_;                       \
  } while (0)

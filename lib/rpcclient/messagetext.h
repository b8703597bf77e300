// Single-line text rendering of protocol buffer messages, as written into call log lines.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace vantor::rpcclient {

// Appends `message` on one line: each field that holds a value (a proto3 scalar that is
// not zero, a set message, each element of a repeated field) in declaration order as
// its name, ":" and the value, separated by one blank. Integers in decimal, booleans as
// true/false, enumerations by name, strings and bytes in double quotes with text-format
// escapes (\" \\ \n \r \t; other control bytes and bytes outside valid UTF-8 as
// three-digit octal), nested messages as "{...}". An all-zero message appends nothing.
void AppendMessageText(std::string& out, const google::protobuf::Message& message);

}  // namespace vantor::rpcclient

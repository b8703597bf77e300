// Checks a request message must pass before it can be encoded for the wire.
#pragma once

#include <google/protobuf/message.h>

namespace vantor::rpcclient {

// The error text of a request that cannot be encoded because a text field holds bytes
// that are not UTF-8 (text fields of proto3 messages must be UTF-8).
inline constexpr const char* kInvalidUtf8Marshal =
    "grpc: error while marshaling: string field contains invalid UTF-8";

// True when every text field of `message` and of the messages it holds, set or
// repeated, is valid UTF-8 where its schema requires it (proto3 `string` fields).
bool StringFieldsAreUtf8(const google::protobuf::Message& message);

}  // namespace vantor::rpcclient

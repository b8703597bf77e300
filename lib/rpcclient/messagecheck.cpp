/*
 * Decides, by walking a message through protobuf reflection, whether its proto3 text is valid
 * UTF-8. Each level scans its declared fields in order and recurses into the messages it holds;
 * the first bad string ends the whole walk with false.
 */
#include "lib/rpcclient/messagecheck.h"

#include <google/protobuf/descriptor.h>

#include <string>

#include "lib/base/utf8.h"

namespace vantor::rpcclient {

namespace pb = google::protobuf;

bool StringFieldsAreUtf8(const pb::Message& message) {
  const pb::Descriptor* descriptor = message.GetDescriptor();
  const pb::Reflection* reflection = message.GetReflection();
  const bool proto3 = descriptor->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
  std::string scratch;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const pb::FieldDescriptor* field = descriptor->field(i);
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
      // Syntax is looked up per message, so a proto2 message skips its own strings, yet proto3
      // messages nested in it are still checked.
      if (!proto3) continue;
      if (field->is_repeated()) {
        for (int k = 0, n = reflection->FieldSize(message, field); k < n; ++k)
          if (!ValidUtf8(reflection->GetRepeatedStringReference(message, field, k, &scratch))) return false;
      } else if (!ValidUtf8(reflection->GetStringReference(message, field, &scratch))) {
        return false;
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Singular messages are entered only when set: an unset one reads as its default instance,
      // and a self-referential type would then recurse without end.
      if (field->is_repeated()) {  // maps too: their entries are messages
        for (int k = 0, n = reflection->FieldSize(message, field); k < n; ++k)
          if (!StringFieldsAreUtf8(reflection->GetRepeatedMessage(message, field, k))) return false;
      } else if (reflection->HasField(message, field) &&
                 !StringFieldsAreUtf8(reflection->GetMessage(message, field))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace vantor::rpcclient

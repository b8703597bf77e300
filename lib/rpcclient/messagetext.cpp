/*
 * Renders a message as text by having two functions call each other: AppendMessageText walks the
 * declared fields and writes the names, and AppendFieldValue writes one value, going back to
 * AppendMessageText for a nested message. Everything is appended to the one caller-owned string,
 * so earlier contents stay and no intermediate strings are joined. Recursion is as deep as the
 * message's nesting. Unknown fields and extensions do not appear, since only the descriptor's own
 * fields are visited.
 */
#include "lib/rpcclient/messagetext.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/base/print.h"
#include "lib/base/utf8.h"

namespace vantor::rpcclient {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

template <typename T>
void AppendNumber(std::string& out, T value) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room here and `ec` needs no check. A wider T would need a larger buffer.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendOctalEscape(std::string& out, unsigned char byte) {
  // Splits the byte into 2, 3 and 3 bits: 0x1b gives 0, 3, 3 and so \033, while 0xff gives \377.
  // The fixed three digits keep a digit that follows in the text from being read as part of the
  // escape.
  const char escape[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                         static_cast<char>('0' + ((byte >> 3) & 7)), static_cast<char>('0' + (byte & 7))};
  out.append(escape, sizeof escape);
}

void AppendQuotedText(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      // A length of zero means that no valid sequence starts here. Then just this byte is escaped
      // and the scan resumes at the next one, so 0xff followed by "a" becomes \377a and the text
      // after a bad byte stays readable.
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      if (length > 0) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        AppendOctalEscape(out, byte);
        ++i;
      }
      continue;
    }
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          AppendOctalEscape(out, byte);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Appends the value of `field` (element `index` when repeated, else -1).
void AppendFieldValue(std::string& out, const Message& message, const Reflection& reflection,
                      const FieldDescriptor& field, int index) {
  // Reflection has separate accessors for singular and repeated fields and treats the wrong one as
  // a fatal error, so `index` must be -1 exactly when the field is not repeated.
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendNumber(out, repeated ? reflection.GetRepeatedInt32(message, &field, index)
                                 : reflection.GetInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendNumber(out, repeated ? reflection.GetRepeatedInt64(message, &field, index)
                                 : reflection.GetInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendNumber(out, repeated ? reflection.GetRepeatedUInt32(message, &field, index)
                                 : reflection.GetUInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendNumber(out, repeated ? reflection.GetRepeatedUInt64(message, &field, index)
                                 : reflection.GetUInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      AppendValue(out, repeated ? reflection.GetRepeatedDouble(message, &field, index)
                                : reflection.GetDouble(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      AppendValue(out, repeated ? reflection.GetRepeatedFloat(message, &field, index)
                                : reflection.GetFloat(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out.append((repeated ? reflection.GetRepeatedBool(message, &field, index)
                           : reflection.GetBool(message, &field))
                     ? "true"
                     : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = repeated ? reflection.GetRepeatedEnumValue(message, &field, index)
                                  : reflection.GetEnumValue(message, &field);
      // An open proto3 enum can hold a number its schema does not name; the lookup then returns
      // null and the number itself is written.
      const auto* value = field.enum_type()->FindValueByNumber(number);
      if (value != nullptr) {
        out.append(value->name());
      } else {
        AppendNumber(out, number);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // The returned reference may point into `scratch`, so `scratch` has to live until the text
      // has been appended.
      std::string scratch;
      const std::string& text = repeated
                                    ? reflection.GetRepeatedStringReference(message, &field, index, &scratch)
                                    : reflection.GetStringReference(message, &field, &scratch);
      AppendQuotedText(out, text);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The braces are written even when nothing is inside, so a set but empty message shows as
      // name:{} and can be told from an unset one.
      out.push_back('{');
      AppendMessageText(out, repeated ? reflection.GetRepeatedMessage(message, &field, index)
                                      : reflection.GetMessage(message, &field));
      out.push_back('}');
      break;
  }
}

}  // namespace

void AppendMessageText(std::string& out, const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  const auto& descriptor = *message.GetDescriptor();
  // Kept per call, so a nested message starts without a blank after its brace, whatever was
  // written before it.
  bool first = true;
  auto begin_field = [&](const FieldDescriptor& field) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(field.name());
    out.push_back(':');
  };
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    // A repeated field has no presence to ask for, so its size decides: an empty one writes
    // nothing, and the elements 1 and 2 of a field `ids` become ids:1 ids:2. Map fields take this
    // path too, each entry as a nested message.
    if (field.is_repeated()) {
      const int size = reflection.FieldSize(message, &field);
      for (int index = 0; index < size; ++index) {
        begin_field(field);
        AppendFieldValue(out, message, reflection, field, index);
      }
    } else if (reflection.HasField(message, &field)) {
      begin_field(field);
      AppendFieldValue(out, message, reflection, field, -1);
    }
  }
}

}  // namespace vantor::rpcclient

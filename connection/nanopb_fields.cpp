#include "connection/nanopb_fields.h"

#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstdint>

#include "platform/utf8.h"

namespace vandrel::connection::nanopb_fields {
namespace {

bool writeBytes(pb_ostream_t* stream, const pb_field_t* field, std::string_view value) {
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(value.data()), value.size());
}

template <typename Text, bool evenEmpty>
bool writeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const std::string_view value = *static_cast<const Text*>(*arg);
  return (value.empty() && !evenEmpty) || writeBytes(stream, field, value);
}

bool writeTexts(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const std::string& value : *static_cast<const std::vector<std::string>*>(*arg)) {
    if (!writeBytes(stream, field, value)) return false;
  }
  return true;
}

// The rest of the field's stream as a text.
template <Check check>
bool readRest(pb_istream_t* stream, std::string& into) {
  into.resize(stream->bytes_left);
  if (!pb_read(stream, reinterpret_cast<pb_byte_t*>(into.data()), into.size())) return false;
  if (check == Check::Utf8 && !platform::isValidUtf8(into)) PB_RETURN_ERROR(stream, "not UTF-8");
  return true;
}

template <Check check>
bool readInto(pb_istream_t* stream, const pb_field_t*, void** arg) {
  return readRest<check>(stream, *static_cast<std::string*>(*arg));
}

template <Check check>
bool readIntoOptional(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto& into = *static_cast<std::optional<std::string>*>(*arg);
  std::string value;
  if (!readRest<check>(stream, value)) return false;
  into = std::move(value);
  return true;
}

template <Check check>
bool readAppending(pb_istream_t* stream, const pb_field_t*, void** arg) {
  std::string value;
  if (!readRest<check>(stream, value)) return false;
  static_cast<std::vector<std::string>*>(*arg)->push_back(std::move(value));
  return true;
}

// A number of at most five bytes, as the other side's runtime reads a
// field's key or a length (the library takes longer ones that it refuses).
bool readShortNumber(pb_istream_t* stream, std::uint64_t& number) {
  const std::size_t before = stream->bytes_left;
  return pb_decode_varint(stream, &number) && before - stream->bytes_left <= 5;
}

// Whether the message in `stream` is well formed where the library alone
// would let it pass. The other side's runtime refuses a message whose
// keys or lengths take more than five bytes, whose key is 0, whose length
// is 2^31 or more, or that has a number of more than ten bytes in a field
// it does not know: the library takes all of these. And it passes over a
// field of a number it knows that comes with another wire type, as one it
// does not know, where the library would hand a text field that came as a
// number to its callback as the number's bytes: such a message is refused
// too, as neither reading is sound. Submessages are checked alike.
bool wellFormed(pb_istream_t* stream, const pb_msgdesc_t* fields, void* message) {
  pb_field_iter_t field;
  const bool known = pb_field_iter_begin(&field, fields, message);
  while (stream->bytes_left > 0) {
    std::uint64_t key = 0;
    if (!readShortNumber(stream, key) || key > UINT32_MAX || (key >> 3) == 0) return false;
    const auto wireType = static_cast<pb_wire_type_t>(key & 7);
    const bool found = known && pb_field_iter_find(&field, static_cast<std::uint32_t>(key >> 3));
    const auto kind = found ? PB_LTYPE(field.type) : PB_LTYPE_VARINT;
    const bool delimited = found && (kind == PB_LTYPE_BYTES || kind == PB_LTYPE_STRING ||
                                     kind == PB_LTYPE_FIXED_LENGTH_BYTES ||
                                     PB_LTYPE_IS_SUBMSG(field.type));
    if (delimited && wireType != PB_WT_STRING) return false;
    if (wireType == PB_WT_VARINT) {
      std::uint64_t number = 0;
      if (!pb_decode_varint(stream, &number)) return false;
    } else if (wireType == PB_WT_STRING) {
      std::uint64_t size = 0;
      if (!readShortNumber(stream, size) || size > INT32_MAX || size > stream->bytes_left) {
        return false;
      }
      pb_istream_t inner = *stream;
      inner.bytes_left = static_cast<std::size_t>(size);
      const bool submessage =
          found && PB_LTYPE_IS_SUBMSG(field.type) && PB_ATYPE(field.type) == PB_ATYPE_STATIC;
      const bool fits = submessage ? wellFormed(&inner, field.submsg_desc, field.pData)
                                   : pb_read(&inner, nullptr, inner.bytes_left);
      if (!fits) return false;
      stream->state = inner.state;
      stream->bytes_left -= static_cast<std::size_t>(size);
    } else if (!pb_skip_field(stream, wireType)) {
      return false;
    }
  }
  return true;
}

pb_callback_t encoding(bool (*write)(pb_ostream_t*, const pb_field_t*, void* const*),
                       const void* value) {
  pb_callback_t callback{};
  callback.funcs.encode = write;
  callback.arg = const_cast<void*>(value);
  return callback;
}

pb_callback_t decoding(bool (*read)(pb_istream_t*, const pb_field_t*, void**), void* into) {
  pb_callback_t callback{};
  callback.funcs.decode = read;
  callback.arg = into;
  return callback;
}

}  // namespace

pb_callback_t text(const std::string& value) {
  return encoding(writeText<std::string, false>, &value);
}

pb_callback_t text(const std::string_view& value) {
  return encoding(writeText<std::string_view, false>, &value);
}

pb_callback_t presentText(const std::string& value) {
  return encoding(writeText<std::string, true>, &value);
}

pb_callback_t texts(const std::vector<std::string>& values) {
  return encoding(writeTexts, &values);
}

pb_callback_t readText(std::string& into, Check check) {
  return decoding(check == Check::Utf8 ? readInto<Check::Utf8> : readInto<Check::Bytes>, &into);
}

pb_callback_t readText(std::optional<std::string>& into, Check check) {
  return decoding(
      check == Check::Utf8 ? readIntoOptional<Check::Utf8> : readIntoOptional<Check::Bytes>,
      &into);
}

pb_callback_t readTexts(std::vector<std::string>& into, Check check) {
  return decoding(check == Check::Utf8 ? readAppending<Check::Utf8> : readAppending<Check::Bytes>,
                  &into);
}

std::optional<std::string> encode(const pb_msgdesc_t* fields, const void* message) {
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, fields, message)) return std::nullopt;
  std::string bytes(sizing.bytes_written, '\0');
  pb_ostream_t output =
      pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(bytes.data()), bytes.size());
  if (!pb_encode(&output, fields, message) || output.bytes_written != bytes.size()) {
    return std::nullopt;
  }
  return bytes;
}

bool decode(const pb_msgdesc_t* fields, void* message, std::string_view bytes) {
  const auto* data = reinterpret_cast<const pb_byte_t*>(bytes.data());
  pb_istream_t check = pb_istream_from_buffer(data, bytes.size());
  if (!wellFormed(&check, fields, message)) return false;
  pb_istream_t input = pb_istream_from_buffer(data, bytes.size());
  return pb_decode(&input, fields, message);
}

}  // namespace vandrel::connection::nanopb_fields

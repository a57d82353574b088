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

// A field's key as the other side's runtime reads it: at most five bytes
// for a number below 2^32, whose field number is not 0. (The library takes
// a key of 0 for the end of the message, and longer keys that the other
// side refuses.)
bool readKey(pb_istream_t* stream, pb_wire_type_t& wireType, std::uint32_t& tag) {
  const std::size_t before = stream->bytes_left;
  std::uint64_t key = 0;
  if (!pb_decode_varint(stream, &key)) return false;
  if (before - stream->bytes_left > 5 || key > UINT32_MAX || (key >> 3) == 0) return false;
  wireType = static_cast<pb_wire_type_t>(key & 7);
  tag = static_cast<std::uint32_t>(key >> 3);
  return true;
}

// Whether the message in `stream` is well formed where the library alone
// would let it pass: every key reads as the other side reads it; every
// field the message knows comes with the wire type of its kind, in
// submessages too (the library hands a text field that came as a number to
// its callback as the number's bytes, where the other side's runtime passes
// it over as a field it does not know); and every number, known or not,
// fits in ten bytes (the library skips a longer one in a field it does not
// know; the other side's runtime refuses it).
bool wellFormed(pb_istream_t* stream, const pb_msgdesc_t* fields, void* message) {
  pb_field_iter_t field;
  const bool known = pb_field_iter_begin(&field, fields, message);
  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    std::uint32_t tag = 0;
    if (!readKey(stream, wireType, tag)) return false;
    if (known && pb_field_iter_find(&field, tag)) {
      const auto kind = PB_LTYPE(field.type);
      const bool delimited = kind == PB_LTYPE_BYTES || kind == PB_LTYPE_STRING ||
                             kind == PB_LTYPE_FIXED_LENGTH_BYTES || PB_LTYPE_IS_SUBMSG(field.type);
      if (delimited && wireType != PB_WT_STRING) return false;
      if (PB_LTYPE_IS_SUBMSG(field.type) && PB_ATYPE(field.type) == PB_ATYPE_STATIC) {
        pb_istream_t inner;
        if (!pb_make_string_substream(stream, &inner)) return false;
        const bool fits = wellFormed(&inner, field.submsg_desc, field.pData);
        if (!pb_close_string_substream(stream, &inner) || !fits) return false;
        continue;
      }
    }
    if (wireType == PB_WT_VARINT) {
      std::uint64_t number = 0;
      if (!pb_decode_varint(stream, &number)) return false;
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

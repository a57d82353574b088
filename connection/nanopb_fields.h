#pragma once

// The texts and lists of texts of the nanopb messages that the client
// codes for its two wires (the helper's channel and the daemon's calls):
// callbacks that write them from C++ strings or read them into them, and
// the encoding and decoding of a whole message. Everything a callback
// points at must outlive the encoding or decoding it is used in; the
// rvalue overloads are deleted so that a temporary cannot be handed in.
//
// The generated messages are nanopb's, found by type through its C++
// descriptors (proto/<name>.nanopb.h). Included by the wires' own sources
// only.

#include <pb.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::connection::nanopb_fields {

// A singular text (proto3 `string` or `bytes`): written only when it is
// not empty, as an empty one is the field's default and the other side's
// runtime writes it so.
pb_callback_t text(const std::string& value);
pb_callback_t text(const std::string_view& value);
pb_callback_t text(std::string&&) = delete;
pb_callback_t text(std::string_view&&) = delete;
// A text whose presence counts (`optional`): written even when empty.
pb_callback_t presentText(const std::string& value);
pb_callback_t presentText(std::string&&) = delete;
// A repeated text: one field per element, empty ones included.
pb_callback_t texts(const std::vector<std::string>& values);
pb_callback_t texts(std::vector<std::string>&&) = delete;

// What a text read must be: any bytes (`bytes`), or UTF-8 (`string`),
// which the other side's runtime checks too.
enum class Check { Bytes, Utf8 };
// Reads a singular text; the last one wins when it comes more than once.
pb_callback_t readText(std::string& into, Check check);
// The same, engaged when the field came at all (`optional`).
pb_callback_t readText(std::optional<std::string>& into, Check check);
// Appends each element of a repeated text.
pb_callback_t readTexts(std::vector<std::string>& into, Check check);

// The encoded message, or none when a field could not be written.
std::optional<std::string> encode(const pb_msgdesc_t* fields, const void* message);
// Decodes `bytes` into `message`, whose callbacks are set; false when the
// bytes are no such message or a text fails its check.
bool decode(const pb_msgdesc_t* fields, void* message, std::string_view bytes);

template <typename Message>
std::optional<std::string> encode(const Message& message) {
  return encode(::nanopb::MessageDescriptor<Message>::fields(), &message);
}

template <typename Message>
bool decode(std::string_view bytes, Message& message) {
  return decode(::nanopb::MessageDescriptor<Message>::fields(), &message, bytes);
}

}  // namespace vandrel::connection::nanopb_fields

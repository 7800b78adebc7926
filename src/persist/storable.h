#pragma once

#include <string>
#include <string_view>

#include "util/json_writer.h"

namespace fernmarch::persist {

// What the database accepts, checked before a record is written so that one
// record it would refuse never fails a whole flush.

// Text a TEXT or JSON string can hold: valid UTF-8 without NUL characters.
bool StorableText(std::string_view text);

// Text the JSON writer can put into a JSONB string: one without NUL
// characters (invalid UTF-8 is replaced by the writer).
bool StorableInJson(std::string_view text);

// JSON text a JSONB column accepts: one valid JSON value, no \u0000 escape
// (JSONB cannot hold NUL), nesting at most 1000 deep.
bool StorableJson(std::string_view json);

// The writer's text, or `fallback` when it recorded an error (a non-finite
// number), for encoders whose callers have a safe value to write instead.
std::string FinishOr(util::JsonWriter& json, std::string_view fallback);

// Appends `value` to a COPY text-format row, escaping backslash, newline,
// carriage return and tab.
void AppendCopyText(std::string& row, std::string_view value);

// Standard base64 (RFC 4648, section 4) with padding, and its inverse; the
// decoding fails (false) on any other character or a wrong length.
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string& bytes);

}  // namespace fernmarch::persist

// The image.json encoding: one object with the members name, source and
// createdAt, two-space indented, strings escaped so that the file is safe to
// paste into HTML and JavaScript and never carries invalid UTF-8.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace store {

// The metadata record of an image, written as image.json.
struct ImageMeta {
  std::string Name;
  std::string Source;
  std::chrono::system_clock::time_point CreatedAt;
};

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped, "<", ">", "&", U+2028 and U+2029 as \u escapes, and every byte
// that is not part of valid UTF-8 as \ufffd.
void appendJSONString(std::string& out, std::string_view s);

// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction trimmed
// and the fraction left out when it is zero: 2024-05-01T12:34:56.5Z.
// Fails for a year outside 0..9999, which RFC 3339 cannot write.
sys::Result<std::string> formatTimestamp(std::chrono::system_clock::time_point t);

// The metadata object without a final line feed.
sys::Result<std::string> encodeImageMeta(const ImageMeta& meta);

}  // namespace store

// Body text decoding by the charset of a Content-Type header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiln::services {

// The charset parameter of a Content-Type value, lower case and unquoted.
std::optional<std::string> content_type_charset(std::string_view content_type);
// Decodes body as UTF-8 text. Labels follow the WHATWG encoding names:
// latin1, iso-8859-1 and us-ascii all mean windows-1252, as in browsers.
// Unknown or missing labels decode as UTF-8; broken input becomes U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> charset);

}  // namespace kiln::services

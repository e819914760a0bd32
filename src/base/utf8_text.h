// Text from files and names as UTF-8, for outputs that must hold UTF-8
// (XML, HTML): valid UTF-8 stays as it is, and each byte that is no part of
// a UTF-8 character (overlong forms and surrogates included) becomes the
// Latin-1 character of its value, so that a title or file name in Latin-1
// reads as itself ("\xB5" becomes "µ").
#pragma once

#include <string>
#include <string_view>

namespace multitone {

// With `replace_controls`, every control character but tab and line feed
// (U+0000 to U+001F, U+007F to U+009F, whether it came as UTF-8 or as a
// stray byte) becomes U+FFFD, since markup may not hold them.
std::string utf8_text(std::string_view bytes, bool replace_controls);

}  // namespace multitone

// The checks of a verdict as a JUnit XML report, which CI servers and
// test-station software read: one test case per check, classed by channel,
// a failure element for each check that failed.
#pragma once

#include <span>
#include <string>

#include "verdict/limits.h"

namespace multitone {

// `suite` names the test suite (the recording or device measured). Every
// text is escaped by the XML writer, made UTF-8 by utf8_text (a byte that
// is not UTF-8 as its Latin-1 character, a control character as U+FFFD) so
// that the document stays well formed.
std::string junit_report(std::span<const Check> checks, const std::string& suite);

}  // namespace multitone

// Text from outside (bytes off a serial line, a client's command, a line of
// a file) made safe to print on a terminal: printable ASCII stays, every
// other byte (control characters such as ESC and BEL, DEL, bytes of 0x80 and
// above) is shown as <XX>, two upper-case hex digits, the form the line
// traces use. Nothing a terminal would act on gets through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace terminal_text {

// Appends `bytes` to `out` in the safe form.
void AppendEscaped(std::string &out, std::string_view bytes);
std::string Escaped(std::string_view bytes);
// Escaped, but no more than `limit` bytes of the input; a longer one is cut
// and ends in "...", so that a huge line does not fill a terminal or memory.
std::string EscapedShort(std::string_view bytes, size_t limit);

} // namespace terminal_text

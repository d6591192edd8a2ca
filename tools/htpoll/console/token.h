// The console's access token, for `--serve` and `--watch --serve` alike.
#pragma once

#include <string>

namespace htpoll {
namespace console {

// The first line of the token file at `path`: 16 to 128 letters, digits,
// - _ . ~ (it travels in a query string, a header and a cookie). A file that
// other users can read gives a warning. False with `error` set.
bool ReadTokenFile(const std::string &path, std::string &token, std::string &error);

// 32 random hex digits, for a console off loopback without a token file.
std::string MadeUpToken();

} // namespace console
} // namespace htpoll

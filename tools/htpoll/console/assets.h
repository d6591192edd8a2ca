// The page and its scripts, built into the program from console/page/ (see
// embed_assets.cmake): the console needs no network access and no files.
#pragma once

#include <cstddef>
#include <string>

namespace htpoll {
namespace console {

struct Asset {
    const char *path; // "/", "/app.js"
    const char *contentType;
    const unsigned char *data;
    size_t size;
};

// The asset served at `path`, or nullptr.
const Asset *FindAsset(const std::string &path);

} // namespace console
} // namespace htpoll

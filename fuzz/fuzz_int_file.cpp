// INT files of any content: binary bytes, endless lines, 0x1A, CR-only ends.
// The file is served from memory, so an input costs no file-system calls.
#include "config/int_file.h"
#include "tests/support/fake_platform.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &files = testing_support::Line().files;
    std::string &file = files["QORHT07.INT"];
    file.assign(reinterpret_cast<const char *>(data), size);
    static DriverContext context;
    DriverRequest request{};
    request.context = &context;
    request.instance = 7;
    qor::ReadIntFile(&request);
    return 0;
}

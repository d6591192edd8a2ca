// Controller bytes of any kind through the reception of whole messages.
#include "fuzz/support/fuzz_line.h"
#include "link/frames.h"
#include "tests/support/fake_platform.h"

#include <cstdlib>
#include <cstring>

namespace {

// The longest message fills the buffer; bytes beyond one such message and a
// short one behind it only repeat what shorter inputs reach, and cost time.
constexpr size_t kMaxInput = QOR_BUFFER_SIZE + 128;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) {
        size = kMaxInput;
    }
    // One port for the whole run: opening it for every input would cost a
    // scan of the library's port table each time.
    auto &line = testing_support::Line();
    static platform::PortHandle port = 0;
    if (port == 0) {
        testing_support::ResetLine();
        port = platform::OpenPort("COM1");
    }
    line.input.assign(data, data + size);
    // Guard bytes around the buffer show any write past its end.
    struct {
        char before[16];
        char buffer[QOR_BUFFER_SIZE];
        char after[16];
    } guarded;
    std::memset(&guarded, 0x5A, sizeof guarded);
    int32_t length = -1;
    while (qor::Receive(guarded.buffer, &length, port) != 2) {
        if (length > QOR_BUFFER_SIZE) {
            std::abort();
        }
    }
    for (size_t i = 0; i < sizeof guarded.after; ++i) {
        if (guarded.before[i] != 0x5A || guarded.after[i] != 0x5A) {
            std::abort();
        }
    }
    fuzz_support::ReleaseInput(line);
    return 0;
}

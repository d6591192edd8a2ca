#include "host_platform.h"
#include "simulator.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

namespace htpoll {
namespace {

// Set by the console control handler, which Windows runs on a thread of its
// own; the event wakes a pause between polls at once.
volatile LONG g_stop = 0;
volatile LONG g_loop = 0;
HANDLE g_stopEvent = nullptr;
std::string g_cleanupFile;
std::string g_cleanupDir;
std::string g_cleanupParent;

// The system's words for an error code, without the trailing full stop and
// line end ("The system cannot find the file specified").
std::string Words(DWORD code) {
    char text[512];
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        --length;
    }
    if (length == 0) {
        return "error " + std::to_string(code);
    }
    return std::string(text, length);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "COM" in any letter case, then digits and nothing else: the names that the
// driver opens as \\.\COMn.
bool IsBareComName(const std::string &name) {
    if (name.size() < 4 || (name[0] != 'C' && name[0] != 'c') ||
        (name[1] != 'O' && name[1] != 'o') || (name[2] != 'M' && name[2] != 'm')) {
        return false;
    }
    for (size_t i = 3; i < name.size(); ++i) {
        if (!IsDigit(name[i])) {
            return false;
        }
    }
    return true;
}

const char kDeviceNamespace[] = "\\\\.\\";

// The DOS device name behind a device-namespace path (COM7 for \\.\COM7);
// empty for other paths.
std::string DosDeviceName(const std::string &path) {
    if (path.compare(0, sizeof kDeviceNamespace - 1, kDeviceNamespace) == 0) {
        return path.substr(sizeof kDeviceNamespace - 1);
    }
    return IsBareComName(path) ? path : std::string();
}

// Ctrl-C, Ctrl-Break and the console's closing play the parts of SIGINT and
// SIGTERM: the exit status is 128 plus the number of the signal that the C
// runtime names for them (SIGINT 2, SIGBREAK 21, SIGTERM 15). The process
// ends by TerminateProcess, not ExitProcess: the main thread may be inside
// the driver holding its locks, which the driver's unload would wait for. The
// port is closed by the process's end.
BOOL WINAPI OnConsoleControl(DWORD event) {
    int status = 0;
    switch (event) {
    case CTRL_C_EVENT:
        status = 128 + 2;
        break;
    case CTRL_BREAK_EVENT:
        status = 128 + 21;
        break;
    case CTRL_CLOSE_EVENT:
        status = 128 + 15;
        break;
    default:
        return FALSE;
    }
    if (InterlockedCompareExchange(&g_loop, 0, 0) != 0 && InterlockedExchange(&g_stop, 1) == 0 &&
        event == CTRL_C_EVENT) {
        if (g_stopEvent != nullptr) {
            SetEvent(g_stopEvent);
        }
        return TRUE;
    }
    if (!g_cleanupFile.empty()) {
        DeleteFileA(g_cleanupFile.c_str());
    }
    if (!g_cleanupDir.empty()) {
        // The working directory is the one to remove: leave it first.
        SetCurrentDirectoryA(g_cleanupParent.c_str());
        RemoveDirectoryA(g_cleanupDir.c_str());
    }
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    return TRUE;
}

} // namespace

Library::~Library() {
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
    }
}

// Windows finds the driver's TARVEX.DLL in the executable's directory first:
// the stand-in beside htpoll.exe, never a host's runtime beside the driver.
bool Library::Load(const std::string &path, std::string &error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error = "cannot load " + path + ": " + Words(GetLastError());
        return false;
    }
    handle_ = module;
    FARPROC symbol = GetProcAddress(module, "QorMain");
    if (symbol == nullptr) {
        error = path + " exports no QorMain";
        return false;
    }
    // The C way of turning a symbol's address into a function pointer.
    std::memcpy(&qorMain_, &symbol, sizeof qorMain_);
    return true;
}

int32_t Library::Call(DriverRequest &request) {
    return qorMain_(&request);
}

std::string ExecutableDir() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return ".";
    }
    std::string text(path, length);
    size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

// Windows grants execution with reading; a file that exists and is no
// directory will do for both.
bool IsFile(const std::string &path, Access) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::FILE *OpenRegularFile(const std::string &path, uint64_t &size, std::string &error) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        error = "cannot be found or read";
        return nullptr;
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "it is a directory, not a regular file";
        return nullptr;
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return nullptr;
    }
    size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return file;
}

std::string Absolute(const std::string &path) {
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return path;
    }
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return length > 0 && length < sizeof full ? std::string(full, length) : path;
}

const char *LibraryName() {
    return "QORHT.DLL";
}

// The package keeps htpoll.exe in tools/ below the driver; a build folder
// has both side by side.
std::vector<std::string> LibraryCandidates(const std::string &dir) {
    return {dir + "\\QORHT.DLL", dir + "\\..\\QORHT.DLL"};
}

std::string SimulatorUnavailable() {
    return "htpoll.exe cannot start the simulator on Windows; give the port with -p "
           "(COM3, COM12)";
}

// Stands in for the POSIX simulator helper, which Windows does not have; the
// session asks SimulatorUnavailable first and never gets here.
struct Simulator::Process {};

Simulator::Simulator() = default;

Simulator::~Simulator() = default;

bool Simulator::Start(const std::string &, const std::vector<std::string> &, int,
                      std::string &error) {
    error = SimulatorUnavailable();
    return false;
}

void Simulator::Stop() {}

bool MakePrivateDir(std::string &path, std::string &error) {
    char temp[MAX_PATH];
    DWORD length = GetTempPathA(sizeof temp, temp);
    if (length == 0 || length >= sizeof temp) {
        error = Words(GetLastError());
        return false;
    }
    std::string base =
        std::string(temp, length) + "htpoll." + std::to_string(GetCurrentProcessId()) + ".";
    // Names are tried in turn; CreateDirectory fails for one that exists, so
    // the directory is new and ours. Bounded: one try per leftover.
    DWORD code = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 100 && code == ERROR_ALREADY_EXISTS; ++attempt) {
        std::string candidate = base + std::to_string(GetTickCount() + attempt);
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            path = candidate;
            return true;
        }
        code = GetLastError();
    }
    error = Words(code);
    return false;
}

std::string CurrentDir() {
    char path[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof path, path);
    return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

bool ChangeDir(const std::string &path, std::string &error) {
    if (!SetCurrentDirectoryA(path.c_str())) {
        error = Words(GetLastError());
        return false;
    }
    return true;
}

void RemoveFile(const std::string &path) {
    DeleteFileA(path.c_str());
}

void RemoveDir(const std::string &path) {
    RemoveDirectoryA(path.c_str());
}

void InstallSignalHandlers(bool loop, const std::string &cleanupFile,
                           const std::string &cleanupDir) {
    // Set before the handler is installed, never changed after: the handler
    // thread only reads them.
    g_cleanupFile = cleanupFile;
    g_cleanupDir = cleanupDir;
    g_cleanupParent = cleanupDir.empty() ? std::string() : cleanupDir + "\\..";
    InterlockedExchange(&g_loop, loop ? 1 : 0);
    if (g_stopEvent == nullptr) {
        g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopRequested() {
    return InterlockedCompareExchange(&g_stop, 0, 0) != 0;
}

// Only Ctrl-C stops a polling loop in order; the others end it at once.
int StopExitStatus() {
    return StopRequested() ? 128 + 2 : 0;
}

// The handler sets the flag before the event, and the event stays set, so a
// Ctrl-C between the test and the wait still ends the wait at once.
void PauseUntil(Clock::time_point until) {
    while (!StopRequested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        DWORD ms = left.count() > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(left.count());
        if (g_stopEvent != nullptr) {
            WaitForSingleObject(g_stopEvent, ms);
        } else {
            Sleep(ms);
        }
    }
}

std::string DevicePath(const std::string &driverPort) {
    return IsBareComName(driverPort) ? kDeviceNamespace + driverPort : driverPort;
}

std::string PortProblem(const std::string &devicePath, bool heldByUs) {
    HANDLE handle = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        if (heldByUs && busy) {
            return ""; // the driver's exclusive hold on the port
        }
        return busy ? "held by another program (" + Words(code) + ")" : Words(code);
    }
    std::string problem;
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(handle, &settings)) {
        problem = "not a serial port: " + Words(GetLastError());
    }
    CloseHandle(handle);
    return problem;
}

NodeIdentity IdentifyNode(const std::string &path) {
    NodeIdentity identity;
    std::string dosName = DosDeviceName(path);
    if (dosName.empty()) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        identity.present = GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) != 0;
        return identity;
    }
    char target[1024];
    DWORD length = QueryDosDeviceA(dosName.c_str(), target, sizeof target);
    if (length == 0) {
        return identity;
    }
    identity.present = true;
    // The device the name leads to (\Device\Serial0, a USB adapter's own),
    // folded into a number: another device under the same name shows as a
    // change.
    uint64_t hash = 1469598103934665603ULL;
    for (DWORD i = 0; i < length && target[i] != '\0'; ++i) {
        hash = (hash ^ static_cast<unsigned char>(target[i])) * 1099511628211ULL;
    }
    identity.deviceNumber = hash;
    return identity;
}

namespace {

bool IdentityOf(HANDLE handle, FileIdentity &identity, uint64_t &size) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == FALSE) {
        return false;
    }
    identity.present = true;
    // The file's index alone: a trace and its rotated files lie in one
    // folder, so on one volume, and under Wine the volume's serial number
    // comes back as 0 from some handles and not from others, which made one
    // file two.
    identity.volume = 0;
    identity.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

// Every sharing there is: the driver writes, rotates and deletes the file
// while it is being followed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

} // namespace

FileIdentity IdentifyFile(const std::string &path, uint64_t &size) {
    FileIdentity identity;
    size = 0;
    HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return identity;
    }
    if (!IdentityOf(handle, identity, size)) {
        identity = FileIdentity{};
    }
    CloseHandle(handle);
    return identity;
}

std::FILE *OpenFollowed(const std::string &path, FileIdentity &identity) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    uint64_t size = 0;
    if (GetFileType(handle) != FILE_TYPE_DISK || !IdentityOf(handle, identity, size)) {
        CloseHandle(handle);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE *file = _fdopen(fd, "rb");
    if (file == nullptr) {
        _close(fd);
    }
    return file;
}

} // namespace htpoll

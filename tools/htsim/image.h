// Image files: the memories of all simulated stations in one text file.
//
//   # comment
//   station 01:02          values below belong to this station
//   WR 0010 1234           word area, hex word address, hex value
//   BR 00010 1             bit view, hex bit address, 0 or 1
//   station 01:03:05
//   TC 0064 0100
//
// Values before the first station line belong to the first station given on
// the command line. Word areas WX WY WR WL WM TC; bit views BX BY BL BM (bits
// of the X, Y, L and M words, bit address = word * 16 + bit) and the bit
// areas BR BT DF DN. Addresses are those of the telegrams, in hex (TC and
// BT too). Saving writes every station's nonzero words and bits.
#pragma once

#include "frames.h"
#include "memory.h"

#include <string>
#include <string_view>
#include <vector>

namespace htsim {

// `memories` has one entry per station, in the order of `stations`.
bool LoadImageText(std::string_view text, const std::vector<StationAddress> &stations,
                   std::vector<Memory> &memories, std::string &error);
std::string ImageText(const std::vector<StationAddress> &stations,
                      const std::vector<Memory> &memories);

// The file must be a regular one; it is opened without blocking, so that a
// FIFO or a device given by mistake is refused at once instead of hanging.
bool LoadImageFile(const std::string &path, const std::vector<StationAddress> &stations,
                   std::vector<Memory> &memories, std::string &error);

// Saving writes only what the simulator owns: `path` (or, for a symbolic
// link, the file it leads to) must be a regular file or not exist yet. The
// new text goes to a file created new (exclusive, with a unique name) in the
// target's directory, takes the old file's mode (a new one gets 0644 less
// the umask, `newFileMode`), and is renamed over the target, so that a crash
// never leaves half an image and a link stays a link. Devices, FIFOs,
// sockets and directories are never replaced.
bool SaveImageFile(const std::string &path, const std::vector<StationAddress> &stations,
                   const std::vector<Memory> &memories, std::string &error);

// Whether SaveImageFile could write `path` now: the same checks, and a file
// created and removed again in the target's directory. Checked at start so
// that a session's memory is not lost at its end.
bool CheckImageWritable(const std::string &path, std::string &error);

// The mode a new image file gets; set once at start from the umask.
void SetNewImageMode(unsigned mode);

// "LL:UU" or "LL:UU:OO", two hex digits each.
bool ParseStationText(std::string_view text, StationAddress &station);
std::string StationText(const StationAddress &station);

} // namespace htsim

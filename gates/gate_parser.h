// Gate address texts: parsing into a GateAddress and the single and block
// checks of the address parser commands.
#pragma once

#include "gates/memory_types.h"
#include "host/records.h"

#include <cstdint>

namespace qor {

int32_t Parse(DriverRequest *request);
int32_t SingleParse(DriverRequest *request);
int32_t BlockParse(DriverRequest *request);

} // namespace qor

// Finding and opening drives: real ones through the SCSI generic layer, virtual ones in the
// drives folder. Virtual drives come after real ones, and a virtual drive that claims a name
// or address answers for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/disc_library.h"
#include "disclib/scsi.h"
#include "disclib/sg_transport.h"

namespace disclib {

struct OpenResult {
    std::unique_ptr<Transport> transport;
    DiscStatus status = kDiscOk;
    std::string message;
    uint32_t systemError = 0;
};

// "CdRom" followed by 0..255 (any letter case); nullopt for anything else.
std::optional<int> ParseDeviceName(const std::string& name);

OpenResult OpenByName(const std::string& name, bool exclusive);
OpenResult OpenByAddress(const ScsiAddress& address, bool exclusive);
// A real drive's device node, whatever virtual drives claim.
OpenResult OpenByPath(const std::string& path, bool exclusive);

struct FoundDevice {
    ScsiAddress address;
    std::string path;
    bool isVirtual = false;
};
// Every device of that SCSI type: real ones in address order, then virtual ones by name.
std::vector<FoundDevice> EnumerateDevices(int type);

}  // namespace disclib

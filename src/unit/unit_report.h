// The unit report: what a service engineer reads about a unit.
#pragma once

#include "frame/frame.h"
#include "unit/unit_info.h"

namespace fw {

// Prints the report at the Info level (two lines at Debug). With mcuLineOnly
// the report stops after the card line with the MCU type.
void PrintUnitReport(Frame& frame, const UnitInfo& unit, bool mcuLineOnly);

}  // namespace fw

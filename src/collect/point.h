#pragma once
// Collectors speak of points; the record itself belongs to the wire.

#include "wire/point.h"

namespace vigil::collect {
using wire::MakePoint;
using wire::Point;
using wire::ValueText;
}  // namespace vigil::collect

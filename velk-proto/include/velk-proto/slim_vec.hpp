#pragma once
#include "common/slim_vec.hpp"

namespace velk_proto {

using common::SlimSet;
using common::SlimVec;

}  // namespace velk_proto

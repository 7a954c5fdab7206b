#pragma once
#include "common/front_queue.hpp"

namespace velk_proto {

using common::FrontQueue;

}  // namespace velk_proto

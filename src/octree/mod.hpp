#pragma once

// All of the octree model in one include, for the files that have not yet
// moved to the headers of the parts they use (lattice.hpp, corner_cache.hpp,
// tree.hpp, navigation.hpp, split.hpp, stats.hpp). New code includes those
// instead; this header goes once nothing includes it.

#include "octree/corner_cache.hpp"
#include "octree/lattice.hpp"
#include "octree/navigation.hpp"
#include "octree/split.hpp"
#include "octree/stats.hpp"
#include "octree/tree.hpp"

/* Stages of the max-tree pass shared between the engine's own files. */
#ifndef VORN_PASS_STAGES_H
#define VORN_PASS_STAGES_H

#include <stdint.h>

#include "engine.h"

/* Grows the max-tree of a grid map's K sorted entries, whose ranks are in
 * element_rank, by flooding from the maxima (flood.cpp); values is the map
 * the entries came from. Fills node_parent, node_area and node_level with
 * parents numbered above their children, and element_node by rank, as the
 * union-find growth does, and returns the node count. Needs K >= 64 (its
 * scratch lives in arrays of the Workspace sized for N >= K elements). */
int32_t flood_grid_tree(Workspace *ws, int32_t K, const float *values, const Neighbourhood *nbhd);

enum { FLOOD_MIN_ENTRIES = 64 };

#endif

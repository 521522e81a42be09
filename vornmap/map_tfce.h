/* The two passes of vornmap over one map, host-free, so that the module and
 * the Python extension run the same code: the positive pass on the calling
 * thread, the negative one on one extra thread when it starts (else after
 * it, on the calling thread). */
#ifndef VORN_MAP_TFCE_H
#define VORN_MAP_TFCE_H

#include <stdint.h>

#include "engine.h"

/* The map of N elements is single (`values`, read in place; write `out`)
 * or double (`values_double`, narrowed into pos_ws's spare map; write
 * `out_double`, which then holds single values widened exactly); the
 * others null. The output is zeroed here. pos_ws and, when calc_neg is
 * nonzero, neg_ws are Workspaces for N elements that the caller holds. */
void map_tfce(const float *values, const double *values_double, float *out, double *out_double,
              int32_t N, const Neighbourhood *nbhd, double E, double H, int32_t calc_neg,
              Workspace *pos_ws, Workspace *neg_ws);

#endif

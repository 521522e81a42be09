/*
 * Connected components of the elements of one map beyond a threshold: the
 * clusters of cluster-extent and cluster-mass inference (Friston, Worsley,
 * Frackowiak, Mazziotta, Evans 1994, "Assessing the significance of focal
 * activations using their spatial extent", Human Brain Mapping 1:210-220;
 * Bullmore, Suckling, Overmeyer, Rabe-Hesketh, Taylor, Brammer 1999,
 * "Global, voxel, and cluster tests, by theory and permutation, for a
 * difference between two groups of structural MR images of the brain",
 * IEEE TMI 18:32-42, for the mass). Plain data and free functions, like
 * the rest of the engine: the labeller allocates nothing, its scratch and
 * results live in a ClusterWorkspace the caller obtains once.
 */
#ifndef VORN_CLUSTERS_H
#define VORN_CLUSTERS_H

#include <stddef.h>
#include <stdint.h>

#include "engine.h"

/* Scratch and results of the labeller for maps of n_elements elements, all
 * in one block (20 bytes an element). After label_clusters:
 * - label[p] is element p's component, 1 .. count, numbered in the order
 *   of each component's lowest element index; 0 for an element not beyond
 *   the threshold.
 * - extent[c - 1] is the number of elements of component c, and
 *   mass[c - 1] the sum of their values, taken in double in ascending
 *   element order (so a sum written the same way gives the same bits).
 * - parent is the union-find's, of no use to the caller.
 * After cluster_maxima, all four are scratch. */
struct ClusterWorkspace {
    int32_t n_elements;
    void *block;
    int32_t *label;
    int32_t *extent;
    double *mass;
    int32_t *parent;
};

/* What one map's labelling comes to: the number of components, and the
 * largest extent and the largest mass among them (0 and 0 when there is
 * none). */
struct ClusterSummary {
    int32_t count;
    int32_t max_extent;
    double max_mass;
};

/* Zero-fills cw and obtains its arrays for n elements in one block. Returns 1
 * on success, 0 if the block cannot be had (then cw holds nothing and
 * cluster_ws_free may still be called). With n <= 0 every array is null and
 * the record still serves maps of no element. */
int32_t cluster_ws_alloc(ClusterWorkspace *cw, int32_t n);

/* Bytes cluster_ws_alloc requests for n elements (0 for n <= 0, or when the
 * block would pass what size_t can count). */
size_t cluster_ws_bytes(int32_t n);

/* Releases whatever cw holds, also after a failed cluster_ws_alloc, and
 * zero-fills the record. */
void cluster_ws_free(ClusterWorkspace *cw);

/* Labels the components of the elements p with values[p] > threshold
 * (compared exactly, the float widened to double; NaN is never beyond,
 * nor is anything beyond a NaN threshold) under nbhd's connectivity: a
 * grid's 6, 18 or 26 neighbours (a packed grid's too, its elements not
 * held counting as zero), or a mesh's or graph's adjacency lists
 * (an entry links both ways, whether or not the lists hold it twice).
 * Strictly above, as TFCE takes only elements above zero, so that
 * clusters at a threshold of 0 are the components TFCE integrates first.
 * One sign at a time: for the other, pass the negated map (negate_map).
 * Preconditions, unchecked: cw is ready for maps of N = cw->n_elements
 * elements, values holds N floats and nbhd describes N elements. */
ClusterSummary label_clusters(ClusterWorkspace *cw, const float *values, const Neighbourhood *nbhd,
                              double threshold);

/* The summary label_clusters gives, bit for bit, without the labels (what
 * a permutation's null needs), of the map (sign 1), of its negation (sign
 * -1, without a copy), or of both (sign 0: the components of each sign
 * apart; count is their sum, max_extent and max_mass the largest over
 * both, as two calls with 1 and -1 would give). cw's label, extent and
 * mass are left as scratch. Preconditions as label_clusters'. */
ClusterSummary cluster_maxima(ClusterWorkspace *cw, const float *values, const Neighbourhood *nbhd,
                              double threshold, int32_t sign);

#endif

/*
 * The digest a chunk carries: a 128-bit hash of everything that decides its
 * results except the chunk range and the thread count (data with its class,
 * design, contrasts, geometry, mask and settings, seed), so that
 * a merge can refuse chunks of different studies. Not cryptographic: it
 * catches mistakes, not forgeries.
 */
#include <stdio.h>
#include <string.h>

#include "study.h"
#include "study_internal.h"

/* The golden-ratio increment of SplitMix64 (Steele, Lea, Flood 2014), which
 * spreads the words' positions over the lanes. */
static const uint64_t GOLDEN = STUDY_GOLDEN;
/* Words that stand for what a study does not have or marks a change of
 * what the digest covers: "mask" (no mask given) and "inf2" (the
 * inference of blocks, variance groups and F-tests). */
static const uint64_t NO_MASK = 0x6D61736B, INFERENCE_VERSION = 0x696E6632;
/* "rearr": the chunks keep their rearrangements. */
static const uint64_t SAVE_REARRANGEMENTS = 0x7265617272;
/* Words of the settings added later, hashed only when on, so that a study
 * without them keeps the digest it had: "cfwe" (correct_contrasts). */
static const uint64_t CORRECT_CONTRASTS = 0x63667765;
/* "clus": cluster inference, with its form (a value or a p) and number. */
static const uint64_t CLUSTERS = 0x636C7573;
/* "conn": a grid connectivity other than 26. */
static const uint64_t CONNECTIVITY = 0x636F6E6E;

struct Hasher {
    uint64_t lane[4];
    uint64_t words;
};

static void hash_start(Hasher *h)
{
    h->lane[0] = 0x243F6A8885A308D3ull;
    h->lane[1] = 0x13198A2E03707344ull;
    h->lane[2] = 0xA4093822299F31D0ull;
    h->lane[3] = 0x082EFA98EC4E6C89ull;
    h->words = 0;
}

static inline void hash_word(Hasher *h, uint64_t w)
{
    uint64_t *l = &h->lane[h->words & 3];
    *l = study_mix64(*l ^ (w + GOLDEN * (h->words + 1)));
    ++h->words;
}

/* Bytes in 8-byte words, the tail padded with zeros (no length). Four
 * words at a time go to the four lanes, so their chains run side by side.
 * Pieces of whole words hash as their concatenation does. */
static void hash_words(Hasher *h, const void *data, uint64_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    uint64_t i = 0;
    if ((h->words & 3) == 0) {
        uint64_t l0 = h->lane[0], l1 = h->lane[1], l2 = h->lane[2], l3 = h->lane[3];
        uint64_t k = h->words;
        for (; i + 32 <= n; i += 32, k += 4) {
            uint64_t w[4];
            memcpy(w, p + i, 32);
            l0 = study_mix64(l0 ^ (w[0] + GOLDEN * (k + 1)));
            l1 = study_mix64(l1 ^ (w[1] + GOLDEN * (k + 2)));
            l2 = study_mix64(l2 ^ (w[2] + GOLDEN * (k + 3)));
            l3 = study_mix64(l3 ^ (w[3] + GOLDEN * (k + 4)));
        }
        h->lane[0] = l0;
        h->lane[1] = l1;
        h->lane[2] = l2;
        h->lane[3] = l3;
        h->words = k;
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        hash_word(h, w);
    }
    if (i < n) {
        uint64_t w = 0;
        memcpy(&w, p + i, (size_t)(n - i));
        hash_word(h, w);
    }
}

/* Bytes, then their length. */
static void hash_bytes(Hasher *h, const void *data, uint64_t n)
{
    hash_words(h, data, n);
    hash_word(h, n);
}

/* A Y of the mask's elements only (M x N) hashed as the whole V x N Y with
 * zeros outside the mask, so that a study has one digest in either form:
 * the whole columns are made a piece at a time (pieces of whole groups of
 * four words, which keeps the lanes' fast path) and hashed in order. */
template <typename T>
static void hash_masked(Hasher *h, const T *y, const uint8_t *mask, int32_t V, int32_t N)
{
    enum { PIECE = 4096 }; /* values: whole groups of four words of either type */
    T piece[PIECE];
    size_t fill = 0, row = 0;
    for (int32_t j = 0; j < N; ++j)
        for (int32_t v = 0; v < V; ++v) {
            piece[fill++] = mask[v] ? y[row++] : (T)0;
            if (fill == PIECE) {
                hash_words(h, piece, sizeof piece);
                fill = 0;
            }
        }
    hash_words(h, piece, fill * sizeof(T));
    hash_word(h, (uint64_t)V * (uint64_t)N * sizeof(T));
}

static void hash_double(Hasher *h, double x)
{
    uint64_t w;
    memcpy(&w, &x, 8);
    hash_word(h, w);
}

void study_plan_digest(const StudyPlan *plan, uint64_t digest[2])
{
    const StudyInput *in = plan->in;
    Hasher h;
    hash_start(&h);
    hash_word(&h, (uint64_t)in->V);
    hash_word(&h, (uint64_t)in->N);
    hash_word(&h, (uint64_t)in->P);
    hash_word(&h, (uint64_t)in->K);
    const uint64_t cells = (uint64_t)in->V * (uint64_t)in->N;
    hash_word(&h, in->y_single != NULL ? 1 : 2);
    if (in->M < in->V && in->y_single != NULL)
        hash_masked(&h, in->y_single, plan->mask, in->V, in->N);
    else if (in->M < in->V)
        hash_masked(&h, in->y_double, plan->mask, in->V, in->N);
    else if (in->y_single != NULL)
        hash_bytes(&h, in->y_single, cells * sizeof(float));
    else
        hash_bytes(&h, in->y_double, cells * sizeof(double));
    hash_bytes(&h, in->X, (uint64_t)in->N * in->P * sizeof(double));
    hash_bytes(&h, in->C, (uint64_t)in->K * in->P * sizeof(double));
    /* the neighbourhood the passes use, whatever form it came in (grid
     * sizes, a face list, a graph or one the host built) */
    const Neighbourhood *nb = &plan->nbhd;
    hash_word(&h, (uint64_t)nb->is_mesh);
    if (!nb->is_mesh) {
        hash_word(&h, (uint64_t)nb->nx);
        hash_word(&h, (uint64_t)nb->ny);
        hash_word(&h, (uint64_t)nb->nz);
    } else {
        hash_bytes(&h, nb->adj_offsets, ((uint64_t)in->V + 1) * sizeof(int32_t));
        hash_bytes(&h, nb->adj_list, (uint64_t)nb->adj_offsets[in->V] * sizeof(int32_t));
    }
    /* the mask as given; the default one follows from Y, hashed above */
    if (in->mask != NULL)
        hash_bytes(&h, plan->mask, (uint64_t)in->V);
    else
        hash_word(&h, NO_MASK);
    /* the inference: F-tests, blocks, variance groups; a version word
     * first, since the nuisance of a contrast changed with them */
    hash_word(&h, INFERENCE_VERSION);
    hash_word(&h, (uint64_t)in->J);
    if (in->J > 0) hash_bytes(&h, in->ftests, (uint64_t)in->J * in->K * sizeof(double));
    hash_word(&h, (uint64_t)in->L);
    if (in->L > 0) hash_bytes(&h, in->blocks, (uint64_t)in->N * in->L * sizeof(int32_t));
    hash_word(&h, (uint64_t)plan->set.whole_block);
    hash_word(&h, (uint64_t)plan->set.vg_auto);
    hash_word(&h, (uint64_t)plan->set.n_vg);
    hash_bytes(&h, plan->vg_of_row, (uint64_t)in->N * sizeof(int32_t));
    hash_word(&h, (uint64_t)plan->set.scheme);
    hash_double(&h, plan->set.E);
    hash_double(&h, plan->set.H);
    hash_word(&h, (uint64_t)(int64_t)plan->set.tail);
    hash_word(&h, plan->set.seed);
    hash_word(&h, (uint64_t)plan->set.n_perm);
    hash_word(&h, (uint64_t)plan->set.exhaustive);
    /* a chunk that keeps its rearrangements merges only with such chunks;
     * said only when asked, so that other studies' digests stay as they were */
    if (plan->set.save_rearrangements) hash_word(&h, SAVE_REARRANGEMENTS);
    if (plan->set.correct_contrasts) hash_word(&h, CORRECT_CONTRASTS);
    if (plan->set.clusters) {
        hash_word(&h, CLUSTERS);
        for (int32_t c = 0; c < plan->T; ++c) hash_double(&h, plan->cluster_thr[c]);
    }
    /* A grid at 6 or 18 adds its connectivity; at 26, which every study had
     * before the choice existed, nothing, so those keep their digests and
     * their chunks still merge. */
    if (!nb->is_mesh && plan->set.connectivity != 26) {
        hash_word(&h, CONNECTIVITY);
        hash_word(&h, (uint64_t)plan->set.connectivity);
    }
    digest[0] = study_mix64(h.lane[0] ^ study_mix64(h.lane[1] + h.words));
    digest[1] = study_mix64(h.lane[2] ^ study_mix64(h.lane[3] - h.words));
}

void study_digest_hex(const uint64_t digest[2], char out[33])
{
    snprintf(out, 33, "%016llx%016llx", (unsigned long long)digest[0],
             (unsigned long long)digest[1]);
}

int32_t study_digest_parse(const char *hex, uint64_t digest[2])
{
    uint64_t d[2] = {0, 0};
    for (int i = 0; i < 32; ++i) {
        const char c = hex[i];
        uint64_t x;
        if (c >= '0' && c <= '9')
            x = (uint64_t)(c - '0');
        else if (c >= 'a' && c <= 'f')
            x = (uint64_t)(c - 'a' + 10);
        else
            return 0;
        d[i / 16] = (d[i / 16] << 4) | x;
    }
    if (hex[32] != 0) return 0;
    digest[0] = d[0];
    digest[1] = d[1];
    return 1;
}
